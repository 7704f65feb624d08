#include "source/break.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<int> g_break{0};
}

void corvex_set_global_break(int value) { g_break.store(value, std::memory_order_relaxed); }
int corvex_get_global_break() { return g_break.load(std::memory_order_relaxed); }

std::int64_t corvex_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t corvex_time_stamp_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int corvex_sleep_ms(std::int64_t ms) {
  const std::int64_t deadline = corvex_monotonic_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    if (corvex_get_global_break() != 0) return 0;
    const std::int64_t left = deadline - corvex_monotonic_ms();
    if (left <= 0) return 1;
    const std::int64_t slice = left < def_corvex_break_slice_ms ? left : def_corvex_break_slice_ms;
    timespec ts{static_cast<time_t>(slice / 1000), static_cast<long>((slice % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      if (corvex_get_global_break() != 0) return 0;
    }
  }
}
