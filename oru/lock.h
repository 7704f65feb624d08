// The reference lock: any number of shared holders, or one exclusive holder,
// with the tag and line of the latest taker kept for dead-lock reports.
// A blocking lock that waits too long reports through a reporter, which an
// application may replace; returning 1 from it gives the wait up.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Flags of a lock request.
inline constexpr int def_oru_lock_shared = 0;
inline constexpr int def_oru_lock_exclusive = 2;

// The count of a lock that no longer takes holders.
inline constexpr long def_oru_lock_disabled = -1;

struct ts_oru_lock {
  std::mutex guard;  // held only for the few instructions of a take or release
  std::condition_variable released;
  int exclusive = 0;
  long count = 0;
  const char *tag = "";
  int line = 0;
};

using t_oru_lock_reporter = int (*)(ts_oru_lock *lock, const char *tag, int line, unsigned long tries);

// The default reporter: from the 12001st try (two minutes) on, every 100th
// try, a framed "dead lock" warning on standard error.
int oru_xapi_default_lock_reporter(ts_oru_lock *lock, const char *tag, int line, unsigned long tries);
// Null puts the default back.
void oru_xapi_set_lock_reporter(t_oru_lock_reporter reporter);

// 1 taken, 0 not: held exclusively, disabled, or (exclusive request) held at all.
int oru_xapi_try_lock(ts_oru_lock *lock, int flags, const char *tag, int line);
// Waits until taken (1), or until the reporter gives up (0).  One try per
// 10 ms; a release wakes the waiters at once.
int oru_xapi_lock(ts_oru_lock *lock, int flags, const char *tag, int line);
// As oru_xapi_lock, giving up with 0 after timeout_ms.
int oru_xapi_timed_lock(ts_oru_lock *lock, int flags, std::int64_t timeout_ms, const char *tag, int line);
// Releases one hold; 0 (with a warning) when the lock was not held.
int oru_xapi_unlock(ts_oru_lock *lock, const char *tag, int line);
// Lets no one take the lock again (waiters give up at their time-out or
// through the reporter).
void oru_xapi_disable_lock(ts_oru_lock *lock);
long oru_xapi_lock_count(ts_oru_lock *lock);

// The process-wide lock guarding the library's shared state.
extern ts_oru_lock oru_xapi_glock;
#define ORU_XAPI_GLOCK() oru_xapi_lock(&oru_xapi_glock, def_oru_lock_exclusive, __func__, __LINE__)
#define ORU_XAPI_GUNLOCK() oru_xapi_unlock(&oru_xapi_glock, __func__, __LINE__)
