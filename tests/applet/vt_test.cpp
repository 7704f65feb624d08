#include <gtest/gtest.h>

#include <string>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"

namespace {
std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}
}  // namespace

TEST(Vt, PrintsEachKeySequenceUntilInterrupt) {
  harness::options o;
  o.pty = true;
  o.args = {"vt", "-disable_ansi"};
  o.timeout_ms = 10000;
  o.keys = {{"", 300, "a"}, {"VT CODE=\"a\"", 100, "\x1b[A"}, {"ESC[A", 100, "\t"}, {"(09H)", 100, "\x03"}};
  const harness::result r = harness::run(o);
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0);
  const std::string out = plain(r.out);
  EXPECT_NE(out.find("VT CODE=\"a\""), std::string::npos) << out;
  // An escape sequence arrives as one read, on one line.
  EXPECT_NE(out.find("VT CODE=\"ESC[A\""), std::string::npos) << out;
  EXPECT_NE(out.find("VT CODE=\"(09H)\""), std::string::npos) << out;
  EXPECT_NE(out.find("End of vt."), std::string::npos) << out;
  EXPECT_EQ(out.find("VT CODE=\"a\"\r\na"), std::string::npos) << "keys are not echoed";
}

TEST(Vt, RefusesWithoutATerminal) {
  const harness::result r = harness::run({"vt"});
  EXPECT_EQ(r.status, 1);
}

TEST(TerminalSize, ReadsTheTerminalOrDefaults) {
  harness::options o;
  o.pty = true;  // the harness opens an 80x24 terminal
  o.args = {"terminal_size"};
  EXPECT_EQ(plain(harness::run(o).out), "80, 24\r\n");
  EXPECT_EQ(harness::run({"terminal_size"}).out, "80, 24\n");
}
