/*
 * Runs each service function on its own std::thread and coordinates through the record's mutex and
 * condition variable. Open creates the record and starts the thread under the lock, then waits in
 * slices until the function acknowledges, fails or returns; if it did not start, the record is
 * closed again. The worker records its id, sets its OS name, runs the function, then marks the
 * record returned and wakes the waiters. Close sets the stop flag, calls the close-notify handler
 * (again on each slice while it returns -1), waits for the return, joins and deletes. Long waits
 * print a banner paced by slow_wait.
 */
#include "source/thread.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <system_error>

#include "source.zqapi/exception.h"
#include "source/break.h"
#include "source/puts.h"

// Atomics, so they can be changed while a wait runs. Each slow_wait reads "after" once at
// construction and "every" at each complaint.
std::atomic<t_zqapi_int> g_corvex_service_banner_after_ms{60000};
std::atomic<t_zqapi_int> g_corvex_service_banner_every_ms{4000};

namespace {

constexpr t_zqapi_size kOsNameBytes = 15;  // the kernel's limit, without the NUL

// waited_ms is printed as seconds with milliseconds: 61234 prints "61.234 sec".
void banner(const char *what, const ts_corvex_service *service, std::int64_t waited_ms) {
  corvex_error_printf(
      "\n-=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=-\n"
      "corvex_kel: [WARNING] %s (name=\"%s\", %lu.%03lu sec)\n"
      "-=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=-\n",
      what, service->name.c_str(), static_cast<unsigned long>(waited_ms / 1000),
      static_cast<unsigned long>(waited_ms % 1000));
}

// Says when a long wait is worth a complaint: first after the "after" time,
// then every "every" milliseconds.
class slow_wait {
 public:
  explicit slow_wait(const char *what) : what_(what), start_(corvex_monotonic_ms()) {
    next_ = start_ + g_corvex_service_banner_after_ms.load(std::memory_order_relaxed);
  }
  // Milliseconds until the next complaint is due (at least 0).
  std::int64_t until_due() const {
    // Negative once the complaint is overdue, which is clamped to 0.
    const std::int64_t left = next_ - corvex_monotonic_ms();
    return left > 0 ? left : 0;
  }
  void complain_if_due(const ts_corvex_service *service) {
    const std::int64_t now = corvex_monotonic_ms();
    if (now < next_) return;
    banner(what_, service, now - start_);
    const std::int64_t every = g_corvex_service_banner_every_ms.load(std::memory_order_relaxed);
    // A zero or negative interval becomes 1 ms, so next_ still moves past now.
    next_ = now + (every > 0 ? every : 1);
  }

 private:
  const char *what_;
  std::int64_t start_;
  std::int64_t next_;
};

// Wakes no later than the next complaint and no later than the break slice. The floor of 1 ms
// keeps an overdue complaint from turning into a zero-length wait.
std::chrono::milliseconds slice(const slow_wait &wait) {
  std::int64_t ms = wait.until_due();
  if (ms > def_corvex_break_slice_ms) ms = def_corvex_break_slice_ms;
  if (ms < 1) ms = 1;
  return std::chrono::milliseconds(ms);
}

void run(ts_corvex_service *service) {
  {
    // The opener holds the lock until service->thread is assigned.
    std::lock_guard<std::mutex> hold(service->lock);
    // Because the opener holds the lock while constructing the std::thread, this blocks until
    // service->thread is assigned.
    service->self = std::this_thread::get_id();
  }
  // Cut so the name fits the kernel limit instead of the naming call failing.
  const std::string os_name = service->name.substr(0, kOsNameBytes);
  pthread_setname_np(pthread_self(), os_name.c_str());
  // Runs without the lock, so the function can call ack, error and break, which take it.
  service->function(service, service->argument);
  std::lock_guard<std::mutex> hold(service->lock);
  // A failed status is kept. Anything else, including a never-acknowledged return, becomes
  // finished.
  if (service->status != def_corvex_service_failed) service->status = def_corvex_service_finished;
  service->returned = true;
  // Wakes whichever of open or stop_and_free is waiting on `returned`.
  service->changed.notify_all();
}

// Calls the close-notify handler when one is pending; forgets it unless it
// asked for another try.
void notify_close(ts_corvex_service *service) {
  t_corvex_service_close_notify handler = nullptr;
  void *context = nullptr;
  {
    std::lock_guard<std::mutex> hold(service->lock);
    // Copied under the lock and called without it, so the handler can take the non-recursive lock
    // (for example to set a new handler) without deadlocking.
    handler = service->close_notify;
    context = service->close_notify_context;
  }
  if (handler == nullptr) return;
  if (handler(service, context) == -1) return;
  std::lock_guard<std::mutex> hold(service->lock);
  // Cleared only if it was not replaced during the call, so a handler set meanwhile survives.
  if (service->close_notify == handler) service->close_notify = nullptr;
}

// Waits until the function has returned, joins the thread, frees the record.
void stop_and_free(ts_corvex_service *service) {
  // Stop is set before the handler runs, so a service it wakes already sees the request.
  service->stop.store(1, std::memory_order_release);
  notify_close(service);
  slow_wait wait("wait for stop service");
  std::unique_lock<std::mutex> hold(service->lock);
  while (!service->returned) {
    service->changed.wait_for(hold, slice(wait));
    if (service->returned) break;
    // Unlocked for the handler retry and the banner, both of which may take the lock.
    hold.unlock();
    notify_close(service);
    wait.complain_if_due(service);
    hold.lock();
  }
  hold.unlock();
  // The join waits for run to leave its final lock scope before the record (and its mutex) is
  // deleted.
  if (service->thread.joinable()) service->thread.join();
  delete service;
}

}  // namespace

