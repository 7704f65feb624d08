/*
 * Holds the process-wide break flag and builds timers and sleeps on the monotonic clock. Timers
 * read ticks through the replaceable g_oru_tick_source and fall back to the monotonic clock when
 * it is null. oru_xapi_sleep reads the monotonic clock directly and polls the break flag between
 * slices of at most def_oru_break_slice_ms. A timer's elapsed and remaining times mean something
 * only after oru_xapi_set_timer; a default-built timer never expires.
 */
#include "oru/timer.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
// Only the flag's own value is exchanged, so relaxed loads and stores are used.
std::atomic<int> g_break{0};

std::int64_t clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Folds seconds and nanoseconds to milliseconds and truncates the sub-millisecond part: 5 s and
  // 999999 ns give 5000 ms.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

std::int64_t oru_xapi_monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }
std::uint64_t oru_xapi_get_tick_ms() { return static_cast<std::uint64_t>(clock_ms(CLOCK_MONOTONIC)); }
std::uint64_t oru_xapi_get_time_stamp_ms() { return static_cast<std::uint64_t>(clock_ms(CLOCK_REALTIME)); }

void oru_xapi_set_global_break(int value) { g_break.store(value, std::memory_order_relaxed); }
int oru_xapi_get_global_break() { return g_break.load(std::memory_order_relaxed); }

t_oru_tick_source g_oru_tick_source = oru_xapi_get_tick_ms;

namespace {
// A null tick source falls back to the monotonic clock.
std::uint64_t now() { return g_oru_tick_source != nullptr ? g_oru_tick_source() : oru_xapi_get_tick_ms(); }
}  // namespace

void oru_xapi_set_timer(ts_oru_timer *timer, std::int64_t ms) {
  if (timer == nullptr) return;
  timer->start = now();
  timer->duration = ms;
}

std::uint64_t oru_xapi_timer_elapsed(const ts_oru_timer *timer) {
  if (timer == nullptr) return 0;
  std::uint64_t t = now();
  // A tick source stepped backwards reads as no time passed.
  return t > timer->start ? t - timer->start : 0;
}

int oru_xapi_timer_expired(const ts_oru_timer *timer) {
  // A negative duration marks a timer that never expires.
  if (timer == nullptr || timer->duration < 0) return 0;
  return oru_xapi_timer_elapsed(timer) >= static_cast<std::uint64_t>(timer->duration) ? 1 : 0;
}

std::int64_t oru_xapi_timer_remaining(const ts_oru_timer *timer) {
  if (timer == nullptr || timer->duration < 0) return -1;
  std::uint64_t elapsed = oru_xapi_timer_elapsed(timer);
  std::uint64_t duration = static_cast<std::uint64_t>(timer->duration);
  // Example: duration 500 and elapsed 120 give 380; elapsed 600 gives 0, never a negative value.
  return elapsed >= duration ? 0 : static_cast<std::int64_t>(duration - elapsed);
}

int oru_xapi_sleep(std::int64_t ms) {
  // The deadline is fixed once, so early or interrupted slices do not lengthen the total. ms <= 0
  // sleeps no time but still returns 0 when the break is already set.
  const std::int64_t deadline = oru_xapi_monotonic_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    if (oru_xapi_get_global_break() != 0) return 0;
    const std::int64_t left = deadline - oru_xapi_monotonic_ms();
    if (left <= 0) return 1;
    // Example: with 250 ms left, the loop sleeps 100, 100 and then 50, checking the break before
    // each slice.
    const std::int64_t slice = left < def_oru_break_slice_ms ? left : def_oru_break_slice_ms;
    timespec ts{static_cast<time_t>(slice / 1000), static_cast<long>((slice % 1000) * 1000000)};
    // nanosleep writes the unslept rest back into ts, so after a signal the same slice resumes
    // once the break has been checked.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      if (oru_xapi_get_global_break() != 0) return 0;
    }
  }
}

// Gives the processor away for a real moment (1 ms), so a caller that loops
// on it waits instead of spinning a core.
void oru_xapi_yield() { oru_xapi_sleep(1); }

int oru_xapi_balance_sleep() { return oru_xapi_sleep(def_oru_balance_sleep_ms); }
