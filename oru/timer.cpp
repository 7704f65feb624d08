#include "oru/timer.h"

#include <sched.h>

#include "source/break.h"

std::uint64_t oru_xapi_get_tick_ms() { return static_cast<std::uint64_t>(corvex_monotonic_ms()); }
std::uint64_t oru_xapi_get_time_stamp_ms() { return static_cast<std::uint64_t>(corvex_time_stamp_ms()); }

t_oru_tick_source g_oru_tick_source = oru_xapi_get_tick_ms;

namespace {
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
  if (timer == nullptr || timer->duration < 0) return 0;
  return oru_xapi_timer_elapsed(timer) >= static_cast<std::uint64_t>(timer->duration) ? 1 : 0;
}

std::int64_t oru_xapi_timer_remaining(const ts_oru_timer *timer) {
  if (timer == nullptr || timer->duration < 0) return -1;
  std::uint64_t elapsed = oru_xapi_timer_elapsed(timer);
  std::uint64_t duration = static_cast<std::uint64_t>(timer->duration);
  return elapsed >= duration ? 0 : static_cast<std::int64_t>(duration - elapsed);
}

int oru_xapi_sleep(std::int64_t ms) { return corvex_sleep_ms(ms); }

// Gives the processor away for a real moment (1 ms), so a caller that loops
// on it waits instead of spinning a core.
void oru_xapi_yield() { oru_xapi_sleep(1); }

int oru_xapi_balance_sleep() { return oru_xapi_sleep(def_oru_balance_sleep_ms); }
