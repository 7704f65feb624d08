// Service threads: a named worker with a start handshake and a cooperative
// stop request.  The opener learns whether the worker came up; the closer
// asks it to stop, nudges it through an optional close-notify handler and
// joins it before the record goes away.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_int def_corvex_service_waiting = 0;   // started, not yet acknowledged
inline constexpr t_zqapi_int def_corvex_service_running = 1;   // acknowledged
inline constexpr t_zqapi_int def_corvex_service_failed = 2;    // reported an error
inline constexpr t_zqapi_int def_corvex_service_finished = 3;  // returned without an error

struct ts_corvex_service;
// Runs on the service thread.  It calls corvex_ack_service once it is ready
// (or corvex_error_service when it cannot start) and then works until
// corvex_break_service returns 1.
using t_corvex_service_function = void (*)(ts_corvex_service *service, void *argument);
// Called by the closer after the stop request, to wake the service (close a
// socket, write to a pipe...).  Returning -1 means "try me again": it is then
// called again on every slice of the wait until it returns something else.
using t_corvex_service_close_notify = t_zqapi_int (*)(ts_corvex_service *service, void *context);

struct ts_corvex_service {
  std::mutex lock;
  std::condition_variable changed;
  std::string name;
  t_corvex_service_function function = nullptr;
  void *argument = nullptr;
  std::atomic<t_zqapi_int> stop{0};  // the control state: 1 once a stop was requested
  t_zqapi_int status = def_corvex_service_waiting;
  bool acknowledged = false;
  bool returned = false;      // the function has returned
  t_corvex_service_close_notify close_notify = nullptr;
  void *close_notify_context = nullptr;
  std::thread thread;
  std::thread::id self;  // the service thread's id, set by the thread itself
};

// How long an open or close waits before it starts complaining on standard
// error, and how often it complains then (milliseconds).
extern std::atomic<t_zqapi_int> g_corvex_service_banner_after_ms;  // 60000
extern std::atomic<t_zqapi_int> g_corvex_service_banner_every_ms;  // 4000

// Starts the thread and waits until the function acknowledges (returns the
// service), or reports an error or returns (the service is closed again and
// the result is null).  The OS thread name is `name` cut to 15 bytes.
ts_corvex_service *corvex_open_service_ex(const char *name, t_corvex_service_function function, void *argument);
// Requests the stop, calls the close-notify handler, waits for the function
// to return, joins the thread and frees the record.  Returns null.
ts_corvex_service *corvex_close_service(ts_corvex_service *service);

t_zqapi_int corvex_ack_service(ts_corvex_service *service);
t_zqapi_int corvex_error_service(ts_corvex_service *service);
// 1 once a stop was requested, else 0.
t_zqapi_int corvex_break_service(ts_corvex_service *service);

// Returns the previous handler.
t_corvex_service_close_notify corvex_set_service_close_notify(ts_corvex_service *service,
                                                              t_corvex_service_close_notify handler, void *context);
t_zqapi_int corvex_get_service_status(ts_corvex_service *service);
const char *corvex_service_name(const ts_corvex_service *service);
void *corvex_service_argument(const ts_corvex_service *service);
