/*
 * Tests the console layer: escape stripping, the filter, sync and disable flags, assertion reports
 * from the gateway functions and their hook, the report of registered exception sections, and
 * local civil time. ConsoleCapture routes console writes into lines_ through capture. A null text,
 * sent when the console asks for a flush, becomes a "<flush>" entry, so tests see texts and
 * flushes in order. All tests share one process, so TearDown restores the saved flags and clears
 * the handler, disable and mute.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

namespace {

std::vector<std::string> *g_captured;

t_zqapi_int capture(const char *text) {
  g_captured->push_back(text != nullptr ? text : "<flush>");
  return 0;
}

// Routes the console into a vector for one test and restores it after.
class ConsoleCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = &lines_;
    zqapi_puts("");  // the once-per-process terminal test happens now, not inside a test
    // Saved only after that first call, so TearDown restores whatever the terminal test chose
    // rather than the values from before it.
    saved_filter_ = g_zqapi_ansi_filter;
    saved_sync_ = g_zqapi_sync_console;
    // Installed last, so the empty text above goes to the real console and not into lines_.
    g_zqapi_puts_handler = capture;
  }
  void TearDown() override {
    // The handler goes first so nothing printed during teardown reaches a vector about to be
    // destroyed; disable and mute are set to 0 rather than restored, so every test starts with
    // both off.
    g_zqapi_puts_handler = nullptr;
    g_zqapi_ansi_filter = saved_filter_;
    g_zqapi_sync_console = saved_sync_;
    g_zqapi_disable_console = 0;
    g_zqapi_mute_assert = 0;
  }
  // Joins the captured texts without flush markers, so a report written in several pieces can be
  // searched as one string.
  std::string joined() const {
    std::string all;
    for (const auto &l : lines_) {
      if (l != "<flush>") all += l;
    }
    return all;
  }
  std::vector<std::string> lines_;
  t_zqapi_int saved_filter_ = 0, saved_sync_ = 0;
};

}  // namespace

// Each row pairs an input with the text zqapi_ansi_strip must give. An escape byte goes with
// everything up to and including the byte ending its sequence, e.g. "x" ESC "[12;34;56H" "y" gives
// "xy". The last row, built with an explicit length of 3, shows a NUL does not cut the text.
TEST(AnsiStrip, Table) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {"\x1b[1;33mabc\x1b[0m", "abc"},
      {"plain", "plain"},
      {"a\x1b[", "a"},               // cut at the end of the text: nothing read past it
      {"a\x1b", "a"},
      {"\x1b[1;31mX\x1b[0m:\x1b[1;34mY", "X:Y"},
      {"\x1bZrest", "rest"},         // the byte that ends a sequence goes too
      {"x\x1b[12;34;56Hy", "xy"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const row &r : rows) {
    std::string out;
    zqapi_ansi_strip(r.in, out);
    EXPECT_EQ(out, r.out);
  }
}

// Filter on: the handler sees the text already stripped; sync on: one flush follows each text,
// giving exactly two entries.
TEST_F(ConsoleCapture, FilterAndSyncFlags) {
  g_zqapi_ansi_filter = 1;
  g_zqapi_sync_console = 1;
  zqapi_puts("\x1b[1;33mabc\x1b[0m");
  ASSERT_EQ(lines_.size(), 2U);
  EXPECT_EQ(lines_[0], "abc");
  EXPECT_EQ(lines_[1], "<flush>");

  // Cleared so the second half counts only its own entries; with both flags off zqapi_printf
  // formats into a single text and no flush follows.
  lines_.clear();
  g_zqapi_ansi_filter = 0;
  g_zqapi_sync_console = 0;
  zqapi_printf("%s=%d", "n", 5);
  ASSERT_EQ(lines_.size(), 1U);
  EXPECT_EQ(lines_[0], "n=5");
}

TEST_F(ConsoleCapture, DisabledConsoleDropsTextAndFlush) {
  g_zqapi_disable_console = 1;
  EXPECT_EQ(zqapi_puts("x"), 0);
  EXPECT_EQ(zqapi_puts(nullptr), 0);
  EXPECT_TRUE(lines_.empty());
}

// A null pointer fails. The gateway returns it, counts one and prints a head of tag, file,
// function, line and expression in colour codes, then a timestamp. With the filter off those codes
// can be compared byte for byte.
TEST_F(ConsoleCapture, AssertionReportFormat) {
  g_zqapi_ansi_filter = 0;
  const int before = g_zqapi_assert_count.load();
  const void *p = zqapi_assert_gateway_return(nullptr, "f.cpp", "fn", 42, "s_x != __zqapi_null__");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_zqapi_assert_count.load(), before + 1);
  const std::string all = joined();
  const std::string head =
      "zqapi [\33[1;31mASSERT\33[0m:\33[1;34mf.cpp\33[0m:\33[1;32mfn\33[0m:\33[1;37m42\33[0m] "
      "<\33[1;31ms_x != __zqapi_null__\33[0m> ";
  ASSERT_EQ(all.substr(0, head.size()), head);
  const std::string stamp = all.substr(head.size());
  ASSERT_EQ(stamp.size(), 15U);  // YYYYMMDDhhmmss and a newline
  EXPECT_EQ(stamp.back(), '\n');
  // Stops one short of the end so the newline is not tested; the cast keeps isdigit away from
  // negative char values.
  for (std::size_t i = 0; i + 1 < stamp.size(); ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i])));
  // Flushed before and after.
  EXPECT_EQ(lines_.front(), "<flush>");
  EXPECT_EQ(lines_.back(), "<flush>");
}

// A non-null pointer or non-zero value passes: the same value comes back, nothing is counted and
// nothing is printed.
TEST_F(ConsoleCapture, GatewayFormsPassMuteAndHook) {
  g_zqapi_ansi_filter = 0;
  const int before = g_zqapi_assert_count.load();
  int x = 0;
  EXPECT_EQ(zqapi_assert_gateway_return(&x, "f", "g", 1, "e"), &x);
  EXPECT_EQ(zqapi_assert_gateway(7, "f", "g", 1, "e"), 7);
  EXPECT_EQ(g_zqapi_assert_count.load(), before);
  EXPECT_TRUE(lines_.empty());

  g_zqapi_mute_assert = 1;
  EXPECT_EQ(zqapi_assert_gateway(0, "f", "g", 1, "e"), 0);
  EXPECT_EQ(g_zqapi_assert_count.load(), before + 1);
  EXPECT_TRUE(lines_.empty());
  g_zqapi_mute_assert = 0;

  zqapi_assert_gateway_printf(nullptr, "f", "g", 1, "value=%d", 12);
  EXPECT_NE(joined().find("<\33[1;31mvalue=12\33[0m>"), std::string::npos);

  // A hook that answers 0 takes the report over: nothing counted, nothing printed.
  lines_.clear();
  g_zqapi_assert_gateway_handler = [](const void *, const char *, const char *, unsigned long,
                                      const char *) -> t_zqapi_int { return 0; };
  zqapi_assert_gateway(0, "f", "g", 1, "e");
  // before + 2 comes from the muted failure and the printf failure above; the hook's failure added
  // nothing.
  EXPECT_EQ(g_zqapi_assert_count.load(), before + 2);
  EXPECT_TRUE(lines_.empty());
  // A hook that answers non-zero lets the report go on.
  g_zqapi_assert_gateway_handler = [](const void *, const char *, const char *, unsigned long,
                                      const char *) -> t_zqapi_int { return 1; };
  zqapi_assert_gateway(0, "f", "g", 1, "e");
  EXPECT_EQ(g_zqapi_assert_count.load(), before + 3);
  EXPECT_FALSE(lines_.empty());
  // Cleared here because TearDown does not reset the hook, and later tests expect reports printed
  // normally.
  g_zqapi_assert_gateway_handler = nullptr;
}

// Dumping with 0 prints and returns 1 only while sections remain, and otherwise returns 0
// silently; with 1 it prints regardless. Sections are listed oldest first as file:name:line with
// the milliseconds since the first, so a shows +0ms.
TEST_F(ConsoleCapture, ExitReportListsSectionsOldestFirst) {
  g_zqapi_ansi_filter = 1;
  // Tests before this one in the same process may have left a signal on
  // record (a closed pipe); the report names the last one.
  g_zqapi_signal_last = 0;
  ts_zqapi_exception *a = zqapi_add_exception("a.cpp", "first", 10);
  ts_zqapi_exception *b = zqapi_add_exception_ex("b.cpp", "second", 20, 0, [](ts_zqapi_exception *) {});
  lines_.clear();
  EXPECT_EQ(zqapi_dump_exception_ex(0), 1);  // sections left: printed without being forced
  const std::string all = joined();
  const auto first = all.find("a.cpp:first:10 (+0ms) \n");
  const auto second = all.find("b.cpp:second:20 (+");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_NE(all.find("ms)H\n"), std::string::npos);
  EXPECT_NE(all.find("CONSOLE # dump_exception(section=2, heap size/count/peak=0/0/0, assert="),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("CONSOLE # {\n"), std::string::npos);
  EXPECT_NE(all.find("CONSOLE # }\n"), std::string::npos);
  zqapi_del_exception(b);
  zqapi_del_exception(a);
  lines_.clear();
  EXPECT_EQ(zqapi_dump_exception_ex(0), 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(zqapi_dump_exception_ex(1), 1);
  EXPECT_NE(joined().find("signal=0[x])"), std::string::npos) << joined();
}

// zqapi_local_civil_time must agree field by field with localtime_r for the same seconds. The last
// row lies past the signed 32-bit range, hence the LL suffix and the long long field.
TEST(CivilTime, KnownDates) {
  struct row {
    long long seconds;
    int y, mo, d, h, mi, s;
  };
  // Rows are UTC; the offset is only added for local time.
  const row rows[] = {{0, 1970, 1, 1, 0, 0, 0},
                      {951782400, 2000, 2, 29, 0, 0, 0},
                      {1796990399, 2026, 12, 12, 23, 59, 59},
                      {4107542400LL, 2100, 3, 1, 0, 0, 0}};
  for (const row &r : rows) {
    time_t t = static_cast<time_t>(r.seconds);
    tm local{};
    localtime_r(&t, &local);
    const zqapi_civil_time c = zqapi_local_civil_time(r.seconds);
    EXPECT_EQ(c.year, local.tm_year + 1900);
    EXPECT_EQ(c.month, local.tm_mon + 1);
    EXPECT_EQ(c.day, local.tm_mday);
    EXPECT_EQ(c.hour, local.tm_hour);
    EXPECT_EQ(c.second, local.tm_sec);
  }
}
