/*
 * After zqapi_reset_console_for_test, standard output is moved onto one end of a SOCK_SEQPACKET
 * pair, so each write(2) arrives as its own record. The console must send each text in one write
 * with escape codes stripped, and nothing for the null flush.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "source.zqapi/puts.h"

// Standard output on a packet socket keeps each write(2) a separate record,
// so the test sees exactly how many writes the console made.
TEST(ConsoleWrite, PipedOutputIsOneWritePerText) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  // Flushed first so no buffered stdio text lands in the socket.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(pair[0], STDOUT_FILENO), 0);
  const t_zqapi_int saved_filter = g_zqapi_ansi_filter, saved_sync = g_zqapi_sync_console;
  zqapi_reset_console_for_test();
  zqapi_puts("first \x1b[1;33mline\x1b[0m\n");
  zqapi_printf("second %d\n", 2);
  zqapi_puts("third");
  zqapi_puts(nullptr);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pair[0]);
  std::vector<std::string> records;
  char buffer[256];
  for (;;) {
    // MSG_DONTWAIT ends the loop at the first empty read instead of blocking.
    const ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    records.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  close(pair[1]);
  zqapi_reset_console_for_test();
  g_zqapi_ansi_filter = saved_filter;
  g_zqapi_sync_console = saved_sync;
  EXPECT_EQ(records, (std::vector<std::string>{"first line\n", "second 2\n", "third"}));
}
