#include "source.zqapi/stream_cast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/uri.h"
#include "source/break.h"

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace {

t_zqapi_int64 zqapi_cast_now(void *) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<t_zqapi_int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The pacing thread's wake-up is the whole of its precision: on a loaded
// machine an ordinary thread whose deadline has come waits behind whatever
// else is runnable, for milliseconds.  So the first time it has to wait for a
// due time it asks for a low SCHED_FIFO priority, which lets the timer's
// wake-up preempt ordinary work at once, and for a timer slack of 1 ns (the
// default 50 us would be added to every deadline).  This is safe for such a
// thread: it sleeps to an absolute deadline between datagrams and does a
// send's worth of work when it wakes, so it takes little time from others;
// data that is late is sent at once but is bounded by the resync threshold;
// and the kernel's real-time throttling keeps a share of every second for
// ordinary threads whatever happens.  It asks only when it paces (a caster
// whose data is always due never waits and keeps its priority), at the lowest
// level above ordinary threads, and when the process may not (not root, no
// CAP_SYS_NICE, no real-time budget in its cgroup) it paces as before.  Close
// gives the thread its old scheduling back.
// The scheduler attributes of the calling thread (sched_getattr and
// sched_setattr, which the C library may not wrap).  The layout is the
// kernel's first version of the record; later fields are left out by size.
struct sched_attributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for an ordinary thread: the time slice it asks for, in ns (0 = default)
  std::uint64_t deadline;
  std::uint64_t period;
};
constexpr std::uint64_t def_sched_flag_reset_on_fork = 0x01;
// The shortest slice the fair scheduler grants (100 us).
constexpr std::uint64_t def_pacing_slice_ns = 100000;

bool get_sched_attributes(sched_attributes &attributes) {
#ifdef SYS_sched_getattr
  attributes = sched_attributes{};
  return syscall(SYS_sched_getattr, 0, &attributes, static_cast<unsigned>(sizeof attributes), 0U) == 0;
#else
  (void)attributes;
  return false;
#endif
}

bool set_sched_attributes(sched_attributes attributes) {
#ifdef SYS_sched_setattr
  attributes.size = sizeof attributes;
  return syscall(SYS_sched_setattr, 0, &attributes, 0U) == 0;
#else
  (void)attributes;
  return false;
#endif
}

// Without the right to real-time priority, an ordinary thread may still ask
// the fair scheduler for a short time slice: on kernels that schedule by
// earliest eligible deadline (6.12 on) a waking thread with a short slice
// preempts ordinary work that has used its own, instead of waiting for it to
// end its slice, which on a busy machine is milliseconds.  The thread gives
// up nothing it needs, since it works for a send's worth of time when it
// wakes.  Older kernels take the request and ignore it.
bool ask_short_slice(ts_zqapi_cast *cast) {
  sched_attributes attributes{};
  if (!get_sched_attributes(attributes) || attributes.policy != SCHED_OTHER) return false;
  cast->saved.slice_ns = attributes.runtime;
  attributes.runtime = def_pacing_slice_ns;
  attributes.flags = def_sched_flag_reset_on_fork;
  return set_sched_attributes(attributes);
}

void restore_slice(ts_zqapi_cast *cast) {
  sched_attributes attributes{};
  if (!get_sched_attributes(attributes) || attributes.policy != SCHED_OTHER) return;
  attributes.runtime = cast->saved.slice_ns;
  attributes.flags = 0;
  set_sched_attributes(attributes);
}

