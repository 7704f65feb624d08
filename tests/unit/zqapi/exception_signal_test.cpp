/*
 * Checks the signal table's rows and their order, then raises real signals to see which flags,
 * break state and hook calls each one leaves. It also checks that the break flag cuts a sleep
 * short, and that network opens are counted without starting threads. The signal test puts every
 * listed signal back to its default handler and ignores SIGPIPE at its end, so later tests see
 * neither its handlers nor its hook.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/network.h"
#include "source/break.h"

namespace {
// The hook is a captureless lambda, so it counts its calls through this global.
int g_hook_calls = 0;
// Counts this process's threads as the entries of /proc/self/task, skipping "." and ".."; gives 0
// if the directory cannot be opened.
int count_threads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

TEST(SignalTable, RowsInOrder) {
  struct row {
    int signal;
    t_zqapi_uint flags;
    const char *description;
  } expected[] = {
      {SIGHUP, 0x5, "Hangup (POSIX)"}, {SIGINT, 0x5, "Interrupt (ANSI)"}, {SIGQUIT, 0x5, "Quit (POSIX)"},
      {SIGILL, 0x80000007, "Illegal instruction (ANSI)"}, {SIGABRT, 0x5, "Abort (ANSI)"},
      {SIGBUS, 0x80000007, "BUS error (4.2 BSD)"}, {SIGFPE, 0x80000007, "Floating-point exception (ANSI)"},
      {SIGSEGV, 0x80000007, "Segmentation violation (ANSI)"}, {SIGPIPE, 0x2, "Broken pipe (POSIX)"},
      {SIGTERM, 0x5, "Termination (ANSI)"}, {SIGCONT, 0x40000001, "Continue (POSIX)"},
      {SIGTSTP, 0x40000001, "Keyboard stop (POSIX)"}, {SIGTTIN, 0x40000001, "Background read from tty (POSIX)"},
      {SIGTTOU, 0x40000001, "Background write to tty (POSIX)"}, {SIGWINCH, 0x8, "Window size change (4.3 BSD, Sun)"},
      {SIGPWR, 0x80000007, "Power failure restart (System V)"}, {SIGSYS, 0x3, "Bad system call"},
  };
  std::size_t i = 0;
  // The table ends at a row whose signal is 0; the ASSERT_LT stops the loop before it reads past
  // expected should the table hold more rows.
  for (; g_zqapi_signal_process_table[i].signal != 0; ++i) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_EQ(g_zqapi_signal_process_table[i].signal, expected[i].signal) << i;
    EXPECT_EQ(g_zqapi_signal_process_table[i].flags, expected[i].flags) << i;
    EXPECT_STREQ(g_zqapi_signal_process_table[i].description, expected[i].description);
  }
  EXPECT_EQ(i, std::size(expected));
  // A signal with no row, 0 included, is described as "x".
  EXPECT_STREQ(zqapi_signal_description(0), "x");
  EXPECT_STREQ(zqapi_signal_description(SIGUSR1), "x");
}

// Signals whose rows neither kill nor stop the process, delivered for real.
TEST(SignalTable, FlagsAndHookOnlyOnFirstDelivery) {
  zqapi_default_signal();
  g_hook_calls = 0;
  g_zqapi_signal_handler_callback = [](int) { ++g_hook_calls; };
  g_zqapi_terminal_changed = 0;
  corvex_set_global_break(0);

  // raise runs the handler before it returns, so the flags can be checked on the next line.
  raise(SIGWINCH);
  EXPECT_EQ(g_zqapi_signal_last, SIGWINCH);
  EXPECT_EQ(g_zqapi_terminal_changed, 1);
  EXPECT_EQ(corvex_get_global_break(), 0);
  raise(SIGWINCH);
  // The second SIGWINCH leaves the count at 1: the hook ran only on the first delivery.
  EXPECT_EQ(g_hook_calls, 1);

  raise(SIGHUP);  // notice and break
  EXPECT_EQ(corvex_get_global_break(), 1);
  EXPECT_EQ(g_hook_calls, 2);
  corvex_set_global_break(0);

  // Cleared first so that the 1 below can only come from this SIGPIPE.
  g_zqapi_signal_report_pending = 0;
  raise(SIGPIPE);  // never kills; the report waits for the end of the run
  EXPECT_EQ(g_zqapi_signal_report_pending, 1);
  EXPECT_EQ(corvex_get_global_break(), 0);

  g_zqapi_signal_handler_callback = nullptr;
  g_zqapi_signal_report_pending = 0;
  g_zqapi_terminal_changed = 0;
  for (const ts_zqapi_signal_process *row = g_zqapi_signal_process_table; row->signal != 0; ++row) {
    std::signal(row->signal, SIG_DFL);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

TEST(SleepSlices, BreakEndsASleepWithinASlice) {
  corvex_set_global_break(0);
  std::int64_t start = corvex_monotonic_ms();
  EXPECT_EQ(corvex_sleep_ms(30), 1);
  EXPECT_GE(corvex_monotonic_ms() - start, 30);
  corvex_set_global_break(1);
  start = corvex_monotonic_ms();
  // With the break already set, a 10 s sleep returns 0 well within 200 ms.
  EXPECT_EQ(corvex_sleep_ms(10000), 0);
  EXPECT_LT(corvex_monotonic_ms() - start, 200);
  corvex_set_global_break(0);
}

TEST(Network, ReferenceCountedAndQuiet) {
  const int threads = count_threads();
  EXPECT_EQ(zqapi_network_open_count(), 0);
  EXPECT_EQ(zqapi_open_network(), 1);
  EXPECT_EQ(zqapi_open_network(), 1);
  EXPECT_EQ(zqapi_network_open_count(), 2);
  EXPECT_EQ(count_threads(), threads);  // opening starts no thread
  EXPECT_EQ(zqapi_close_network(), 1);
  EXPECT_EQ(zqapi_close_network(), 1);
  // With the count already at zero, the third close returns 0 and the count stays at 0.
  EXPECT_EQ(zqapi_close_network(), 0);  // one close too many is refused
  EXPECT_EQ(zqapi_network_open_count(), 0);
}
