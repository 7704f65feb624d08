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

// Behind the interrupt tty the keys come through a pseudo-terminal that is
// nobody's controlling terminal; the reader must work as it does without it.
TEST(Vt, PrintsEachKeySequenceUntilInterrupt) {
  for (bool interrupt_tty : {false, true}) {
    harness::options o;
    o.pty = true;
    o.args = {"vt", "-disable_ansi"};
    if (interrupt_tty) o.args.push_back("-use_interrupt_tty");
    o.timeout_ms = 10000;
    o.keys = {{"", 300, "a"}, {"VT CODE=\"a\"", 100, "\x1b[A"}, {"ESC[A", 100, "\t"}, {"(09H)", 100, "\x03"}};
    const harness::result r = harness::run(o);
    const char *where = interrupt_tty ? "with -use_interrupt_tty" : "direct";
    EXPECT_FALSE(r.timed_out) << where << ": " << r.out;
    EXPECT_EQ(r.status, 0) << where << ": " << r.out;
    const std::string out = plain(r.out);
    EXPECT_NE(out.find("VT CODE=\"a\""), std::string::npos) << where << ": " << out;
    // An escape sequence arrives as one read, on one line.
    EXPECT_NE(out.find("VT CODE=\"ESC[A\""), std::string::npos) << where << ": " << out;
    EXPECT_NE(out.find("VT CODE=\"(09H)\""), std::string::npos) << where << ": " << out;
    EXPECT_NE(out.find("End of vt."), std::string::npos) << where << ": " << out;
    EXPECT_EQ(out.find("VT CODE=\"a\"\r\na"), std::string::npos) << where << ": keys are not echoed";
    EXPECT_EQ(out.find("a\r\nVT CODE"), std::string::npos) << where << ": keys are not echoed";
  }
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
