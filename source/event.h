// The device library's event loop: a reactor over the select service.  An
// event base owns events (descriptors to watch, signals, time-outs and
// outgoing TCP connections that may resolve a host name first), waits for
// them and calls each ready event's handler.  Only the most urgent non-empty
// priority level is served in one iteration.  Other threads may add, delete
// or stop at any time; they wake the loop through the base's notify pair.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "source.zqapi/types.h"

struct ts_corvex_event_base;
struct ts_corvex_event;
struct ts_zqapi_buffer;

// What a connect event resolved, and the address being tried.
struct ts_corvex_event_addresses {
  std::vector<sockaddr_storage> list;
  t_zqapi_size next = 0;
};

// Event flags.  What a caller passes is masked with def_corvex_event_caller_mask.
inline constexpr t_zqapi_uint def_corvex_event_read = 0x1;
inline constexpr t_zqapi_uint def_corvex_event_write = 0x2;
inline constexpr t_zqapi_uint def_corvex_event_except = 0x4;
inline constexpr t_zqapi_uint def_corvex_event_signal = 0x8;      // the descriptor is a signal number
inline constexpr t_zqapi_uint def_corvex_event_persist = 0x10;    // stays added after it fired
inline constexpr t_zqapi_uint def_corvex_event_timer = 0x20;      // in the timer list / "timed out"
inline constexpr t_zqapi_uint def_corvex_event_assigned = 0x80;   // assigned / "just assigned"
inline constexpr t_zqapi_uint def_corvex_event_allocated = 0x100;
inline constexpr t_zqapi_uint def_corvex_event_added = 0x200;
inline constexpr t_zqapi_uint def_corvex_event_active = 0x400;
inline constexpr t_zqapi_uint def_corvex_event_resolve = 0x800;   // resolve first / "resolved"
inline constexpr t_zqapi_uint def_corvex_event_connect = 0x1000;
inline constexpr t_zqapi_uint def_corvex_event_connecting = 0x2000;
inline constexpr t_zqapi_uint def_corvex_event_connected = 0x4000;
inline constexpr t_zqapi_uint def_corvex_event_connect_failed = 0x8000;
inline constexpr t_zqapi_uint def_corvex_event_caller_mask = 0x191F;

// Loop flags.
inline constexpr t_zqapi_int def_corvex_event_loop_once = 0x1;
inline constexpr t_zqapi_int def_corvex_event_loop_nonblock = 0x2;
inline constexpr t_zqapi_int def_corvex_event_loop_break = 0x8000;  // also stop on the process-wide break flag

// Buffer selectors.
inline constexpr t_zqapi_int def_corvex_event_input = 1;
inline constexpr t_zqapi_int def_corvex_event_output = 2;

// How long a resolved name stays in a base's cache.
inline constexpr t_zqapi_int64 def_corvex_event_resolver_keep_ms = 3600000;

// Called with the event, its descriptor (the signal number for a signal
// event), the result flags of this iteration and the caller's context.  Every
// handler is called once from the assign with result 0x80.
using t_corvex_event_handler = void (*)(ts_corvex_event *event, int fd, t_zqapi_int result, void *context);

// A plain record so callers may embed one and prepare it with
// corvex_assign_event.  Zero-initialise an embedded record before its first
// assign.  The loop owns the fields; read them, change them only through the
// functions below.
struct ts_corvex_event {
  ts_corvex_event *m_event_prev, *m_event_next;    // event list, in order of adding
  ts_corvex_event *m_active_prev, *m_active_next;  // active list of m_priority
  t_zqapi_size m_timer_index;  // place in the base's deadline heap while 0x20 is set
  t_zqapi_uint m_timer_order;  // equal deadlines fire in the order they were set (wraps)
  ts_corvex_event_base *m_base;
  t_zqapi_int m_priority;
  t_zqapi_int m_timeout;       // milliseconds, negative: none
  t_zqapi_uint m_signal_seen;  // the signal's arrival count last looked at
  t_zqapi_uint64 m_deadline;   // CLOCK_MONOTONIC milliseconds
  t_zqapi_uint m_flags;
  t_zqapi_uint m_result;
  int m_fd;                    // -1: none
  t_corvex_event_handler m_handler;
  void *m_context;
  char *m_bind_address;
  t_zqapi_int m_bind_port;     // -1: none
  char *m_resolver_name;
  t_zqapi_int m_resolver_port;
  ts_corvex_event_addresses *m_addresses;  // resolved addresses and the one being tried
  ts_zqapi_buffer *m_input;
  t_zqapi_size m_input_watermark;   // 0: none
  ts_zqapi_buffer *m_output;
  t_zqapi_size m_output_watermark;  // 1 at assign
  std::uint8_t m_signal_registered;
  std::uint8_t m_watch;             // what the loop waits for on m_fd (0x1, 0x2, 0x4)
  std::uint8_t m_fd_closed;         // the descriptor went bad: not watched until added again
  std::uint8_t m_own_fd;            // m_fd is a socket the loop made for a connect
  std::uint8_t m_once;              // released by the loop after its handler ran
};

// The record keeps the box's size of an allocated event, 112 bytes, so that
// callers embedding one in their own records keep their layout.
static_assert(sizeof(void *) != 4 || sizeof(ts_corvex_event) == 112, "ts_corvex_event is 112 bytes on the box");