void raise_pacing_thread(ts_zqapi_cast *cast) {
  if (cast->realtime != 0) return;
  cast->realtime = -1;
  cast->saved.thread = pthread_self();
  cast->saved.timer_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (cast->saved.timer_slack_ns > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (cast->settings.realtime_priority <= 0) {
    cast->realtime = -2;
    return;
  }
  // With pid 0 these act on the calling thread alone.
  const int policy = sched_getscheduler(0);
  sched_param old{};
  if (policy < 0 || sched_getparam(0, &old) != 0) return;
  cast->saved.policy = policy;
  cast->saved.priority = old.sched_priority;
  if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
    cast->realtime = -2;  // already real-time: its owner chose
    return;
  }
  sched_param wanted{};
  wanted.sched_priority = std::clamp(cast->settings.realtime_priority, sched_get_priority_min(SCHED_FIFO),
                                     sched_get_priority_max(SCHED_FIFO));
  // A child started from this thread begins with ordinary scheduling.
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &wanted) == 0) {
    cast->realtime = 1;
  } else if (ask_short_slice(cast)) {
    cast->realtime = 2;
  }
}

void restore_pacing_thread(ts_zqapi_cast *cast) {
  // Only the thread itself is touched: a close from another thread cannot
  // know that the raised one still exists.
  if (cast->realtime == 0 || !pthread_equal(cast->saved.thread, pthread_self())) return;
  // The policy first: newer kernels give a thread that leaves real time the
  // default slack, not the one it had.
  if (cast->realtime == 1) {
    sched_param old{};
    old.sched_priority = cast->saved.priority;
    sched_setscheduler(0, cast->saved.policy, &old);
  } else if (cast->realtime == 2) {
    restore_slice(cast);
  }
  if (cast->saved.timer_slack_ns > 0)
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(cast->saved.timer_slack_ns), 0, 0, 0);
  cast->realtime = 0;
}

