/*
 * Tests the registry of sub-command entry points, a linked list that zqapi_add_main_context builds
 * and that is searched by program name, printed as a wrapped listing and freed. It also checks the
 * static applet table, the build-information formatter and the front end that runs an entry named
 * by its first word. Tests that build a list free it before they return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zavez/applet_table.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/puts.h"
#include "tests/support/console.h"

namespace {
// Each entry returns its own value, so calling the matched entry's main shows which entry a search
// found.
int main_a(int, char **) { return 11; }
int main_b(int, char **) { return 22; }
// The sub-command sees its own name first and the words after it.
int main_words(int argc, char **argv) { return argc == 2 && std::string(argv[0]) == "sub" ? argv[1][0] : -1; }

}  // namespace

TEST(Registry, NameMatching) {
  ts_zqapi_main_context *head = zqapi_add_main_context(nullptr, 0, main_a, "cp", "zq", "", "/usr/bin");
  head = zqapi_add_main_context(head, 0, main_b, "dump", "zq", ".x", "/usr/bin");
  // Matching ignores case and a leading directory with either separator, and it takes the name
  // with or without the "zq" prefix. An extension may be left off, but only the entry's own
  // extension matches: "zqcp.exe" and "dump.y" find nothing.
  struct row {
    const char *program;
    int expected;  // 11, 22 or 0 for no match
  } rows[] = {{"cp", 11},           {"CP", 11},           {"zqcp", 11},         {"/usr/bin/zqcp", 11},
              {"..\\zqcp", 11},      {"ZQCP", 11},         {"zqcp.exe", 0},      {"xcp", 0},
              {"", 0},              {"/usr/bin/", 0},     {"dump.x", 22},       {"zqdump.x", 22},
              {"zqdump", 22},       {"dump.y", 0}};
  for (const row &r : rows) {
    ts_zqapi_main_context *e = zqapi_search_main_context(head, r.program);
    EXPECT_EQ(e != nullptr ? e->main(0, nullptr) : 0, r.expected) << r.program;
  }
  // With a null program name, the search returns the list head itself.
  EXPECT_EQ(zqapi_search_main_context(head, nullptr), head);
  EXPECT_EQ(zqapi_compare_main_context(nullptr, "cp"), 0);
  EXPECT_EQ(zqapi_compare_main_context(head, nullptr), 0);
  // Freeing returns null, so the caller can assign the result back to its head pointer.
  EXPECT_EQ(zqapi_free_main_context(head), nullptr);
}

TEST(Registry, TableHasAllRowsInOrderWithHiddenNames) {
  std::vector<std::string> hidden;
  std::size_t count = 0;
  for (const ts_zavez_applet &a : g_zavez_applets) {
    ++count;
    if (a.hidden) hidden.push_back(a.name);
    EXPECT_NE(a.main, nullptr) << a.name;
  }
  EXPECT_EQ(count, 61U);
  EXPECT_EQ(hidden, (std::vector<std::string>{"asfdemux", "cftp", "dalmor", "tavrel"}));
  EXPECT_STREQ(g_zavez_applets[0].name, "asfcapture");
  EXPECT_STREQ(g_zavez_applets[7].name, "cp");
  EXPECT_STREQ(g_zavez_applets[60].name, "tavrel");
}

TEST(Registry, ListingWrapsPastColumn69AndSkipsHidden) {
  ts_zqapi_main_context *head = nullptr;
  const char *names[] = {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd", "eeeeeeeeee",
                         "ffffffffff", "gggggggggg", "secret",     "hhhhhhhhhh"};
  for (const char *n : names) {
    // Only "secret" gets the hidden flag, so the listing must leave it out while keeping the order
    // of the rest.
    head = zqapi_add_main_context(head, std::string(n) == "secret" ? def_zqapi_main_context_hidden : 0, main_a, n,
                                  "zq", "", "/usr/bin");
  }
  std::string out;
  {
    support::console_capture console(true);
    zqapi_print_main_context(head);
    out = console.text();
  }
  // 4 + 10, then +12 per name: 16..76; the name that would start past 69 wraps.
  EXPECT_EQ(out,
            "    aaaaaaaaaa, bbbbbbbbbb, cccccccccc, dddddddddd, eeeeeeeeee, ffffffffff, \n"
            "    gggggggggg, hhhhhhhhhh");
  EXPECT_EQ(out.find("secret"), std::string::npos);
  zqapi_free_main_context(head);
}

TEST(Registry, BuildInformationFormatter) {
  // The C library version is packed with the major in the top byte and the minor in the next, so
  // 0x02080000 prints as v2.8. The kernel headers version is packed one byte lower, so 0x0002061A
  // prints as v2.6.26.
  EXPECT_EQ(zqapi_format_build_information("mipsel", "gcc", 0x04030000, "glibc", 0x02080000, 0x0002061A),
            " (mipsel, gcc v4.3, glibc v2.8, kernel_headers v2.6.26)");
  // A zero compiler or library version drops that part, and "Generic" drops the architecture,
  // which leaves only the kernel headers.
  EXPECT_EQ(zqapi_format_build_information("Generic", "gcc", 0, "glibc", 0, 0x00030201),
            " (kernel_headers v3.2.1)");
  const std::string own = zqapi_build_information();
  EXPECT_NE(own.find("gcc v"), std::string::npos);
  EXPECT_NE(own.find("glibc v"), std::string::npos);
  EXPECT_NE(own.find("kernel_headers v"), std::string::npos);
}

// A front end of sub-commands: the named entry runs with the words after the
// front end's own name; otherwise the usage, and 0 or the caller's status.
TEST(Registry, SubCommandFrontEnd) {
  ts_zqapi_main_context *head = zqapi_add_main_context(nullptr, 0, main_words, "sub", "zq", "", "/usr/bin");
  support::console_capture console;
  // An entry receives its word as typed. "zqsub" still finds "sub", but main_words then sees
  // "zqsub" in argv[0] and returns -1.
  struct row {
    std::vector<std::string> words;
    int expected;
    bool usage;
  } rows[] = {{{"front", "sub", "x"}, 'x', false},
              {{"front", "zqsub", "y"}, -1, false},
              {{"front"}, 0, true},
              {{"front", "nope"}, 7, true}};
  for (const row &r : rows) {
    console.clear();
    std::vector<char *> argv;
    for (const std::string &w : r.words) argv.push_back(const_cast<char *>(w.c_str()));
    // The null terminator makes argv end the way a real program's argument vector does.
    argv.push_back(nullptr);
    EXPECT_EQ(zqapi_run_main_context(head, "zqfront", static_cast<int>(r.words.size()), argv.data(), 7), r.expected)
        << r.words.size();
    // The usage text starts with the name given to the front end, followed by " v".
    EXPECT_EQ(console.has("zqfront v"), r.usage) << console.text();
  }
  zqapi_free_main_context(head);
}
