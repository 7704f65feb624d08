// Time stamps, timers and sleeps of the portable layer.  Intervals run on
// the monotonic clock, so setting the wall clock (as ravo does) never
// stretches or cuts a timer short.
#pragma once
#include <cstdint>

// Milliseconds of the monotonic clock.
std::uint64_t oru_xapi_get_tick_ms();
// The same, signed, for deadline arithmetic.
std::int64_t oru_xapi_monotonic_ms();
// Milliseconds of the wall clock since the epoch, for display and time packets.
std::uint64_t oru_xapi_get_time_stamp_ms();

// The tick source timers read; tests install their own to step time.
using t_oru_tick_source = std::uint64_t (*)();
extern t_oru_tick_source g_oru_tick_source;

struct ts_oru_timer {
  std::uint64_t start = 0;
  std::int64_t duration = -1;  // negative: never expires
};

// Starts (or restarts) the timer to run ms milliseconds from now.
void oru_xapi_set_timer(ts_oru_timer *timer, std::int64_t ms);
// 1 when the duration has passed, 0 before (and for a timer that never
// expires or a null one).
int oru_xapi_timer_expired(const ts_oru_timer *timer);
std::uint64_t oru_xapi_timer_elapsed(const ts_oru_timer *timer);
// Milliseconds left; 0 once expired, -1 for a timer that never expires.
std::int64_t oru_xapi_timer_remaining(const ts_oru_timer *timer);

// The process-wide break flag that Ctrl-C, SIGTERM and the "q" key raise and
// every long-running loop polls.  It lives here, at the bottom, so that
// every layer can watch it; the device library's names forward to these.
void oru_xapi_set_global_break(int value);
int oru_xapi_get_global_break();

// Longest a wait anywhere sleeps before it looks at the break flag.
inline constexpr int def_oru_break_slice_ms = 100;

// Sleeps ms milliseconds in slices that watch the break flag: 1 when the
// whole time passed, 0 when the break cut it short.
int oru_xapi_sleep(std::int64_t ms);
// Gives the processor to another thread once.  Not a way to wait: waits go
// through oru_xapi_sleep, a condition or poll.
void oru_xapi_yield();
// The short pause a polling service takes between passes so it never holds
// the processor: 10 ms.
inline constexpr int def_oru_balance_sleep_ms = 10;
int oru_xapi_balance_sleep();
