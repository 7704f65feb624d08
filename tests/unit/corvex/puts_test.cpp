/*
 * Checks the text writers in source/puts.h. When stdout or stderr is a pipe, colour escape
 * sequences are removed; when it is a terminal, they pass through unchanged. Replaceable handlers
 * take the text in place of the streams, and the log writer turns text into one system-log record
 * per non-empty line. Streams are redirected through the capture helper or a pseudo-terminal, with
 * corvex_reset_puts_for_test called whenever the descriptor behind a channel changes. The system
 * log is observed by swapping g_corvex_syslog_seam for fakes that record each call, then restoring
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "source/puts.h"
#include "tests/support/console.h"

namespace {

// Points descriptor fd at a pipe, so a channel sees a non-terminal stream
// and the test sees exactly its bytes; the writer's state is reset around it.
class capture {
 public:
  explicit capture(int fd) : pipe_(fd) { corvex_reset_puts_for_test(); }
  // Reads the pipe only once and caches the bytes, so every later call, including the one from the
  // destructor, returns the same text; the writer is reset right after the pipe is released.
  std::string take() {
    if (!taken_) {
      bytes_ = pipe_.take();
      taken_ = true;
      corvex_reset_puts_for_test();
    }
    return bytes_;
  }
  // Taking in the destructor restores the writer even when an assertion ends the test early.
  ~capture() { take(); }

 private:
  support::fd_capture pipe_;
  bool taken_ = false;
  std::string bytes_;
};

// Coloured text of 26 bytes; with its escape sequences removed it is the 15 bytes abc: [ERROR] x
// and a newline, which the piped checks expect.
const char kColoured[] = "\33[1;33mabc\33[0m: [ERROR] x\n";

std::vector<std::string> g_handled;
// Fake puts handler: records each text, or <flush> for a null pointer, and returns 7 so a check
// can tell the handler's result from a byte count.
t_zqapi_int record_text(const char *text) {
  g_handled.emplace_back(text != nullptr ? text : "<flush>");
  return 7;
}

}  // namespace

TEST(CorvexPuts, PipedStreamsGetPlainText) {
  {
    capture out(STDOUT_FILENO);
    // The result counts the bytes written after filtering: 15, not the 26 of the input.
    EXPECT_EQ(corvex_puts(kColoured), 15);
    EXPECT_EQ(corvex_printf("%s=%d\n", "\33[1;37mn\33[0m", 5), 4);
    // A null text writes nothing here and returns 0.
    EXPECT_EQ(corvex_puts(nullptr), 0);
    EXPECT_EQ(out.take(), "abc: [ERROR] x\nn=5\n");
  }
  {
    capture err(STDERR_FILENO);
    EXPECT_EQ(corvex_error_puts(kColoured), 15);
    EXPECT_EQ(corvex_error_printf("%lu.%03lu\n", 4UL, 7UL), 6);
    EXPECT_EQ(err.take(), "abc: [ERROR] x\n4.007\n");
  }
}

TEST(CorvexPuts, LargeTextArrivesWhole) {
  std::string big(300000, 'z');
  // A newline every 1000 bytes gives the 300000-byte text many lines; it must still arrive byte
  // for byte and be counted in full.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  capture out(STDOUT_FILENO);
  EXPECT_EQ(corvex_puts(big.c_str()), static_cast<t_zqapi_int>(big.size()));
  EXPECT_EQ(out.take(), big);
}

TEST(CorvexPuts, TerminalKeepsColours) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Raw mode turns off output processing, so a newline is not expanded to CR LF and the bytes read
  // from the master match the input exactly.
  termios modes{};
  tcgetattr(slave, &modes);
  cfmakeraw(&modes);
  tcsetattr(slave, TCSANOW, &modes);

  const int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  // Reset after redirecting, and again after restoring, so the channel is set up afresh for
  // whatever descriptor is now behind stderr.
  corvex_reset_puts_for_test();
  const t_zqapi_int written = corvex_error_puts(kColoured);
  dup2(saved, STDERR_FILENO);
  close(saved);
  corvex_reset_puts_for_test();
  EXPECT_EQ(written, static_cast<t_zqapi_int>(sizeof kColoured - 1));

  std::string got;
  char buffer[256];
  // Reads until all 26 bytes have arrived or read fails, since the pseudo-terminal may hand them
  // over in several pieces.
  while (got.size() < sizeof kColoured - 1) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, kColoured);
  close(slave);
  close(master);
}

TEST(CorvexPuts, HandlersReplaceStreams) {
  g_handled.clear();
  // Each setter returns the handler it replaces; nullptr means the stream was in use.
  EXPECT_EQ(corvex_set_puts_handler(record_text), nullptr);
  EXPECT_EQ(corvex_set_error_puts_handler(record_text), nullptr);
  capture out(STDOUT_FILENO);
  EXPECT_EQ(corvex_puts(kColoured), 7);  // the handler's result, the text unfiltered
  EXPECT_EQ(corvex_printf("%d", 12), 7);
  EXPECT_EQ(corvex_error_puts(nullptr), 7);
  // corvex_quiet_puts swallows the text: the call returns 0 and nothing reaches stdout or
  // record_text.
  EXPECT_EQ(corvex_set_puts_handler(corvex_quiet_puts), record_text);
  EXPECT_EQ(corvex_puts("dropped"), 0);
  EXPECT_EQ(corvex_set_puts_handler(nullptr), corvex_quiet_puts);
  EXPECT_EQ(corvex_set_error_puts_handler(nullptr), record_text);
  // With both handlers cleared, text goes to the captured stdout again, and the result is the byte
  // count.
  EXPECT_EQ(corvex_puts("back\n"), 5);
  EXPECT_EQ(out.take(), "back\n");
  EXPECT_EQ(g_handled, (std::vector<std::string>{kColoured, "12", "<flush>"}));
}

namespace {

std::vector<std::string> g_syslog;

// Fakes for the syslog seam; each call becomes one string in g_syslog, so a case can compare the
// whole sequence.
void fake_open(const char *identity, int options, int facility) {
  g_syslog.push_back("open " + std::string(identity) + " " + std::to_string(options) + " " +
                     std::to_string(facility));
}
void fake_write(int priority, const char *record) {
  g_syslog.push_back("log " + std::to_string(priority) + " " + record);
}
void fake_close() { g_syslog.emplace_back("close"); }

struct log_case {
  const char *tag;
  unsigned long line;
  const char *text;
  t_zqapi_int records;
  std::vector<std::string> calls;  // between open and close
};

// Expected open call: the identity, then the options LOG_CONS|LOG_PID and the facility LOG_USER as
// decimal numbers.
std::string open_call(const char *identity) {
  return "open " + std::string(identity) + " " + std::to_string(LOG_CONS | LOG_PID) + " " + std::to_string(LOG_USER);
}
std::string log_call(const char *record) { return "log " + std::to_string(LOG_INFO) + " " + record; }

}  // namespace

TEST(CorvexPuts, LogRecords) {
  // CR and LF both end a record, and empty records are dropped. Colour escapes are stripped, and a
  // non-zero line appends [tag:line] to each record. A null tag logs as CORVEX. The result counts
  // the records written.
  const log_case cases[] = {
      {nullptr, 0, "hello", 1, {log_call("hello")}},
      {"usbd", 0, "a\r\nb\n\n\rc\n", 3, {log_call("a"), log_call("b"), log_call("c")}},
      {"usbd", 42, "\33[1;31mfail\33[0m\nnext", 2, {log_call("fail [usbd:42]"), log_call("next [usbd:42]")}},
      {nullptr, 7, "x", 1, {log_call("x [CORVEX:7]")}},
      {nullptr, 0, "%s%n%d", 1, {log_call("%s%n%d")}},  // records are never formats
      {"t", 0, "\n\r\n\33[0m\n", 0, {}},                  // nothing to log: the log is not even opened
      {"t", 0, "", 0, {}},
  };
  // The seam is global; the saved copy is put back after the loop so other tests reach the real
  // system log.
  const ts_corvex_syslog_seam saved = g_corvex_syslog_seam;
  g_corvex_syslog_seam = {fake_open, fake_write, fake_close};
  for (const log_case &c : cases) {
    SCOPED_TRACE(c.text);
    g_syslog.clear();
    EXPECT_EQ(corvex_log_puts(c.tag, c.line, c.text), c.records);
    std::vector<std::string> expected;
    if (!c.calls.empty()) {
      // A case with records expects one open, its writes, then one close; a case with none expects
      // no calls at all.
      expected.push_back(open_call(c.tag != nullptr ? c.tag : "CORVEX"));
      expected.insert(expected.end(), c.calls.begin(), c.calls.end());
      expected.emplace_back("close");
    }
    EXPECT_EQ(g_syslog, expected);
  }
  g_corvex_syslog_seam = saved;
}

namespace {
std::string g_logged;
t_zqapi_int record_log(const char *tag, unsigned long line, const char *text) {
  g_logged = std::string(tag) + "|" + std::to_string(line) + "|" + text;
  return 9;
}
}  // namespace

TEST(CorvexPuts, LogHandlerReplacesSystemLog) {
  const ts_corvex_syslog_seam saved = g_corvex_syslog_seam;
  g_corvex_syslog_seam = {fake_open, fake_write, fake_close};
  g_syslog.clear();
  EXPECT_EQ(corvex_set_log_handler(record_log), nullptr);
  // With a log handler installed, the tag, line and unsplit text go to the handler, its result 9
  // is returned, and the seam is never called.
  EXPECT_EQ(corvex_log_puts("tag", 3, "a\nb"), 9);
  EXPECT_EQ(g_logged, "tag|3|a\nb");
  EXPECT_TRUE(g_syslog.empty());
  EXPECT_EQ(corvex_set_log_handler(nullptr), record_log);
  // With the handler removed, one record gives open, log and close: three seam calls.
  EXPECT_EQ(corvex_log_puts("tag", 0, "c"), 1);
  EXPECT_EQ(g_syslog.size(), 3U);
  g_corvex_syslog_seam = saved;
}
