/*
 * Implements a counted lock held either by any number of shared holders or by one exclusive
 * holder. Its count, exclusive flag and holder tag and line are kept under the lock's own guard
 * mutex. Blocking and timed acquisition both go through wait_for, which retries take and otherwise
 * sleeps on the released condition until a release or the next 10 ms slice end. It calls the
 * installed reporter once per elapsed slice, with the guard dropped. Unlock decrements the count
 * and wakes all waiters, and disable_lock sets a sentinel count that take refuses.
 */
#include "oru/lock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "oru/print.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds def_try_interval{10};

std::atomic<t_oru_lock_reporter> g_reporter{oru_xapi_default_lock_reporter};

constexpr const char *def_frame = "-=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=-";

void warn(const std::string &body) {
  std::string text = oru_xapi_format("\n%s\noru: [WARNING] %s\n%s\n", def_frame, body.c_str(), def_frame);
  oru_xapi_write_all(STDERR_FILENO, text.data(), text.size());
}

// With guard held.
bool take(ts_oru_lock *l, int flags, const char *tag, int line) {
  // Refuses while an exclusive holder is in or the lock is disabled, and an exclusive request also
  // needs a count of 0.
  if (l->exclusive != 0 || l->count == def_oru_lock_disabled) return false;
  bool exclusive = (flags & def_oru_lock_exclusive) != 0;
  if (exclusive && l->count != 0) return false;
  l->exclusive = exclusive ? 1 : 0;
  ++l->count;
  l->tag = tag != nullptr ? tag : "";
  l->line = line;
  return true;
}

int wait_for(ts_oru_lock *l, int flags, const char *tag, int line, bool timed, std::int64_t timeout_ms) {
  if (l == nullptr) return 0;
  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  unsigned long tries = 0;
  std::unique_lock<std::mutex> held(l->guard);
  for (;;) {
    if (take(l, flags, tag, line)) return 1;
    auto now = clock_type::now();
    if (timed && now >= deadline) return 0;
    // Slice ends fall at start + 10 ms × (tries + 1), so the n-th report comes once n × 10 ms have
    // passed, however often the condition wakes early.
    const clock_type::time_point slice_end = start + def_try_interval * static_cast<std::int64_t>(tries + 1);
    if (now >= slice_end) {
      ++tries;
      t_oru_lock_reporter reporter = g_reporter.load();
      // The guard is dropped around the call because the default reporter locks the same guard,
      // and std::mutex is not recursive.
      held.unlock();
      int stop = reporter != nullptr ? reporter(l, tag, line, tries) : 0;
      held.lock();
      // A reporter returning 1 gives up the wait, and the caller gets 0.
      if (stop == 1) return 0;
      continue;
    }
    // A release notifies; the slice end only paces the reports.
    l->released.wait_until(held, timed && deadline < slice_end ? deadline : slice_end);
  }
}

}  // namespace

ts_oru_lock oru_xapi_glock;

int oru_xapi_default_lock_reporter(ts_oru_lock *l, const char *tag, int line, unsigned long tries) {
  // The first warning comes at try 12100, about 121 s in with 10 ms slices, then one every 100
  // tries, about once a second, showing tries / 100 seconds.
  if (l == nullptr || tries < 12001 || tries % 100 != 0) return 0;
  const char *holder;
  int holder_line;
  long count;
  {
    std::lock_guard<std::mutex> held(l->guard);
    holder = l->tag;
    holder_line = l->line;
    count = l->count;
  }
  warn(oru_xapi_format("dead lock \"%s:%d\" LOCKED(%s:%d), ref=%lu, %d+ sec", tag != nullptr ? tag : "", line, holder,
                    holder_line, static_cast<unsigned long>(count), static_cast<int>(tries / 100)));
  return 0;
}

void oru_xapi_set_lock_reporter(t_oru_lock_reporter reporter) {
  // Passing null puts the default reporter back, so the stored reporter is never null.
  g_reporter.store(reporter != nullptr ? reporter : oru_xapi_default_lock_reporter);
}

int oru_xapi_try_lock(ts_oru_lock *l, int flags, const char *tag, int line) {
  if (l == nullptr) return 0;
  // Does not wait even for the guard, so contention on the guard alone also gives 0.
  std::unique_lock<std::mutex> held(l->guard, std::try_to_lock);
  if (!held.owns_lock()) return 0;
  return take(l, flags, tag, line) ? 1 : 0;
}

int oru_xapi_lock(ts_oru_lock *l, int flags, const char *tag, int line) {
  return wait_for(l, flags, tag, line, false, 0);
}

int oru_xapi_timed_lock(ts_oru_lock *l, int flags, std::int64_t timeout_ms, const char *tag, int line) {
  return wait_for(l, flags, tag, line, true, timeout_ms);
}

int oru_xapi_unlock(ts_oru_lock *l, const char *, int) {
  if (l == nullptr) return 0;
  {
    std::lock_guard<std::mutex> held(l->guard);
    if (l->count <= 0) {
      warn("unlock - invalid reference count (already unlocked ?)");
      return 0;
    }
    --l->count;
    l->exclusive = 0;
  }
  // Notified after the guard is released, so woken waiters can take it at once.
  l->released.notify_all();
  return 1;
}

void oru_xapi_disable_lock(ts_oru_lock *l) {
  if (l == nullptr) return;
  std::lock_guard<std::mutex> held(l->guard);
  l->count = def_oru_lock_disabled;
  l->exclusive = 0;
}

long oru_xapi_lock_count(ts_oru_lock *l) {
  if (l == nullptr) return 0;
  std::lock_guard<std::mutex> held(l->guard);
  return l->count;
}