// Sleeps to an absolute CLOCK_MONOTONIC deadline (microseconds) in slices that
// watch the break flag.  An absolute deadline does not drift by the time spent
// between reading the clock and going to sleep, nor by an interrupted sleep.
t_zqapi_int zqapi_cast_sleep_until(void *, t_zqapi_int64 deadline_us) {
  constexpr t_zqapi_int64 slice_us = static_cast<t_zqapi_int64>(def_corvex_break_slice_ms) * 1000;
  while (true) {
    if (corvex_get_global_break() != 0) return 0;
    t_zqapi_int64 now = zqapi_cast_now(nullptr);
    if (now >= deadline_us) return 1;
    t_zqapi_int64 until = std::min<t_zqapi_int64>(deadline_us, now + slice_us);
    timespec at{static_cast<time_t>(until / 1000000), static_cast<long>((until % 1000000) * 1000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
}

// Data time in microseconds, without first rounding to a coarser unit.
t_zqapi_uint64 to_us(t_zqapi_uint64 t, t_zqapi_uint64 rate) {
  if (rate == 0) return t * 1000;
  return t / rate * 1000000 + (t % rate) * 1000000 / rate;
}

}  // namespace

ts_zqapi_cast *zqapi_open_cast() {
  auto *cast = new ts_zqapi_cast{};
  cast->settings.wait = 1;
  cast->settings.resync_threshold = 2000;  // ms, as the pause below
  cast->settings.resync_pause = 100;
  cast->settings.realtime_priority = 1;
  cast->now = zqapi_cast_now;
  cast->sleep_until = zqapi_cast_sleep_until;
  return cast;
}

ts_zqapi_cast *zqapi_close_cast(ts_zqapi_cast *cast) {
  if (cast == nullptr) return nullptr;
  restore_pacing_thread(cast);
  delete cast;
  return nullptr;
}

t_zqapi_int zqapi_resync_cast(ts_zqapi_cast *cast) {
  if (cast == nullptr) return 0;
  cast->state.anchored = 0;
  if (cast->debug_level > 0) zqapi_puts("cast: [MESSAGE] resync time stamp now\n");
  return 1;
}

t_zqapi_int zqapi_push_cast(ts_zqapi_cast *cast, t_zqapi_uint64 time_stamp, const void *data, t_zqapi_size size) {
  if (cast == nullptr) return -1;
  if (cast->settings.bit_rate != 0) return -1;
  t_zqapi_uint64 t = to_us(time_stamp, cast->settings.time_stamp_rate);
  t_zqapi_int64 now = cast->now(cast->clock_context);
  if (!cast->state.anchored) {
    cast->state.anchored = 1;
    cast->state.anchor_system = static_cast<t_zqapi_uint64>(now);
    cast->state.anchor_data = t;
  }
  while (true) {
    cast->state.system_time_stamp = static_cast<t_zqapi_uint64>(now);
    t_zqapi_int64 system_elapsed = now - static_cast<t_zqapi_int64>(cast->state.anchor_system);
    t_zqapi_int64 data_elapsed = static_cast<t_zqapi_int64>(t - cast->state.anchor_data);
    t_zqapi_int64 gap = system_elapsed - data_elapsed;
    if (static_cast<t_zqapi_uint64>(gap < 0 ? -gap : gap) >= cast->settings.resync_threshold * 1000) {
      ZQAPI_FAILF("resync clock %llu/%llu [system_time_stamp(first/diff)=%llu(%llu/%llu), "
                  "data_time_stamp(first/diff)=%llu(%llu/%llu)]",
                  static_cast<unsigned long long>(system_elapsed / 1000),
                  static_cast<unsigned long long>(data_elapsed / 1000), static_cast<unsigned long long>(now / 1000),
                  static_cast<unsigned long long>(cast->state.anchor_system / 1000),
                  static_cast<unsigned long long>(system_elapsed / 1000), static_cast<unsigned long long>(t / 1000),
                  static_cast<unsigned long long>(cast->state.anchor_data / 1000),
                  static_cast<unsigned long long>(data_elapsed / 1000));
      if (cast->settings.resync_pause > 0)
        cast->sleep_until(cast->clock_context,
                          now + static_cast<t_zqapi_int64>(cast->settings.resync_pause) * 1000);
      now = cast->now(cast->clock_context);
      cast->state.anchor_system = static_cast<t_zqapi_uint64>(now);
      cast->state.anchor_data = t;
      break;
    }
    if (system_elapsed >= data_elapsed) break;
    if (cast->settings.wait == 0) return 0;
    // Early: sleep to the due time on the monotonic clock, not a yield loop.
    // (An injected clock leaves the thread's scheduling alone.)
    if (cast->sleep_until == zqapi_cast_sleep_until) raise_pacing_thread(cast);
    t_zqapi_int64 due = static_cast<t_zqapi_int64>(cast->state.anchor_system) + data_elapsed;
    if (cast->sleep_until(cast->clock_context, due) == 0) return 0;
    now = cast->now(cast->clock_context);
  }
  return cast->send != nullptr ? cast->send(cast->send_context, data, size) : static_cast<t_zqapi_int>(size);
}

// ---- stream cast -------------------------------------------------------------------

namespace {

#define CHECK_CAST(cast, result)                                                                          \
  do {                                                                                                    \
    if (!ZQAPI_CHECK((cast) != nullptr, "s_stream_cast != ((struct ts_zqapi_stream_cast *)0)")) return result; \
  } while (0)

t_zqapi_int zqapi_stream_cast_send(void *context, const void *data, t_zqapi_size size) {
  auto *cast = static_cast<ts_zqapi_stream_cast *>(context);
  if (cast->enabled != 1) return 0;
  t_zqapi_int total = 0;
  bool any = false;
  for (ts_zqapi_stream_cast_node *node = cast->node_head; node != nullptr; node = node->next) {
    ssize_t sent;
    do {
      sent = sendto(node->socket, data, size, 0, reinterpret_cast<sockaddr *>(&node->remote), node->remote_length);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      any = true;
      total += static_cast<t_zqapi_int>(sent);
    } else if (node->send_failed == 0) {
      // Once per target: the others go on, and a target that stays
      // unreachable must not flood the console at every datagram.
      node->send_failed = 1;
      const int error = errno;
      ZQAPI_FAILF("can not send to \"%s\" [%s]", node->remote_address != nullptr ? node->remote_address : "",
                  std::strerror(error));
    }
  }
  return any ? total : -1;
}

void free_node(ts_zqapi_stream_cast_node *node) {
  if (node == nullptr) return;
  if (node->socket >= 0) close(node->socket);
  std::free(node->bind_address);
  std::free(node->remote_address);
  delete node;
}

// Splits "host:port", "[v6]:port", "host" or a URL.
bool split_target(const char *text, std::string &host, t_zqapi_int64 &port) {
  port = -1;
  if (std::strstr(text, "://") != nullptr) {
    ts_zqapi_uri *uri = zqapi_open_uri(text);
    if (uri == nullptr || uri->host == nullptr) {
      zqapi_close_uri(uri);
      return false;
    }
    host = uri->host;
    port = zqapi_get_uri_port64(uri);
    zqapi_close_uri(uri);
    return true;
  }
  std::string t = text;
  if (!t.empty() && t[0] == '[') {
    std::size_t close_at = t.find(']');
    if (close_at == std::string::npos) return false;
    host = t.substr(1, close_at - 1);
    if (close_at + 1 < t.size()) {
      if (t[close_at + 1] != ':') return false;
      std::string p = t.substr(close_at + 2);
      if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 6) return false;
      port = std::stoll(p);
    }
    return true;
  }
  std::size_t colon = t.rfind(':');
  if (colon != std::string::npos && t.find(':') == colon) {
    std::string p = t.substr(colon + 1);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 6) return false;
    port = std::stoll(p);
    host = t.substr(0, colon);
  } else {
    host = t;
  }
  return !host.empty();
}

}  // namespace