// ---- bases -----------------------------------------------------------------
ts_corvex_event_base *corvex_new_event_base();
// Refuses (reports, returns the base) while the loop runs.  Events still in
// the base are reported and detached so that they can be freed later; the
// base's own one-shot events are released.  Returns null.
ts_corvex_event_base *corvex_free_event_base(ts_corvex_event_base *base);
// The process-wide base used wherever a null base is passed.
ts_corvex_event_base *corvex_get_default_event_base();
t_zqapi_int corvex_event_base_init_priority(ts_corvex_event_base *base, t_zqapi_int levels);

// Counts, for callers and tests.
t_zqapi_size corvex_event_base_event_count(ts_corvex_event_base *base);   // without the notify event
t_zqapi_size corvex_event_base_timer_count(ts_corvex_event_base *base);
t_zqapi_size corvex_event_base_active_count(ts_corvex_event_base *base);

// ---- events ----------------------------------------------------------------
ts_corvex_event *corvex_new_event(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                  t_corvex_event_handler handler, void *context);
t_zqapi_int corvex_assign_event(ts_corvex_event_base *base, ts_corvex_event *event, int fd, t_zqapi_uint flags,
                                t_corvex_event_handler handler, void *context);
// As above for connect events: bind address and port (null / above 65535:
// none), the name to resolve and the port to connect to.  A socket the loop
// makes for the connect is handed over with 0x4000: the caller closes it.
ts_corvex_event *corvex_new_event_with_resolver(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                                t_corvex_event_handler handler, void *context,
                                                const char *bind_address, t_zqapi_int bind_port,
                                                const char *resolver_name, t_zqapi_int resolver_port);
t_zqapi_int corvex_assign_event_with_resolver(ts_corvex_event_base *base, ts_corvex_event *event, int fd,
                                              t_zqapi_uint flags, t_corvex_event_handler handler,
                                              void *context, const char *bind_address, t_zqapi_int bind_port,
                                              const char *resolver_name, t_zqapi_int resolver_port);
t_zqapi_int corvex_add_event(ts_corvex_event *event, t_zqapi_int timeout_ms);
t_zqapi_int corvex_del_event(ts_corvex_event *event);
t_zqapi_int corvex_unassign_event(ts_corvex_event *event);
// Deletes, unassigns and (when made by corvex_new_event) frees.  Returns null.
ts_corvex_event *corvex_free_event(ts_corvex_event *event);
t_zqapi_int corvex_event_set_priority(ts_corvex_event *event, t_zqapi_int priority);

// ---- loop ------------------------------------------------------------------
t_zqapi_int corvex_event_base_loop(ts_corvex_event_base *base, t_zqapi_int flags);
t_zqapi_int corvex_event_base_dispatch(ts_corvex_event_base *base);
t_zqapi_int corvex_event_base_break_loop(ts_corvex_event_base *base);
t_zqapi_int corvex_event_base_exit_loop(ts_corvex_event_base *base, t_zqapi_int timeout_ms);
t_zqapi_int corvex_event_base_get_exit(ts_corvex_event_base *base);
// A one-shot event released by the loop after its handler ran (the handler
// must not free it).
t_zqapi_int corvex_event_base_once(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                   t_corvex_event_handler handler, void *context, t_zqapi_int timeout_ms);
t_zqapi_int corvex_event_base_once_with_resolver(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                                 t_corvex_event_handler handler, void *context,
                                                 t_zqapi_int timeout_ms, const char *bind_address,
                                                 t_zqapi_int bind_port, const char *resolver_name,
                                                 t_zqapi_int resolver_port);

// The loop in a service thread "event_base_dispatch service".
t_zqapi_int corvex_event_base_start_dispatch_service(ts_corvex_event_base *base);
t_zqapi_int corvex_event_base_stop_dispatch_service(ts_corvex_event_base *base);

// ---- buffers: they steer what the loop watches; the handler moves the data -
t_zqapi_int corvex_event_enable_buffer(ts_corvex_event *event, t_zqapi_int which);
t_zqapi_int corvex_event_disable_buffer(ts_corvex_event *event, t_zqapi_int which);
t_zqapi_ssize corvex_event_push_buffer(ts_corvex_event *event, t_zqapi_int which, const void *data,
                                       t_zqapi_size size);
t_zqapi_ssize corvex_event_push_vprintf(ts_corvex_event *event, t_zqapi_int which, const char *format,
                                        va_list args) ZQAPI_PRINTF(3, 0);
t_zqapi_ssize corvex_event_push_printf(ts_corvex_event *event, t_zqapi_int which, const char *format, ...)
    ZQAPI_PRINTF(3, 4);
t_zqapi_ssize corvex_event_pop_buffer(ts_corvex_event *event, t_zqapi_int which, void *data, t_zqapi_size size);
t_zqapi_ssize corvex_event_peek_buffer(ts_corvex_event *event, t_zqapi_int which, void *data, t_zqapi_size size);
t_zqapi_ssize corvex_event_get_buffer_size(ts_corvex_event *event, t_zqapi_int which);
t_zqapi_int corvex_event_set_watermark(ts_corvex_event *event, t_zqapi_int which, t_zqapi_size watermark);

// The module's debug mode (off at start): with it on, every event loop
// reports on standard error, as "corvex_event: [DEBUG] ...", what it does
// beyond calling handlers: descriptors it stops watching, failed waits,
// connect attempts and their outcome, resolver answers, events left in a
// freed base.  Returns the previous setting.
t_zqapi_int corvex_event_set_debug(t_zqapi_int on);

// What the loop waits for on an event's descriptor (0x1, 0x2, 0x4).
t_zqapi_int corvex_event_watch_set(const ts_corvex_event *event);
