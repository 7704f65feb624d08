/*
 * Tests the descriptor set in source/select.h. It keeps interest flags for each descriptor in
 * growable bit maps, tracks the highest descriptor in use and a count per flag, and has a dispatch
 * call that waits for readiness and records which flags fired. Use goes open, set or add flags,
 * dispatch, query with corvex_is_select, close. Further cases cover timeouts and the endless wait,
 * the global break flag ending a wait, and refusal of descriptors outside the process limit
 * through the assertion gateway. Descriptors above 1024 are tested after raising the limit,
 * skipping when the environment cannot select there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "source/break.h"
#include "source/select.h"

namespace {

// Owns both ends of a pipe and closes them; if pipe fails both ends are -1, which the tests check
// with ASSERT_GE before use.
class pipe_pair {
 public:
  pipe_pair() {
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  ~pipe_pair() {
    if (ends_[0] >= 0) close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }
  int in() const { return ends_[0]; }
  int out() const { return ends_[1]; }

 private:
  int ends_[2];
};

// Can this process select on descriptor fd at all?  User-mode emulators of
// the box (qemu-user) copy select maps into a host fd_set and abort past
// FD_SETSIZE; the kernel itself takes any size.  Asked in a child.
bool select_works_at(int fd) {
  const pid_t child = fork();
  // If fork fails, the answer is taken as yes and the test goes ahead.
  if (child < 0) return true;
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);  // the emulator's complaint is not ours
    ts_corvex_select *set = corvex_open_select();
    corvex_set_select(set, fd, 0x2);
    // A zero timeout makes the probe return at once, so reaching _exit(0) means selecting at fd
    // worked.
    corvex_select_dispatch(set, 0);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal or exiting with a non-zero status means no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> g_reports;
// Assertion-gateway handler: keeps the expression text of each report whose pointer is null, and
// returns 0.
t_zqapi_int record_report(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer == nullptr) g_reports.emplace_back(expression);
  return 0;
}

}  // namespace

TEST(CorvexSelect, MapGrowth) {
  // Worked example: fd 100 needs 101 bits, which is 13 bytes, and doubling from 8 reaches 16. Up
  // to 2048 bits the maps double; past that they grow by 16 bytes, so fd 2048 needs 2049 bits and
  // gets 256 + 16 = 272, and fd 2176 gets 288.
  struct {
    int fd;
    t_zqapi_size bytes;
  } const cases[] = {{0, 8},     {63, 8},     {64, 16},    {100, 16},   {127, 16},   {128, 32},
                     {1023, 128}, {1024, 256}, {2047, 256}, {2048, 272}, {2175, 272}, {2176, 288}};
  for (const auto &c : cases) {
    EXPECT_EQ(corvex_select_map_bytes(8, c.fd), c.bytes) << "fd " << c.fd;
    // Every size stays a multiple of 8 bytes.
    EXPECT_EQ(corvex_select_map_bytes(8, c.fd) % 8, 0U);
  }
  EXPECT_EQ(corvex_select_map_bytes(272, 10), 272U);  // never shrinks
}

TEST(CorvexSelect, InterestAndHighestDescriptor) {
  ts_corvex_select *set = corvex_open_select();
  ASSERT_NE(set, nullptr);
  // A new set starts with 8-byte maps, room for descriptors 0 to 63, and nothing in use.
  EXPECT_EQ(set->bytes, 8U);
  EXPECT_EQ(corvex_is_select(set, -1, 8), 0);  // empty
  EXPECT_EQ(corvex_is_select(set, 0, 1), -1);  // above the highest in use

  // Setting fd 100 grows the maps to 16 bytes and makes it the highest.
  EXPECT_EQ(corvex_set_select(set, 100, 0x1 | 0x4), 1);
  EXPECT_EQ(set->bytes, 16U);
  EXPECT_EQ(set->highest, 100);
  EXPECT_EQ(corvex_add_select(set, 3, 0x1), 1);
  EXPECT_EQ(corvex_add_select(set, 40, 0x2), 1);
  EXPECT_EQ(corvex_add_select(set, 40, 0x4), 1);
  EXPECT_EQ(corvex_get_select_flags(set, 40), 0x6);
  EXPECT_EQ(corvex_add_select(set, 40, 0x4), 1);  // adding twice counts once
  // count[i] is the number of descriptors with bit i set: 0x1 on 100 and 3, 0x2 on 40, 0x4 on 100
  // and 40.
  EXPECT_EQ(set->count[0], 2);
  EXPECT_EQ(set->count[1], 1);
  EXPECT_EQ(set->count[2], 2);
  // Asked with -1 and 8, the set answers 8 while anything is registered and 0 once it is empty.
  EXPECT_EQ(corvex_is_select(set, -1, 8), 8);
  EXPECT_EQ(corvex_is_select(set, 100, 0x7), 0);  // nothing dispatched yet

  EXPECT_EQ(corvex_set_select(set, 100, 0x1), 1);  // exactly: the exception bit goes
  EXPECT_EQ(corvex_get_select_flags(set, 100), 0x1);
  EXPECT_EQ(set->highest, 100);
  // Clearing the highest descriptor moves highest down to the next one in use: 40, later 3, then
  // -1.
  EXPECT_EQ(corvex_set_select(set, 100, 0), 1);
  EXPECT_EQ(set->highest, 40);
  EXPECT_EQ(corvex_set_select(set, 40, 0x2), 1);
  EXPECT_EQ(set->highest, 40);
  EXPECT_EQ(corvex_set_select(set, 40, 0), 1);
  EXPECT_EQ(set->highest, 3);
  EXPECT_EQ(set->count[1], 0);
  EXPECT_EQ(set->count[2], 0);
  EXPECT_EQ(corvex_set_select(set, 500, 0), 1);  // clearing beyond the maps grows nothing
  EXPECT_EQ(set->bytes, 16U);
  EXPECT_EQ(corvex_set_select(set, 3, 0), 1);
  EXPECT_EQ(set->highest, -1);
  EXPECT_EQ(corvex_is_select(set, -1, 8), 0);

  EXPECT_EQ(corvex_add_select(set, 31, 1), 1);
  EXPECT_EQ(corvex_add_select(set, 32, 1), 1);
  EXPECT_EQ(corvex_add_select(set, 0, 1), 1);
  EXPECT_EQ(corvex_set_select(set, 32, 0), 1);  // across a word boundary
  EXPECT_EQ(set->highest, 31);
  // corvex_clear_select drops every interest at once, leaving highest at -1 and all flags at 0.
  EXPECT_EQ(corvex_clear_select(set), 1);
  EXPECT_EQ(set->highest, -1);
  EXPECT_EQ(corvex_get_select_flags(set, 0), 0);
  EXPECT_EQ(corvex_close_select(set), nullptr);
}

TEST(CorvexSelect, ReadinessAndTimeout) {
  pipe_pair quiet, busy;
  ASSERT_GE(busy.in(), 0);
  ASSERT_GE(quiet.in(), 0);
  ts_corvex_select *set = corvex_open_select();
  corvex_set_select(set, quiet.in(), 0x1);
  const std::int64_t start = corvex_monotonic_ms();
  // Only the empty pipe is watched, so the 250 ms dispatch must time out with 0 after at least 250
  // ms; the 2000 ms bound catches a wait that runs on.
  EXPECT_EQ(corvex_select_dispatch(set, 250), 0);
  const std::int64_t waited = corvex_monotonic_ms() - start;
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 2000);

  ASSERT_EQ(write(busy.out(), "x", 1), 1);
  corvex_set_select(set, busy.in(), 0x1);
  corvex_add_select(set, busy.out(), 0x2);
  // A timeout of -1 waits without limit, but here it returns at once with 2: the busy read end has
  // a byte and the write end has room.
  EXPECT_EQ(corvex_select_dispatch(set, -1), 2);
  EXPECT_EQ(corvex_is_select(set, busy.in(), 0x7), 0x1);
  EXPECT_EQ(corvex_is_select(set, busy.out(), 0x7), 0x2);
  // The result is masked by the asked bits.
  EXPECT_EQ(corvex_is_select(set, busy.out(), 0x1), 0);  // only asked bits
  EXPECT_EQ(corvex_is_select(set, quiet.in(), 0x1 | 0x8), 0x8);
  corvex_close_select(set);
}

TEST(CorvexSelect, BreakFlagEndsAnEndlessWait) {
  pipe_pair quiet;
  ts_corvex_select *set = corvex_open_select();
  corvex_set_select(set, quiet.in(), 0x1);
  // Sets the global break from another thread after 150 ms; the endless dispatch must then end
  // with -1 and errno EINTR well inside 1500 ms.
  std::thread raiser([] {
    corvex_sleep_ms(150);
    corvex_set_global_break(1);
  });
  const std::int64_t start = corvex_monotonic_ms();
  errno = 0;
  EXPECT_EQ(corvex_select_dispatch(set, -1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_LT(corvex_monotonic_ms() - start, 1500);
  raiser.join();
  // Clearing the flag keeps later waits in this process from ending at once.
  corvex_set_global_break(0);
  corvex_close_select(set);
}

TEST(CorvexSelect, DescriptorsOutsideTheLimitAreRejected) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ts_corvex_select *set = corvex_open_select();
  g_reports.clear();
  const t_zqapi_assert_handler saved = g_zqapi_assert_gateway_handler;
  g_zqapi_assert_gateway_handler = record_report;
  EXPECT_EQ(corvex_set_select(set, -1, 1), -1);
  EXPECT_EQ(corvex_add_select(set, -7, 1), -1);
  // The soft limit itself is tried only when it fits in an int; a descriptor equal to it is out of
  // range.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 0x7fffffff) {
    EXPECT_EQ(corvex_set_select(set, static_cast<int>(limit.rlim_cur), 1), -1);
  }
  g_zqapi_assert_gateway_handler = saved;
  // The two negative descriptors give two reports; the limit case may add a third.
  ASSERT_GE(g_reports.size(), 2U);
  EXPECT_EQ(g_reports[0], "s_fd >= 0");
  EXPECT_EQ(g_reports[1], "s_fd >= 0");
  if (g_reports.size() > 2) {
    EXPECT_EQ(g_reports[2].rfind("s_fd < s_limit.rlim_cur", 0), 0U) << g_reports[2];
  }
  // Refused calls leave the set as it was opened.
  EXPECT_EQ(set->highest, -1);
  EXPECT_EQ(set->bytes, 8U);
  corvex_close_select(set);
}

TEST(CorvexSelect, DescriptorsAbove1024) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Raises the soft limit to 2048 when it is lower, and skips if the hard limit forbids that.
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < 2048) {
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2048) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = saved;
    raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  pipe_pair busy, quiet;
  // The copies sit above 1024: 1500 is readable, 1499 is an empty read end, and 1100 is a write
  // end with room.
  ASSERT_EQ(dup2(busy.in(), 1500), 1500);
  ASSERT_EQ(dup2(quiet.in(), 1499), 1499);
  ASSERT_EQ(dup2(quiet.out(), 1100), 1100);
  ASSERT_EQ(write(busy.out(), "x", 1), 1);
  if (!select_works_at(1100)) {
    close(1500);
    close(1499);
    close(1100);
    setrlimit(RLIMIT_NOFILE, &saved);
    GTEST_SKIP() << "this emulator cannot select descriptors past FD_SETSIZE";
  }

  ts_corvex_select *set = corvex_open_select();
  EXPECT_EQ(corvex_set_select(set, 1500, 0x1), 1);
  EXPECT_EQ(corvex_set_select(set, 1499, 0x1 | 0x4), 1);
  EXPECT_EQ(corvex_set_select(set, 1100, 0x2), 1);
  // For 1500 the maps need 1501 bits; doubling from 8 gives 256 bytes.
  EXPECT_EQ(set->bytes, corvex_select_map_bytes(8, 1500));
  EXPECT_GE(set->bytes * 8, 1501U);
  // Two are ready: 1500 to read and 1100 to write, while 1499 has nothing to read.
  EXPECT_EQ(corvex_select_dispatch(set, 1000), 2);
  EXPECT_EQ(corvex_is_select(set, 1500, 0x7), 0x1);
  EXPECT_EQ(corvex_is_select(set, 1499, 0x7), 0);
  EXPECT_EQ(corvex_is_select(set, 1100, 0x7), 0x2);

  EXPECT_EQ(corvex_set_select(set, 1500, 0), 1);
  EXPECT_EQ(set->highest, 1499);
  EXPECT_EQ(corvex_select_dispatch(set, 0), 1);  // only the write end of the quiet pipe
  // 1500 is now above the highest in use, so the query gives -1.
  EXPECT_EQ(corvex_is_select(set, 1500, 0x1), -1);
  corvex_close_select(set);
  close(1500);
  close(1499);
  close(1100);
  // Restores the saved limit so later tests see the original.
  setrlimit(RLIMIT_NOFILE, &saved);
}
