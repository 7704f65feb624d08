/*
 * Table-driven checks of the command-line searcher. Each case opens a list over a copied argv,
 * runs its searches in order and then reads the words left for positional use through the no-touch
 * accessor. The order matters because a search both answers and marks words as used. A second test
 * checks the program name and extension taken from argv[0], and that argc and argv come back
 * exactly as given. It also checks that a bad index or a null handle each raise one assertion
 * report and give null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zqapi/exception.h"
#include "source/argument.h"

namespace {

// One search: names is a "|"-separated list of alternative option names; as the cases show, index
// 0 gives the matched option word itself and 1, 2, ... give its values.
struct search_step {
  const char *names;  // null: argv[index]
  int index;
  const char *expected;  // null: no word
};

// One command line, the searches an applet makes on it in order, then the
// words left for positional reading.
struct argument_case {
  const char *what;
  std::vector<std::string> argv;
  std::vector<search_step> searches;
  std::vector<std::string> untouched;
};

// Quotes text and prints a null pointer as the bare word null, so a null result never compares
// equal to "" or to a word.
std::string show(const char *text) { return text != nullptr ? std::string("\"") + text + "\"" : "null"; }

// A search also marks words as touched, e.g. searching help|h at index 1 after index 0 takes
// --help too, which leaves the untouched list empty.
const argument_case g_cases[] = {
    {"alternatives: the short name",
     {"fbclock", "-i", "500", "a"},
     {{"i|interval|d|delay", 0, "-i"}, {"i|interval|d|delay", 1, "500"}},
     {"a"}},
    {"a value list reads on until the next option",
     {"fbclock", "-i", "500", "a", "-q"},
     {{"i|interval|d|delay", 2, "a"}, {"i|interval|d|delay", 3, nullptr}},
     {"-q"}},
    {"alternatives: a later alternative, two dashes",
     {"fbclock", "--delay", "500", "a"},
     {{"i|interval|d|delay", 1, "500"}},
     {"a"}},
    {"joined value is the first value",
     {"fbclock", "--interval=500", "a"},
     {{"i|interval|d|delay", 0, "--interval=500"}, {"i|interval|d|delay", 1, "500"}},
     {"a"}},
    {"joined value, then following words continue the sequence",
     {"x", "-i=1", "2", "3"},
     {{"i|interval", 1, "1"}, {"i|interval", 2, "2"}, {"i|interval", 3, "3"}, {"i|interval", 4, nullptr}},
     {}},
    {"empty joined value is an empty value",
     {"x", "--interval=", "a"},
     {{"interval", 1, ""}, {"interval", 2, "a"}},
     {}},
    {"a prefix of a name is not the name",
     {"x", "--interval500", "--inter=5"},
     {{"interval", 0, nullptr}, {"inter", 1, "5"}},
     {"--interval500"}},
    {"repeated occurrences under different names make one sequence",
     {"x", "-i", "1", "-q", "z", "--delay=2", "3"},
     {{"i|delay", 1, "1"}, {"i|delay", 2, "2"}, {"i|delay", 3, "3"}, {"q", 0, "-q"}},
     {"z"}},
    {"index 0 again still gives the first occurrence",
     {"x", "-h", "--help"},
     {{"h|help", 0, "-h"}, {"h|help", 0, "-h"}},
     {"--help"}},
    {"only words up to the returned one are touched",
     {"x", "-h", "--help"},
     {{"help|h", 0, "-h"}, {"help|h", 1, nullptr}},
     {}},
    {"negative numbers are values, --5 is an option",
     {"x", "-o", "-5", "--5=7"},
     {{"o", 1, "-5"}, {"o", 2, nullptr}, {"5", 1, "7"}},
     {}},
    {"empty alternatives are ignored",
     {"x", "--", "a"},
     {{"h||help", 0, nullptr}},
     {"--", "a"}},
    {"case-sensitive names",
     {"x", "-Help"},
     {{"h|help", 0, nullptr}},
     {"-Help"}},
    {"global options never come back as positional words",
     {"x", "-disable_ansi", "in", "--sync_console", "--update", "out"},
     {},
     {"in", "out"}},
    {"an option nobody searched is a positional word",
     {"x", "-v", "file"},
     {},
     {"-v", "file"}},
    {"null names read argv directly",
     {"x", "-i", "1"},
     {{nullptr, 0, "x"}, {nullptr, 2, "1"}},
     {"-i", "1"}},
    {"the value of a joined option is not consumed from the word after",
     {"x", "-s=a", "-t", "b"},
     {{"s", 1, "a"}, {"s", 2, nullptr}, {"t", 1, "b"}},
     {}},
};

}  // namespace

TEST(CorvexArgument, Table) {
  for (const argument_case &c : g_cases) {
    SCOPED_TRACE(c.what);
    // The words are copied so that argv can hold writable char pointers into strings that outlive
    // the list; the array ends with a null entry, as a real argv does.
    std::vector<std::string> words = c.argv;
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ts_corvex_argument *list = corvex_open_argument_ex(static_cast<int>(words.size()), argv.data());
    ASSERT_NE(list, nullptr);
    for (const search_step &s : c.searches) {
      EXPECT_EQ(show(corvex_search_argument_ex(list, s.names, s.index)), show(s.expected))
          << "names=" << show(s.names) << " index=" << s.index;
    }
    std::vector<std::string> left;
    // Reads positional words by index until the first null; the limit of 64 only bounds the loop.
    for (int i = 0; i < 64; ++i) {
      const char *w = corvex_notouch_argument_ex(list, i);
      if (w == nullptr) break;
      left.emplace_back(w);
    }
    EXPECT_EQ(left, c.untouched);
    EXPECT_EQ(corvex_close_argument_ex(list), nullptr);
  }
}

namespace {
std::vector<std::string> g_reports;
// Records the expression text of reports made with a null pointer only, and returns 0.
t_zqapi_int record_report(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer == nullptr) g_reports.emplace_back(expression);
  return 0;
}
}  // namespace

TEST(CorvexArgument, NamesAndBadCalls) {
  std::string w0 = "/usr/bin/zqfbclock.sh", w1 = "-x";
  char *argv[] = {w0.data(), w1.data(), nullptr};
  ts_corvex_argument *list = corvex_open_argument_ex(2, argv);
  ASSERT_NE(list, nullptr);
  // The program name drops the directory and the extension; the extension is reported on its own,
  // without its dot.
  EXPECT_STREQ(corvex_argument_program_name_ex(list), "zqfbclock");
  EXPECT_STREQ(corvex_argument_extension_ex(list), "sh");
  EXPECT_EQ(corvex_argument_argc_ex(list), 2);
  EXPECT_EQ(corvex_argument_argv_ex(list), argv);

  g_reports.clear();
  // The handler is swapped only around the bad calls and is restored before the check.
  const t_zqapi_assert_handler saved = g_zqapi_assert_gateway_handler;
  g_zqapi_assert_gateway_handler = record_report;
  EXPECT_EQ(corvex_search_argument_ex(list, "x", -1), nullptr);
  // Index 2 equals argc here, so it fails the argc > index check rather than the lower bound.
  EXPECT_EQ(corvex_search_argument_ex(list, nullptr, 2), nullptr);
  EXPECT_EQ(corvex_search_argument_ex(nullptr, "x", 0), nullptr);
  g_zqapi_assert_gateway_handler = saved;
  EXPECT_EQ(g_reports, (std::vector<std::string>{"s_index >= ((__t_zqapi_int__)0)", "s_argument->argc > s_index",
                                                  "s_handle != __zqapi_null__"}));
  corvex_close_argument_ex(list);
  EXPECT_EQ(corvex_close_argument_ex(nullptr), nullptr);
}