ts_corvex_service *corvex_open_service_ex(const char *name, t_corvex_service_function function, void *argument) {
  if (!ZQAPI_CHECK(function != nullptr, "s_function != ((void *)0)")) return nullptr;
  // The nothrow form yields null instead of throwing when allocation fails.
  auto *service = new (std::nothrow) ts_corvex_service;
  if (service == nullptr) {
    ZQAPI_FAIL("s_service != ((struct ts_corvex_service *)0)");
    return nullptr;
  }
  // A null name becomes an empty string.
  service->name = name != nullptr ? name : "";
  service->function = function;
  service->argument = argument;
  try {
    std::lock_guard<std::mutex> hold(service->lock);
    service->thread = std::thread(run, service);
  } catch (const std::system_error &) {
    ZQAPI_FAIL("pthread_create(...) == 0");
    delete service;
    return nullptr;
  }

  slow_wait wait("wait for start service");
  bool started = false;
  {
    std::unique_lock<std::mutex> hold(service->lock);
    // Exits on acknowledge, failure or return. The check after the wait covers a spurious or timed
    // wakeup.
    while (!service->acknowledged && !service->returned && service->status != def_corvex_service_failed) {
      service->changed.wait_for(hold, slice(wait));
      if (service->acknowledged || service->returned || service->status == def_corvex_service_failed) break;
      // Ctrl-C during a slow start: ask the function to give up; it is still
      // waited for, so its record is never freed under it.
      if (corvex_get_global_break() != 0) service->stop.store(1, std::memory_order_release);
      hold.unlock();
      wait.complain_if_due(service);
      hold.lock();
    }
    // Acknowledgement counts only without a failure. A function that acknowledged and has already
    // returned is still handed back.
    started = service->acknowledged && service->status != def_corvex_service_failed;
  }
  if (started) return service;
  // stop_and_free sets stop, joins the thread and frees the record, so the caller never sees it.
  stop_and_free(service);
  return nullptr;
}

ts_corvex_service *corvex_close_service(ts_corvex_service *service) {
  if (service == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(service->lock);
    // True only when called from the service's own thread.
    if (service->self == std::this_thread::get_id()) {
      // A thread cannot join itself: leave the record to its owner's close
      // and only pass on the stop request.
      ZQAPI_FAIL("s_service->thread != pthread_self()");
      service->stop.store(1, std::memory_order_release);
      return nullptr;
    }
  }
  stop_and_free(service);
  return nullptr;
}

t_zqapi_int corvex_ack_service(ts_corvex_service *service) {
  if (!ZQAPI_CHECK(service != nullptr, "s_service != ((struct ts_corvex_service *)0)")) return -1;
  std::lock_guard<std::mutex> hold(service->lock);
  // Only waiting becomes running; an earlier failure stays failed, and open then reports no start.
  if (service->status == def_corvex_service_waiting) service->status = def_corvex_service_running;
  service->acknowledged = true;
  service->changed.notify_all();
  return 1;
}

t_zqapi_int corvex_error_service(ts_corvex_service *service) {
  if (!ZQAPI_CHECK(service != nullptr, "s_service != ((struct ts_corvex_service *)0)")) return -1;
  std::lock_guard<std::mutex> hold(service->lock);
  // Overrides any status. run keeps it, and open's loop ends on it.
  service->status = def_corvex_service_failed;
  service->changed.notify_all();
  return 1;
}

t_zqapi_int corvex_break_service(ts_corvex_service *service) {
  // A null service reads as stopped, so a loop polling it ends.
  if (service == nullptr) return 1;
  // Acquire pairs with the release stores in stop_and_free, open and close.
  return service->stop.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

t_corvex_service_close_notify corvex_set_service_close_notify(ts_corvex_service *service,
                                                              t_corvex_service_close_notify handler, void *context) {
  if (!ZQAPI_CHECK(service != nullptr, "s_service != ((struct ts_corvex_service *)0)")) return nullptr;
  std::lock_guard<std::mutex> hold(service->lock);
  // The context is replaced together with the handler, and the old handler is returned.
  const t_corvex_service_close_notify previous = service->close_notify;
  service->close_notify = handler;
  service->close_notify_context = context;
  return previous;
}

t_zqapi_int corvex_get_service_status(ts_corvex_service *service) {
  if (!ZQAPI_CHECK(service != nullptr, "s_service != ((struct ts_corvex_service *)0)")) return -1;
  std::lock_guard<std::mutex> hold(service->lock);
  return service->status;
}

const char *corvex_service_name(const ts_corvex_service *service) {
  // The pointer stays valid only while the record lives, that is until close frees it.
  return service != nullptr ? service->name.c_str() : nullptr;
}
void *corvex_service_argument(const ts_corvex_service *service) {
  return service != nullptr ? service->argument : nullptr;
}