t_zqapi_int zqapi_split_cast_address(const char *text, std::string &host, t_zqapi_int64 &port) {
  host.clear();
  port = -1;
  if (text == nullptr || !split_target(text, host, port) || port > 65535) return 0;
  return 1;
}

ts_zqapi_stream_cast *zqapi_open_stream_cast() {
  auto *cast = new ts_zqapi_stream_cast{};
  cast->enabled = 1;
  cast->cast = zqapi_open_cast();
  if (!ZQAPI_CHECK(cast->cast != nullptr, "s_stream_cast->info->cast != ((struct ts_zqapi_cast *)0)")) {
    delete cast;
    return nullptr;
  }
  cast->cast->send = zqapi_stream_cast_send;
  cast->cast->send_context = cast;
  return cast;
}

t_zqapi_int zqapi_reset_stream_cast(ts_zqapi_stream_cast *cast) {
  CHECK_CAST(cast, -1);
  while (cast->node_head != nullptr) {
    ts_zqapi_stream_cast_node *next = cast->node_head->next;
    free_node(cast->node_head);
    cast->node_head = next;
  }
  cast->node_count = 0;
  return 1;
}

ts_zqapi_stream_cast *zqapi_close_stream_cast(ts_zqapi_stream_cast *cast) {
  CHECK_CAST(cast, nullptr);
  zqapi_reset_stream_cast(cast);
  zqapi_close_cast(cast->cast);
  delete cast;
  return nullptr;
}

