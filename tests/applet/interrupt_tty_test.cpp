#include <gtest/gtest.h>

#include <string>

#include "tests/harness/harness.h"

// The applet runs behind a pseudo-terminal; what it writes is relayed out.
TEST(InterruptTty, RelaysOutputThroughThePseudoTerminal) {
  for (bool pty : {false, true}) {
    harness::options o;
    o.pty = pty;
    o.args = {"test", "test", "-use_interrupt_tty", "-disable_ansi"};
    const harness::result r = harness::run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Through the inner terminal a newline becomes CR LF (the outer one adds another CR).
    EXPECT_NE(r.out.find(pty ? "test: [MESSAGE] ok\r\r\n" : "test: [MESSAGE] ok\r\n"), std::string::npos) << (pty ? "pty: " : "pipe: ") << r.out;
    EXPECT_EQ(r.out.find("can not use interrupt_tty"), std::string::npos) << r.out;
  }
}

TEST(InterruptTty, ManyLinesArriveWholeAndInOrder) {
  harness::options o;
  o.args = {"test", "write", "3000", "-use_interrupt_tty"};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("line 0\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("line 1500\r\nline 1501\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("line 2999\r\n"), std::string::npos) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}
