/*
 * Tests zqapi argument lists: option lookup by name and index, the positional words no search
 * claimed, and the program name and extension split from argv[0]. The args helper owns the strings
 * the list points into and closes the list on destruction. The last test routes the list's failed
 * checks through the assert hook.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"

namespace {

// Owns the argv strings for one list.
class args {
 public:
  // argv_ points into the strings of words_, which must not change after this; the trailing
  // nullptr ends argv as a C caller would.
  explicit args(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    list_ = zqapi_open_argument(static_cast<int>(words_.size()), argv_.data());
  }
  ~args() { zqapi_close_argument(list_); }
  ts_zqapi_argument *get() { return list_; }
  std::string search(const char *name, int index) {
    const char *r = zqapi_search_argument(list_, name, index);
    // Null results become "<null>" so that table rows can compare plain strings.
    return r != nullptr ? r : "<null>";
  }
  std::string notouch(int index) {
    const char *r = zqapi_notouch_argument(list_, index);
    return r != nullptr ? r : "<null>";
  }

 private:
  std::vector<std::string> words_;
  std::vector<char *> argv_;
  ts_zqapi_argument *list_;
};

struct search_case {
  std::vector<std::string> argv;
  const char *name;
  int index;
  const char *expected;
};

}  // namespace

TEST(ZqapiArgument, SearchTable) {
  // Index 0 returns the option word itself and index n its nth value. Values run until the next
  // option, so -target yields a, b, and then d after the second -target.
  const search_case cases[] = {
      {{"cp", "-offset", "100", "a", "b"}, "offset", 0, "-offset"},
      {{"cp", "-offset", "100", "a", "b"}, "offset", 1, "100"},
      {{"cp", "-offset", "100", "a", "b"}, "offset", 2, "a"},
      {{"cp", "--offset", "100"}, "offset", 1, "100"},
      {{"cp", "-x", "-5"}, "x", 1, "-5"},           // a negative number is a value
      {{"cp", "-x", "-1+2-3"}, "x", 1, "-1+2-3"},
      {{"cp", "-x", "--5"}, "x", 1, "<null>"},      // --5 is an option named 5
      {{"cp", "-x", "--5"}, "5", 0, "--5"},
      {{"cp", "-target", "a", "b", "-x", "c", "-target", "d"}, "target", 1, "a"},
      {{"cp", "-target", "a", "b", "-x", "c", "-target", "d"}, "target", 2, "b"},
      {{"cp", "-target", "a", "b", "-x", "c", "-target", "d"}, "target", 3, "d"},
      {{"cp", "-target", "a", "b", "-x", "c", "-target", "d"}, "target", 4, "<null>"},
      {{"cp", "-Target"}, "target", 0, "<null>"},    // names are case-sensitive
      {{"cp", "a", "b"}, "", 0, "cp"},               // the empty name collects values from argv[0] on
      {{"cp", "a", "b"}, "", 1, "<null>"},          // ... and only the first of them
      {{"cp", "a", "b"}, nullptr, 2, "b"},           // null name: argv[index]
  };
  // Assertion output is muted for the table's run and restored after it.
  g_zqapi_mute_assert = 1;
  for (const search_case &c : cases) {
    args a(c.argv);
    std::string line;
    for (const auto &w : c.argv) line += w + " ";
    EXPECT_EQ(a.search(c.name, c.index), c.expected) << line << " name=" << (c.name ? c.name : "null")
                                                     << " index=" << c.index;
  }
  g_zqapi_mute_assert = 0;
}

TEST(ZqapiArgument, RepeatedPresenceSearchReturnsFirstOccurrence) {
  args a({"x", "-v", "1", "-v", "2"});
  const char *first = zqapi_search_argument(a.get(), "v", 0);
  // Searching again returns the same pointer, so lookups do not consume the option.
  EXPECT_EQ(zqapi_search_argument(a.get(), "v", 0), first);
  EXPECT_STREQ(first, "-v");
}

TEST(ZqapiArgument, UntouchedWordsAreThePositionals) {
  args a({"/usr/bin/zqcp.exe", "-offset", "100", "a", "-unknown", "b"});
  // Searching offset at index 1 claims 100, so it is no longer a positional; -unknown was never
  // searched and so counts as one.
  EXPECT_EQ(a.search("offset", 1), "100");
  EXPECT_EQ(a.notouch(0), "a");
  EXPECT_EQ(a.notouch(1), "-unknown");  // never searched: comes back as a word
  EXPECT_EQ(a.notouch(2), "b");
  EXPECT_EQ(a.notouch(3), "<null>");
  // The name drops both directory and extension: zqcp from /usr/bin/zqcp.exe.
  EXPECT_STREQ(zqapi_argument_program_name(a.get()), "zqcp");
  EXPECT_STREQ(zqapi_argument_extension(a.get()), "exe");
}

TEST(ZqapiArgument, GlobalOptionsNeverComeBackAsPositionals) {
  // Global options are excluded from positionals even though this test never searches for them.
  args a({"cp", "-disable_ansi", "URL", "--sync_console", "FILE", "-exception_check"});
  EXPECT_EQ(a.notouch(0), "URL");
  EXPECT_EQ(a.notouch(1), "FILE");
  EXPECT_EQ(a.notouch(2), "<null>");
}

TEST(ZqapiArgument, ProgramNameFromBackslashPathAndNoExtension) {
  args a({"..\\dir\\zqcp"});
  EXPECT_STREQ(zqapi_argument_program_name(a.get()), "zqcp");
  EXPECT_EQ(zqapi_argument_extension(a.get()), nullptr);
}

TEST(ZqapiArgument, BadIndexIsReported) {
  std::vector<std::string> seen;
  // Static because the hook is a captureless lambda converted to a function pointer, which can
  // reach the vector only through a static.
  static std::vector<std::string> *sink;
  sink = &seen;
  g_zqapi_assert_gateway_handler = [](const void *pointer, const char *, const char *, unsigned long,
                                      const char *expression) -> t_zqapi_int {
    if (pointer == nullptr) sink->push_back(expression);  // the hook also sees checks that pass
    return 0;
  };
  args a({"cp", "a"});
  EXPECT_EQ(zqapi_search_argument(a.get(), "x", -1), nullptr);
  EXPECT_EQ(zqapi_search_argument(a.get(), nullptr, 2), nullptr);
  g_zqapi_assert_gateway_handler = nullptr;
  ASSERT_EQ(seen.size(), 2U);
  // Failures arrive in call order: the negative index first, then index 2 at or past argc 2.
  EXPECT_EQ(seen[0], "s_index >= ((__t_zqapi_int__)0)");
  EXPECT_EQ(seen[1], "s_argument->argc > s_index");
}