t_zqapi_int zqapi_add_stream_cast_node(ts_zqapi_stream_cast *cast, const char *bind_address, t_zqapi_int bind_port,
                                       const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl) {
  CHECK_CAST(cast, -1);
  auto *node = new ts_zqapi_stream_cast_node{};
  node->socket = -1;
  node->bind_port = std::max(bind_port, 0);
  node->remote_port = std::max(remote_port, 0);
  node->ttl = ttl;
  node->bind_address = bind_address != nullptr ? strdup(bind_address) : nullptr;
  node->remote_address = remote_address != nullptr ? strdup(remote_address) : nullptr;
  std::string host;
  t_zqapi_int64 port = -1;
  if (remote_address == nullptr || !split_target(remote_address, host, port) || port > 65535 ||
      node->bind_port > 65535) {
    ZQAPI_FAIL("invalid remote address or port");
    free_node(node);
    return -1;
  }
  if (port < 0) port = node->remote_port;
  if (!oru_xapi_resolve_datagram(host.c_str(), port, AF_UNSPEC, &node->remote, &node->remote_length)) {
    ZQAPI_FAIL("invalid remote address or port");
    free_node(node);
    return -1;
  }
  int family = node->remote.ss_family;
  socklen_t bind_length = 0;
  // The bind address may carry its port ("host:port"): the resolver would
  // take the whole text for a host name and fail.
  std::string bind_host;
  t_zqapi_int64 bind_port_given = -1;
  if (bind_address != nullptr && *bind_address != 0 &&
      zqapi_split_cast_address(bind_address, bind_host, bind_port_given) != 1) {
    ZQAPI_FAIL("invalid bind address or port");
    free_node(node);
    return -1;
  }
  if (bind_port_given >= 0) node->bind_port = static_cast<t_zqapi_int>(bind_port_given);
  const char *bind_name = bind_address != nullptr && *bind_address != 0 ? bind_host.c_str() : nullptr;
  if (!oru_xapi_resolve_datagram(bind_name, node->bind_port, family, &node->bind, &bind_length)) {
    ZQAPI_FAIL("invalid bind address or port");
    free_node(node);
    return -1;
  }
  bool multicast = false;
  if (family == AF_INET) {
    multicast = (ntohl(reinterpret_cast<sockaddr_in &>(node->remote).sin_addr.s_addr) >> 28) == 0xE;
  } else if (family == AF_INET6) {
    multicast = reinterpret_cast<sockaddr_in6 &>(node->remote).sin6_addr.s6_addr[0] == 0xFF;
  } else {
    ZQAPI_FAIL("invalid family port");
    free_node(node);
    return -1;
  }
  if (port == 0) {
    ZQAPI_FAIL("invalid remote port");
    free_node(node);
    return -1;
  }
  node->remote_port = static_cast<t_zqapi_int>(port);
  node->socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (node->socket >= 0 && node->bind_port != 0) {
    // Every target of a cast may be sent from the one local port given.
    int reuse = 1;
    setsockopt(node->socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  }
  if (node->socket >= 0 && bind(node->socket, reinterpret_cast<sockaddr *>(&node->bind), bind_length) != 0) {
    close(node->socket);
    node->socket = -1;
  }
  if (!ZQAPI_CHECK(node->socket != -1, "s_node->socket != ((__t_zqapi_socket__)(-1))")) {
    free_node(node);
    return -1;
  }
  timeval send_timeout{1, 0};
  setsockopt(node->socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  int one = 1;
  if (family == AF_INET) setsockopt(node->socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (ttl >= 0) {
    bool ok;
    if (family == AF_INET)
      ok = multicast ? setsockopt(node->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0
                     : setsockopt(node->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
    else
      ok = multicast ? setsockopt(node->socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0
                     : setsockopt(node->socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0;
    if (!ZQAPI_CHECK(ok, "s_check == __zqapi_true__")) {
      free_node(node);
      return -1;
    }
  }
  node->next = cast->node_head;
  cast->node_head = node;
  cast->node_count += 1;
  return 1;
}

t_zqapi_int zqapi_push_stream_cast(ts_zqapi_stream_cast *cast, const void *data, t_zqapi_size size,
                                   t_zqapi_uint64 time_stamp) {
  CHECK_CAST(cast, -1);
  cast->cast->debug_level = cast->debug_level;
  cast->cast->settings.bit_rate = cast->settings.bit_rate;
  cast->cast->settings.time_stamp_rate = cast->settings.time_stamp_rate;
  return zqapi_push_cast(cast->cast, time_stamp, data, size);
}

t_zqapi_int zqapi_resync_stream_cast(ts_zqapi_stream_cast *cast) {
  CHECK_CAST(cast, -1);
  return zqapi_resync_cast(cast->cast);
}
