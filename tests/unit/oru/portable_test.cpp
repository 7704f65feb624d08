/*
 * Exercises the portable oru layer area by area: a counting heap, string helpers and number
 * parsers that accept null, millisecond timers driven by a swappable tick source, a replaceable
 * print hook, a shared/exclusive reference lock with a waiting reporter, parsers and readers for
 * the /proc/net device and IPv6 address lists, and socket helpers for vector transfers,
 * non-blocking connects and group joins. Many tests compare heap counters before and after, so
 * every block they take must go back through oru_xapi_free. Process-wide state is swapped in and
 * restored inside a single test, so one test's changes are undone before the next begins. That
 * state is the print hook, the tick source, the global break flag, the lock reporter and the
 * standard output and error descriptors.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "oru/heap.h"
#include "oru/lock.h"
#include "oru/print.h"
#include "oru/proc_net.h"
#include "oru/socket.h"
#include "oru/str.h"
#include "oru/timer.h"

namespace {

// ---- counting heap -----------------------------------------------------------

TEST(OruHeap, CountsLiveBlocksBytesAndPeakThroughReallocAndFree) {
  // Counters are checked as differences from this snapshot, because other code in the process may
  // already hold blocks.
  ts_oru_heap_status before = oru_xapi_heap_status();
  // Resetting first makes the later peak check concern the growth made in this test.
  oru_xapi_heap_reset_peak();
  void *a = oru_xapi_alloc(100);
  // 10 × 30 gives a 300-byte zeroed block; with the 100-byte block the live size rises by 400, as
  // checked below.
  void *b = oru_xapi_calloc(10, 30);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The block must meet the strictest fundamental alignment, as a malloc block does.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
  // block_size reports the requested size exactly, not any rounded-up capacity.
  EXPECT_EQ(oru_xapi_block_size(b), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(static_cast<unsigned char *>(b)[i], 0) << i;
  ts_oru_heap_status mid = oru_xapi_heap_status();
  EXPECT_EQ(mid.count, before.count + 2);
  EXPECT_EQ(mid.size, before.size + 400);

  // A known fill pattern lets the grown block be checked for kept contents.
  std::memset(a, 0x5A, 100);
  a = oru_xapi_realloc(a, 1000);  // grows, keeps the bytes
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char *>(a)[i], 0x5A) << i;
  // Traced: 100 + 300 became 1000 + 300 = 1300 above the snapshot.
  EXPECT_EQ(oru_xapi_heap_status().size, before.size + 1300);
  a = oru_xapi_realloc(a, 10);
  // Shrinking to 10 gives 10 + 300 = 310, while the peak must still remember the 1300 reached
  // before.
  EXPECT_EQ(oru_xapi_heap_status().size, before.size + 310);
  EXPECT_GE(oru_xapi_heap_status().peak, before.size + 1300);

  // free returns null, so the caller clears its pointer in the same assignment.
  a = oru_xapi_free(a);
  b = oru_xapi_free(b);
  EXPECT_EQ(a, nullptr);
  // Count and size must match the snapshot exactly, so realloc must have moved the accounting
  // rather than added to it.
  ts_oru_heap_status after = oru_xapi_heap_status();
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.size, before.size);
}

TEST(OruHeap, RefusesOverflowingSizesAndWarnsOnNullFree) {
  // A zero-byte request yields null rather than a distinct pointer.
  EXPECT_EQ(oru_xapi_alloc(0), nullptr);
  EXPECT_EQ(oru_xapi_alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(oru_xapi_calloc(SIZE_MAX / 2, 4), nullptr);  // product wraps on 32 and 64 bits
  ts_oru_heap_status before = oru_xapi_heap_status();
  std::string seen;
  // A captureless lambda converts to the plain function-pointer hook type, so the capture target
  // is reached through a static pointer instead of a lambda capture.
  static std::string *sink;
  sink = &seen;
  // The previous hook is returned and kept, so it can be put back and later tests print normally.
  const t_oru_print_hook saved = oru_xapi_set_print_hook([](const char *text) -> int {
    if (text != nullptr) *sink += text;
    return 1;
  });
  EXPECT_EQ(oru_xapi_free(nullptr), nullptr);
  oru_xapi_set_print_hook(saved);
  // The warning goes through the print hook, so the exact line is matched, including its trailing
  // space and newline.
  EXPECT_EQ(seen, "oru: [WARNING] null pointer free ? \n");
  // A null free must not change the live block count.
  EXPECT_EQ(oru_xapi_heap_status().count, before.count);
}

TEST(OruHeap, CountersStayExactUnderConcurrentUse) {
  // Four threads each run 2000 alloc, realloc and free cycles; an unguarded counter update would
  // leave the totals off after the join.
  ts_oru_heap_status before = oru_xapi_heap_status();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 64 and never reach 0, which would give a null block.
        void *p = oru_xapi_alloc(static_cast<std::size_t>(1 + i % 64));
        p = oru_xapi_realloc(p, static_cast<std::size_t>(1 + i % 128));
        oru_xapi_free(p);
      }
    });
  for (auto &t : threads) t.join();
  ts_oru_heap_status after = oru_xapi_heap_status();
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.size, before.size);
}

// ---- strings -------------------------------------------------------------------

TEST(OruString, CopyWithLimitAlwaysTerminatesAndTellsTheFullLength) {
  // Filling with 'x' first proves the terminator was written and not found by chance.
  char target[6];
  std::memset(target, 'x', sizeof target);
  // The return is the full source length, 10, though only 5 characters and the terminator fit in 6
  // bytes, so a return at or above the size signals truncation.
  EXPECT_EQ(oru_xapi_strlcpy(target, "abcdefghij", sizeof target), 10u);
  EXPECT_STREQ(target, "abcde");
  EXPECT_EQ(oru_xapi_strlcpy(target, "ab", sizeof target), 2u);
  EXPECT_STREQ(target, "ab");
  // A null source counts as empty: 0 is returned and an empty string written.
  EXPECT_EQ(oru_xapi_strlcpy(target, nullptr, sizeof target), 0u);
  EXPECT_STREQ(target, "");
  EXPECT_EQ(oru_xapi_strlcpy(target, "abc", 0), 3u);  // no room: nothing written
  // A null string has length zero.
  EXPECT_EQ(oru_xapi_strlen(nullptr), 0u);
}

TEST(OruString, ComparesAndSearchesWithNullsAndCase) {
  // Each row gives the expected case-sensitive and case-insensitive results, normalized to -1, 0
  // or 1. Null sorts before any string and two nulls are equal. For "Zebra" against "apple", 'Z'
  // (0x5A) is below 'a' (0x61), giving -1, but ignoring case 'z' is above 'a', giving 1.
  struct {
    const char *a, *b;
    int cmp, casecmp;
  } cases[] = {
      {"abc", "abc", 0, 0},  {"abc", "ABC", 1, 0},   {"abc", "abd", -1, -1}, {"ab", "abc", -1, -1},
      {nullptr, "a", -1, -1}, {"a", nullptr, 1, 1}, {nullptr, nullptr, 0, 0}, {"Zebra", "apple", -1, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(oru_xapi_strcmp(c.a, c.b), c.cmp) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    EXPECT_EQ(oru_xapi_strcasecmp(c.a, c.b), c.casecmp) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
  // Only the first 10 characters are compared, so the '!' ending the second string is ignored.
  EXPECT_EQ(oru_xapi_strncasecmp("HELLOworld", "helloWORLD!", 10), 0);
  const char *text = "one Two three";
  EXPECT_EQ(oru_xapi_strstr(text, "Two"), text + 4);
  EXPECT_EQ(oru_xapi_strstr(text, "two"), nullptr);
  EXPECT_EQ(oru_xapi_strcasestr(text, "tWO"), text + 4);
  // An empty needle matches at the start of the text.
  EXPECT_EQ(oru_xapi_strcasestr(text, ""), text);
  EXPECT_EQ(oru_xapi_strcasestr(text, "threee"), nullptr);
  // A null text yields null instead of being read.
  EXPECT_EQ(oru_xapi_strstr(nullptr, "a"), nullptr);
}

TEST(OruString, SplitsWithAndWithoutEmptyPieces) {
  // keep_empty decides whether adjacent separators and separators at either end produce empty
  // pieces. Traced for ",a;b," with ",;" kept: the leading separator opens an empty first piece
  // and the trailing one an empty last piece, giving 4. Empty text gives no pieces when empties
  // are dropped and one empty piece when kept. An empty separator set leaves the whole text as one
  // piece.
  struct {
    const char *text, *separators;
    int keep_empty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,,c", ",", 0, {"a", "b", "c"}},
      {"a,b,,c", ",", 1, {"a", "b", "", "c"}},
      {",a;b,", ",;", 1, {"", "a", "b", ""}},
      {",a;b,", ",;", 0, {"a", "b"}},
      {"", ",", 0, {}},
      {"", ",", 1, {""}},
      {"whole", "", 0, {"whole"}},
  };
  ts_oru_heap_status before = oru_xapi_heap_status();
  for (const auto &c : cases) {
    // Starting at 99 makes a call that leaves count untouched fail the size check.
    std::size_t count = 99;
    char **pieces = oru_xapi_split(c.text, c.separators, c.keep_empty, &count);
    ASSERT_NE(pieces, nullptr) << c.text;
    ASSERT_EQ(count, c.pieces.size()) << "\"" << c.text << "\" keep=" << c.keep_empty;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(pieces[i], c.pieces[i]) << c.text << " #" << i;
    // The array is null-terminated after its count entries, so it can also be walked without the
    // count.
    EXPECT_EQ(pieces[count], nullptr);
    // free_split releases the pieces and the array; the count check after the loop catches any
    // leak.
    pieces = oru_xapi_free_split(pieces);
  }
  EXPECT_EQ(oru_xapi_heap_status().count, before.count);  // every piece went back
}

TEST(OruString, ParsesWholeNumbersInRangeOnly) {
  // Each row says whether parsing succeeds and what value is stored. Surrounding blanks are
  // allowed. Base 0 picks hex from "0x" and octal from a leading 0, so "010" is 8. Trailing junk
  // or blanks alone fail. 2^63 overflows while -2^63 fits exactly.
  struct {
    const char *text;
    int base;
    bool ok;
    std::int64_t value;
  } signed_cases[] = {
      {"42", 10, true, 42},         {"  -17 ", 10, true, -17},  {"0x1F", 0, true, 31},
      {"010", 0, true, 8},          {"12abc", 10, false, 0},    {"", 10, false, 0},
      {"   ", 10, false, 0},        {"9223372036854775808", 10, false, 0},
      {"-9223372036854775808", 10, true, INT64_MIN},
  };
  for (const auto &c : signed_cases) {
    // The sentinel 12345 shows that a failed parse leaves the output unwritten.
    std::int64_t v = 12345;
    EXPECT_EQ(oru_xapi_parse_int64(c.text, c.base, &v), c.ok ? 1 : 0) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
  }
  std::uint64_t u = 7;
  EXPECT_EQ(oru_xapi_parse_uint64("-1", 10, &u), 0);  // not wrapped to the largest value
  // 2^64 − 1 is the largest accepted value; one more, on the next parse, overflows and is refused.
  EXPECT_EQ(oru_xapi_parse_uint64("18446744073709551615", 10, &u), 1);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(oru_xapi_parse_uint64("18446744073709551616", 10, &u), 0);
  int i = 3;
  EXPECT_EQ(oru_xapi_parse_int("2147483648", 10, &i), 0);  // fits 64 bits, not int
  // The failed parse leaves i at its prior 3.
  EXPECT_EQ(i, 3);
  // The most negative int is parsed exactly.
  EXPECT_EQ(oru_xapi_parse_int("-2147483648", 10, &i), 1);
  EXPECT_EQ(i, INT32_MIN);
}

TEST(OruString, BasenameAndDirnameMatchTheShell) {
  struct {
    // Each row gives the basename and dirname the shell utilities print. Trailing slashes are
    // ignored, "/" is its own base and dir, doubled slashes inside the dir part are kept
    // ("//a//b//" gives "//a"), and the empty path gives "." for both.
    const char *path, *base, *dir;
  } cases[] = {
      {"/usr/lib/", "lib", "/usr"}, {"/usr/lib", "lib", "/usr"}, {"usr", "usr", "."}, {"/", "/", "/"},
      {"//a//b//", "b", "//a"},     {"/a", "a", "/"},            {"", ".", "."},      {"a/b", "b", "a"},
  };
  for (const auto &c : cases) {
    char *base = oru_xapi_basename(c.path);
    char *dir = oru_xapi_dirname(c.path);
    EXPECT_STREQ(base, c.base) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    // Both results are heap blocks owned by the caller.
    oru_xapi_free(base);
    oru_xapi_free(dir);
  }
}

TEST(OruString, FormatsIntoAllocatedText) {
  // A 5000-character argument checks that the whole output is kept, not cut at some fixed size.
  std::string big(5000, 'q');
  char *text = oru_xapi_aprintf("%s-%d-%08X", big.c_str(), -5, 0xBEEFu);
  ASSERT_NE(text, nullptr);
  // Traced: "-%d" of -5 gives "--5" and %08X of 0xBEEF pads to "0000BEEF", so the suffix after the
  // 5000 characters is 12 characters long.
  EXPECT_EQ(std::string(text), big + "--5-0000BEEF");
  // 5000 + 12 characters + 1 terminator = 5013.
  EXPECT_EQ(oru_xapi_block_size(text), big.size() + 13);  // with the terminator
  oru_xapi_free(text);
  // At most 3 characters are copied, then terminated.
  char *copy = oru_xapi_strndup("abcdef", 3);
  EXPECT_STREQ(copy, "abc");
  oru_xapi_free(copy);
}

// ---- timers ------------------------------------------------------------------

std::uint64_t g_fake_tick = 0;
std::uint64_t fake_tick() { return g_fake_tick; }

// Swaps the global tick source for the fake clock, starting at 1000 so a later step back of 500
// does not wrap below zero.
struct OruTimer : testing::Test {
  void SetUp() override {
    g_fake_tick = 1000;
    g_oru_tick_source = fake_tick;
  }
  // Restores the real millisecond source so tests outside the fixture see real time.
  void TearDown() override { g_oru_tick_source = oru_xapi_get_tick_ms; }
};

TEST_F(OruTimer, ExpiresExactlyAtItsDurationAndNeverWhenNegative) {
  ts_oru_timer t;
  // Set at tick 1000 for 250 ms, the timer is due at tick 1250.
  oru_xapi_set_timer(&t, 250);
  EXPECT_EQ(oru_xapi_timer_remaining(&t), 250);
  // At 1249, 249 ms have passed: not expired, 1 ms left.
  g_fake_tick += 249;
  EXPECT_EQ(oru_xapi_timer_expired(&t), 0);
  EXPECT_EQ(oru_xapi_timer_remaining(&t), 1);
  // At exactly 1250 the timer counts as expired; remaining stops at 0.
  g_fake_tick += 1;
  EXPECT_EQ(oru_xapi_timer_expired(&t), 1);
  EXPECT_EQ(oru_xapi_timer_remaining(&t), 0);
  EXPECT_EQ(oru_xapi_timer_elapsed(&t), 250u);

  ts_oru_timer never;
  // A negative duration never expires, and remaining reports -1 however far the clock moves.
  oru_xapi_set_timer(&never, -1);
  g_fake_tick += 1000000000;
  EXPECT_EQ(oru_xapi_timer_expired(&never), 0);
  EXPECT_EQ(oru_xapi_timer_remaining(&never), -1);
  // A null timer reads as not expired.
  EXPECT_EQ(oru_xapi_timer_expired(nullptr), 0);
}

TEST_F(OruTimer, AStepBackOfTheTickReadsAsNoTimePassed) {
  ts_oru_timer t;
  oru_xapi_set_timer(&t, 100);
  // The tick moves to 500, before the start; elapsed reads 0 instead of a wrapped unsigned
  // difference that would expire the timer at once.
  g_fake_tick -= 500;
  EXPECT_EQ(oru_xapi_timer_elapsed(&t), 0u);
  EXPECT_EQ(oru_xapi_timer_expired(&t), 0);
}

TEST(OruTimerClock, SleepTakesAtLeastItsTimeOnTheMonotonicClock) {
  std::uint64_t start = oru_xapi_get_tick_ms();
  // For the 40 ms lower bound below to hold, balance_sleep must take at least 10 ms besides the 30
  // ms sleep.
  EXPECT_EQ(oru_xapi_balance_sleep(), 1);
  EXPECT_EQ(oru_xapi_sleep(30), 1);
  std::uint64_t took = oru_xapi_get_tick_ms() - start;
  EXPECT_GE(took, 40u);
  // The upper bound only catches a hang, not precision.
  EXPECT_LT(took, 2000u);
}

TEST(OruTimerClock, BreakFlagCutsASleepShort) {
  // With the break flag raised before the call, the 5000 ms sleep returns 0 in under a second.
  oru_xapi_set_global_break(1);
  const std::uint64_t start = oru_xapi_get_tick_ms();
  EXPECT_EQ(oru_xapi_sleep(5000), 0);
  EXPECT_LT(oru_xapi_get_tick_ms() - start, 1000u);
  // The flag is process-wide, so it must be cleared or later sleeps and socket waits would end
  // early.
  oru_xapi_set_global_break(0);
  EXPECT_EQ(oru_xapi_get_global_break(), 0);
}

// ---- print hook ------------------------------------------------------------

TEST(OruPrint, DefaultWritesStandardOutputAndAHookTakesOver) {
  // Standard output is sent into a pipe so the default writer's bytes can be read back.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  // Flushing first keeps text buffered before the redirect out of the pipe.
  std::fflush(stdout);
  dup2(pipe_fds[1], STDOUT_FILENO);
  // Null installs the default writer; the hook active before is returned and put back at the end.
  const t_oru_print_hook before = oru_xapi_set_print_hook(nullptr);  // the default writer
  EXPECT_GT(oru_xapi_printf("oru: [MESSAGE] %d\n", 42), 0);
  static std::string *sink;
  std::string hooked;
  sink = &hooked;
  // What comes back here is the default writer installed just above, checked at the end to be
  // non-null.
  const t_oru_print_hook default_writer = oru_xapi_set_print_hook([](const char *text) -> int {
    if (text != nullptr) *sink += text;
    return 1;
  });
  // With the hook in place this text reaches only the hook, so the pipe must hold nothing but the
  // printf line.
  oru_xapi_puts("through the hook\n");
  oru_xapi_set_print_hook(before);
  // Both copies of the write end, the stdout slot and pipe_fds[1], are closed before reading.
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(pipe_fds[1]);
  char got[64] = {};
  // The 18-byte line is already in the pipe, so one read returns it.
  const ssize_t n = read(pipe_fds[0], got, sizeof got - 1);
  close(pipe_fds[0]);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "oru: [MESSAGE] 42\n");
  EXPECT_EQ(hooked, "through the hook\n");
  EXPECT_NE(default_writer, nullptr);
}

// ---- reference lock ----------------------------------------------------------

TEST(OruLock, SharedHoldersCountAndExclusiveWaitsForZero) {
  ts_oru_lock l;
  // Each take passes a tag and line that the lock records for its holder.
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_shared, "a", 1), 1);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_shared, "b", 2), 1);
  // Two shared holders give a count of 2, and an exclusive take fails while any shared holder
  // remains.
  EXPECT_EQ(oru_xapi_lock_count(&l), 2);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "c", 3), 0);
  EXPECT_EQ(oru_xapi_unlock(&l, "a", 4), 1);
  // One shared holder is still left, so the exclusive take is still refused.
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "c", 5), 0);
  EXPECT_EQ(oru_xapi_unlock(&l, "b", 6), 1);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "c", 7), 1);
  // The exclusive holder's tag and line are stored in the lock.
  EXPECT_STREQ(l.tag, "c");
  EXPECT_EQ(l.line, 7);
  // An exclusive holder keeps out shared and exclusive takers alike.
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_shared, "d", 8), 0);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "d", 9), 0);
  EXPECT_EQ(oru_xapi_unlock(&l, "c", 10), 1);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_shared, "d", 11), 1);
  EXPECT_EQ(oru_xapi_unlock(&l, "d", 12), 1);
  // Once disabled, both the immediate and the timed take fail.
  oru_xapi_disable_lock(&l);
  EXPECT_EQ(oru_xapi_try_lock(&l, def_oru_lock_shared, "e", 13), 0);
  EXPECT_EQ(oru_xapi_timed_lock(&l, def_oru_lock_shared, 30, "e", 14), 0);
}

TEST(OruLock, ExtraUnlockWarnsAndLeavesTheCountAtZero) {
  ts_oru_lock l;
  // Standard error goes into a pipe to capture the warning from the extra unlock.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  // Unlocking at count 0 returns 0, and the count does not go below zero.
  int result = oru_xapi_unlock(&l, "x", 1);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  char text[512] = {};
  ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
  ::close(pipe_fds[0]);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(oru_xapi_lock_count(&l), 0);
  ASSERT_GT(n, 0);
  // The warning is written to standard error followed by a separator marker.
  EXPECT_NE(std::strstr(text, "oru: [WARNING] unlock - invalid reference count (already unlocked ?)\n-=*=-"), nullptr)
      << text;
}

TEST(OruLock, ExclusiveHoldersNeverOverlapAndAReleaseWakesAWaiterAtOnce) {
  ts_oru_lock l;
  // inside counts threads in the guarded section; a nonzero value seen on entry means two
  // exclusive holders overlapped.
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  // A plain long changed only under the lock, so 4 × 300 = 1200 proves no increment was lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(oru_xapi_lock(&l, def_oru_lock_exclusive, "worker", __LINE__), 1);
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
        oru_xapi_unlock(&l, "worker", __LINE__);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(counter, 1200);
  EXPECT_EQ(oru_xapi_lock_count(&l), 0);

  // A waiter is woken by the release, not by its next 10 ms try.
  ASSERT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "holder", 1), 1);
  // Written only by the waiter thread and read only after the join, which orders the write before
  // the read.
  std::uint64_t got_at = 0;  // read after the join
  std::thread waiter([&] {
    // A shared timed wait with a 5 s limit records the tick at which it got the lock.
    if (oru_xapi_timed_lock(&l, def_oru_lock_shared, 5000, "waiter", 2) == 1) got_at = oru_xapi_get_tick_ms();
  });
  // 50 ms gives the waiter time to start waiting before the release.
  oru_xapi_sleep(50);
  std::uint64_t released_at = oru_xapi_get_tick_ms();
  oru_xapi_unlock(&l, "holder", 3);
  waiter.join();
  ASSERT_NE(got_at, 0u);
  EXPECT_LT(got_at - released_at, 1000u);
  // The waiter's shared hold is never released, leaving the count at 1.
  EXPECT_EQ(oru_xapi_lock_count(&l), 1);
}

// Last try count passed to the reporter, read back after the wait.
std::atomic<unsigned long> g_reported_tries{0};
// A nonzero return makes the waiting lock give up; this one returns 0 for tries 1 to 4 and 1 at
// the fifth.
int stop_after_five(ts_oru_lock *, const char *, int, unsigned long tries) {
  g_reported_tries = tries;
  return tries >= 5 ? 1 : 0;
}

TEST(OruLock, ReporterSeesOneTryPerTenMillisecondsAndCanGiveUp) {
  ts_oru_lock l;
  ASSERT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "holder", 1), 1);
  oru_xapi_set_lock_reporter(stop_after_five);
  std::uint64_t start = oru_xapi_get_tick_ms();
  // The blocking lock calls the reporter on each try, so five tries at one per 10 ms take at least
  // about 45 ms.
  int got = oru_xapi_lock(&l, def_oru_lock_shared, "blocked", 2);
  std::uint64_t took = oru_xapi_get_tick_ms() - start;
  // Cleared so later waits are not cut short by this reporter.
  oru_xapi_set_lock_reporter(nullptr);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(g_reported_tries.load(), 5u);
  EXPECT_GE(took, 45u);
  EXPECT_LT(took, 2000u);
  EXPECT_EQ(oru_xapi_lock_count(&l), 1);  // the failed wait took nothing

  // The timed form gives up on its own clock.
  start = oru_xapi_get_tick_ms();
  // A 60 ms timed wait fails on its own deadline after at least 55 ms.
  EXPECT_EQ(oru_xapi_timed_lock(&l, def_oru_lock_shared, 60, "blocked", 3), 0);
  took = oru_xapi_get_tick_ms() - start;
  EXPECT_GE(took, 55u);
  EXPECT_LT(took, 2000u);
}

TEST(OruLock, DefaultReporterSpeaksOnlyFromTwoMinutesOnEveryHundredthTry) {
  ts_oru_lock l;
  // The holder's tag and line appear in the message as "holder_fn:77".
  ASSERT_EQ(oru_xapi_try_lock(&l, def_oru_lock_exclusive, "holder_fn", 77), 1);
  struct {
    unsigned long tries;
    bool prints;
  } cases[] = {{100, false}, {12000, false}, {12001, false}, {12100, true}, {12150, false}, {30000, true}};
  for (const auto &c : cases) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The default reporter returns 0 in every row, so it never ends a wait itself.
    EXPECT_EQ(oru_xapi_default_lock_reporter(&l, "waiter_fn", 12, c.tries), 0);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    char text[1024] = {};
    ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
    ::close(pipe_fds[0]);
    // Output appears only for multiples of 100 above 12000: 12100 and 30000 print; 100, 12000,
    // 12001 and 12150 do not.
    EXPECT_EQ(n > 0, c.prints) << c.tries;
    if (c.prints) {
      // Seconds are tries / 100, so 12100 gives 121 and 30000 gives 300; ref=1 is the exclusive
      // holder's count.
      std::string expected = "oru: [WARNING] dead lock \"waiter_fn:12\" LOCKED(holder_fn:77), ref=1, " +
                             std::to_string(c.tries / 100) + "+ sec\n";
      EXPECT_NE(std::strstr(text, expected.c_str()), nullptr) << text;
      // The message starts with a newline and separator markers.
      EXPECT_EQ(std::strncmp(text, "\n-=*=- -=*=-", 12), 0);
    }
  }
  oru_xapi_unlock(&l, "holder_fn", 78);
}

TEST(OruLock, GlobalLockIsExclusive) {
  // The macro takes oru_xapi_glock exclusively, so a shared try on it fails while it is held.
  ASSERT_EQ(ORU_XAPI_GLOCK(), 1);
  EXPECT_EQ(oru_xapi_try_lock(&oru_xapi_glock, def_oru_lock_shared, "other", 1), 0);
  EXPECT_EQ(ORU_XAPI_GUNLOCK(), 1);
  EXPECT_EQ(oru_xapi_lock_count(&oru_xapi_glock), 0);
}

// ---- /proc/net ---------------------------------------------------------------

constexpr const char *k_net_dev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:  123456     789    0    0    0     0          0         0   123456     789    0    0    0     0       0 "
    "         0\n"
    "  eth0: 18446744073709551615 42 1 2 0 0 0 7 5000000000 43 3 4 0 0 0 0\n"
    "  bad0: 1 2 3\n"
    "  bad1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x16\n"
    "veth-a:0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// Each row holds 32 hex digits of address, then index, prefix length, scope and flags in hex, then
// the name. The first four rows are valid; the other five each break one rule, the last by an
// extra field after the name.
constexpr const char *k_if_inet6 =
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
    "20010db8000000000000000000000001 02 40 00 280     eth0\n"
    "0000000000000000000000000a000001 03 60 80 80     sit0\n"
    "fe80000000000000021122fffe33445 02 40 20 80     eth1\n"    // 31 digits
    "fe80000000000000021122fffe33445g 02 40 20 80     eth1\n"   // not hex
    "fe80000000000000021122fffe334455 02 99 20 80     eth1\n"   // prefix 0x99 > 128
    "fe80000000000000021122fffe334455 02 40 20 80\n"            // no name
    "fe80000000000000021122fffe334455 02 40 20 80 eth1 extra\n";

// The device text has two header lines, then "lo" and "eth0" with all 16 counters. "bad0" has too
// few fields and "bad1" a non-number, so both are dropped, and "veth-a" has no blank after its
// colon, leaving three devices.
TEST(OruProcNet, DeviceListTakesWellFormedLinesWithSixtyFourBitCounters) {
  std::vector<ts_oru_proc_net_device> list;
  // The return is the number of entries appended.
  EXPECT_EQ(oru_xapi_parse_proc_net_dev(k_net_dev, list), 3u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_EQ(list[0].rx_bytes, 123456u);
  EXPECT_EQ(list[0].tx_packets, 789u);
  EXPECT_EQ(list[1].name, "eth0");
  // The full unsigned 64-bit range is kept, and 5000000000 transmitted bytes need more than 32
  // bits.
  EXPECT_EQ(list[1].rx_bytes, UINT64_MAX);
  EXPECT_EQ(list[1].rx_errors, 1u);
  EXPECT_EQ(list[1].rx_dropped, 2u);
  EXPECT_EQ(list[1].tx_bytes, 5000000000u);
  EXPECT_EQ(list[1].tx_errors, 3u);
  EXPECT_EQ(list[1].tx_dropped, 4u);
  EXPECT_EQ(list[2].name, "veth-a");  // no blank after the colon
}

TEST(OruProcNet, Inet6ListChecksEveryFieldAndNamesTheScopes) {
  std::vector<ts_oru_proc_inet6> list;
  EXPECT_EQ(oru_xapi_parse_if_inet6(k_if_inet6, list), 4u);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&list[0].address));
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(list[0].scope), "Host");
  EXPECT_EQ(list[1].index, 2u);
  // Prefix "40" is hex, so 64 bits.
  EXPECT_EQ(list[1].prefix_length, 64u);
  // Address bytes are kept in network order, so the last byte of eth0's address is 0x55.
  EXPECT_EQ(list[1].address.s6_addr[15], 0x55);
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(list[1].scope), "Link");
  // Scope 0x10 is "Host", 0x20 "Link", 0x00 "Global", 0x80 "Compat" and 0x40 "Site"; other values
  // are "Unknown".
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(list[2].scope), "Global");
  // Flags "280" are read as hex.
  EXPECT_EQ(list[2].flags, 0x280u);
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(list[3].scope), "Compat");
  EXPECT_EQ(list[3].name, "sit0");
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(0x40), "Site");
  EXPECT_STREQ(oru_xapi_ipv6_scope_text(0x30), "Unknown");
}

TEST(OruProcNet, ReadersTakeARootAndGiveTheSameListsInAnyPieceOfText) {
  // mkdtemp replaces the XXXXXX in place, so root then names the created directory.
  std::string root = testing::TempDir() + "oru_proc_XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  ASSERT_EQ(::mkdir((root + "/proc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/proc/net").c_str(), 0700), 0);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(root + "/proc/net/dev") << k_net_dev;
  std::ofstream(root + "/proc/net/if_inet6") << k_if_inet6;
  std::vector<ts_oru_proc_net_device> devices;
  std::vector<ts_oru_proc_inet6> addresses;
  // The readers accept the root with or without a trailing slash.
  EXPECT_TRUE(oru_xapi_read_proc_net_dev((root + "/").c_str(), devices));
  EXPECT_TRUE(oru_xapi_read_if_inet6(root.c_str(), addresses));
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_EQ(addresses.size(), 4u);
  // A text cut short mid-line loses only that line.
  std::string text = k_net_dev;
  std::vector<ts_oru_proc_net_device> partial;
  // The cut falls 20 characters into the eth0 line, before its counters, so only "lo" is kept.
  oru_xapi_parse_proc_net_dev(std::string_view(text).substr(0, text.find("  eth0") + 20), partial);
  EXPECT_EQ(partial.size(), 1u);
  std::remove((root + "/proc/net/dev").c_str());
  // With the file gone the reader returns false and empties the list the earlier call filled.
  EXPECT_FALSE(oru_xapi_read_proc_net_dev(root.c_str(), devices));
  EXPECT_TRUE(devices.empty());
  std::remove((root + "/proc/net/if_inet6").c_str());
  ::rmdir((root + "/proc/net").c_str());
  ::rmdir((root + "/proc").c_str());
  ::rmdir(root.c_str());
  // The machine's own list has at least the loopback.
  EXPECT_TRUE(oru_xapi_read_proc_net_dev("/", devices));
  bool loopback = false;
  for (const auto &d : devices) loopback = loopback || d.name == "lo";
  EXPECT_TRUE(loopback);
}

TEST(OruProcNet, InterfaceListJoinsTheFilesWithWhatTheKernelKnows) {
  std::string root = testing::TempDir() + "oru_ifl_XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  ASSERT_EQ(::mkdir((root + "/proc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/proc/net").c_str(), 0700), 0);
  // "lo" exists in every namespace; "fixture0" nowhere.
  std::ofstream(root + "/proc/net/dev") << "Inter-|\n face |\n    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                                           "fixture0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  // fixture0's row gives index 0x63, a 64-bit prefix and link scope.
  std::ofstream(root + "/proc/net/if_inet6") << "00000000000000000000000000000001 01 80 10 80 lo\n"
                                                "fe800000000000000000000000000007 63 40 20 80 fixture0\n";
  std::vector<ts_oru_interface> list;
  // Device names are joined with addresses from if_inet6 and with flags and index the kernel
  // reports by name; for "lo" the kernel's IPv4 address comes first.
  ASSERT_TRUE(oru_xapi_proc_interface_list(root.c_str(), list));
  std::vector<std::string> seen;
  for (const auto &i : list) {
    seen.push_back(i.name + "/" + oru_xapi_address_text(reinterpret_cast<const sockaddr *>(&i.address)));
    if (i.name == "lo") {
      // rfind from position 0 returning 0 means the flag names start with "UP ".
      EXPECT_EQ(oru_xapi_interface_flag_names(i.flags).rfind("UP ", 0), 0u);
      EXPECT_NE(oru_xapi_interface_flag_names(i.flags).find("LOOPBACK "), std::string::npos);
      EXPECT_EQ(i.index, if_nametoindex("lo"));
    } else {
      EXPECT_EQ(i.flags, 0u);  // the kernel does not know it
      // For a name the kernel does not know, the index comes from the file's hex "63" and the
      // link-local address carries it as its scope id.
      EXPECT_EQ(i.index, 0x63u);
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(&i.address)->sin6_scope_id, 0x63u);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lo/127.0.0.1", "lo/::1", "fixture0/fe80::7"}));
  std::remove((root + "/proc/net/dev").c_str());
  std::remove((root + "/proc/net/if_inet6").c_str());
  // With both files removed the list cannot be built and false is returned.
  EXPECT_FALSE(oru_xapi_proc_interface_list(root.c_str(), list));
  ::rmdir((root + "/proc/net").c_str());
  ::rmdir((root + "/proc").c_str());
  ::rmdir(root.c_str());
}

}  // namespace

// Vector fills across many partial sends: a small socket buffer splits the
// pieces at arbitrary points on both sides, and every byte arrives in order.
TEST(OruSocket, VectorFillsSurvivePartialTransfers) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Shrinking both buffers forces many partial sends and reads of the 300012 bytes.
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<unsigned char> a(7), b(300001), c(4), empty;
  // The pattern varies with position so a misplaced byte shows up in the comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  a.assign({1, 2, 3, 4, 5, 6, 7});
  c.assign({9, 8, 7, 6});
  const std::size_t total = a.size() + b.size() + c.size();
  // One spare zero byte past the total; only the first total bytes are compared.
  std::vector<unsigned char> got(total + 1, 0);
  std::size_t received = 0;
  std::thread reader([&] {
    // Pieces cut elsewhere than the sender's, with an empty one between.
    iovec pieces[4] = {{got.data(), 1000}, {empty.data(), 0}, {got.data() + 1000, 77}, {got.data() + 1077, total - 1077}};
    // 1000 + 0 + 77 + (total − 1077) covers exactly total bytes within a 5000 ms limit.
    received = oru_xapi_socket_recvv_fill(pair[1], pieces, 4, 5000);
  });
  iovec pieces[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  // 7 + 300001 + 4 = 300012 bytes must be reported sent.
  EXPECT_EQ(oru_xapi_socket_sendv_fill(pair[0], pieces, 3, 5000), total);
  reader.join();
  ASSERT_EQ(received, total);
  std::vector<unsigned char> want(a);
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  // A peer that closes early: the count says how far it got.
  close(pair[0]);
  unsigned char one[8];
  iovec rest[1] = {{one, sizeof one}};
  // With the sender closed and nothing left, the receive reports 0 bytes.
  EXPECT_EQ(oru_xapi_socket_recvv_fill(pair[1], rest, 1, 1000), 0U);
  close(pair[1]);
}

// A connect begun without blocking: finished, refused, or given up at once
// when a stop was asked for or the break is up.
TEST(OruSocket, ConnectWaitEndsOnSuccessRefusalStopOrBreak) {
  // The listener binds loopback with port 0, so the system picks a free port, read back with
  // getsockname.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  // A port nobody listens on: one taken and released.
  sockaddr_in closed = address;
  {
    // A second socket bound to port 0 and closed at once gives a port with no listener for the
    // refused row.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = address;
    any.sin_port = 0;
    socklen_t size = sizeof any;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&any), size), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&closed), &size), 0);
    close(probe);
  }
  // Passed to the wait by pointer; a nonzero value asks it to give up.
  std::atomic<int> stop{0};
  struct row {
    const char *name;
    const sockaddr_in *to;
    int stop, brk, want;
  } rows[] = {
      {"listening", &address, 0, 0, 1},
      {"refused", &closed, 0, 0, 0},
      {"stop asked", &address, 1, 0, 0},
      {"break up", &address, 0, 1, 0},
  };
  // Only the listening row expects 1; refusal, a stop request or the break flag all give 0.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int begun = connect(fd, reinterpret_cast<const sockaddr *>(r.to), sizeof *r.to);
    // A non-blocking connect on loopback may finish, be in progress or be refused at once.
    ASSERT_TRUE(begun == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    stop = r.stop;
    oru_xapi_set_global_break(r.brk);
    const std::int64_t t0 = oru_xapi_monotonic_ms();
    // The limit is 3000 ms, yet each row must end within 1 s, so no case waits out its limit.
    EXPECT_EQ(oru_xapi_socket_wait_connected(fd, 3000, &stop), r.want);
    EXPECT_LT(oru_xapi_monotonic_ms() - t0, 1000);
    // Cleared so the break does not leak into the next row or test.
    oru_xapi_set_global_break(0);
    close(fd);
  }
  close(listener);
}

// Joins only where a listed local address sits, and lists what it tried.
TEST(OruSocket, GroupJoinKeepsToTheLocalAddressesAndListsItsTries) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage group{}, nowhere{}, loopback{}, source{}, source6{};
  socklen_t length = 0;
  // A numeric host, port and family are resolved into a sockaddr_storage.
  ASSERT_TRUE(oru_xapi_resolve_datagram("239.1.2.3", 5000, AF_INET, &group, &length));
  ASSERT_TRUE(oru_xapi_resolve_datagram("192.0.2.1", 0, AF_INET, &nowhere, &length));
  ASSERT_TRUE(oru_xapi_resolve_datagram("127.0.0.1", 0, AF_INET, &loopback, &length));
  ASSERT_TRUE(oru_xapi_resolve_datagram("127.0.0.9", 0, AF_INET, &source, &length));
  ASSERT_TRUE(oru_xapi_resolve_datagram("::1", 0, AF_INET6, &source6, &length));
  const auto *g = reinterpret_cast<const sockaddr *>(&group);

  std::vector<ts_oru_multicast_join> tried;
  // The only listed interface address is one no local interface has, so no join is tried and
  // nothing is listed.
  const std::vector<sockaddr_storage> no_interface{nowhere};
  EXPECT_EQ(oru_xapi_socket_join_group(fd, g, {}, &no_interface, false, &tried), 0);
  EXPECT_TRUE(tried.empty());

  // The source of the other family is left out.
  const std::vector<sockaddr_storage> only_loopback{loopback};
  oru_xapi_socket_join_group(fd, g, {source, source6}, &only_loopback, false, &tried);
  // One entry per interface address tried, carrying its text and the sources used with it.
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0].interface_address, "127.0.0.1");
  EXPECT_EQ(tried[0].sources, std::vector<std::string>{"127.0.0.9"});

  // A null group gives 0, and null interface and tried pointers are accepted.
  EXPECT_EQ(oru_xapi_socket_join_group(fd, nullptr, {}, nullptr, false, nullptr), 0);
  close(fd);
}
