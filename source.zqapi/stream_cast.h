// Paced UDP sending: the cast clock releases data at its time stamps; the
// stream cast sends each datagram to a list of targets.
#pragma once
#include <pthread.h>
#include <sys/socket.h>

#include <string>

#include "source.zqapi/types.h"

using t_zqapi_cast_send = t_zqapi_int (*)(void *context, const void *data, t_zqapi_size size);
// Clock seam: microseconds of a monotonic clock, and a sleep to an absolute
// deadline on that clock (returns 0 when cut short by the break flag).  The
// clock works in microseconds because datagrams of a 20 Mbit/s stream are due
// every half millisecond: whole milliseconds would send them in bursts.
using t_zqapi_cast_now = t_zqapi_int64 (*)(void *context);
using t_zqapi_cast_sleep_until = t_zqapi_int (*)(void *context, t_zqapi_int64 deadline_us);

struct ts_zqapi_cast {
  t_zqapi_int debug_level;
  struct {
    t_zqapi_int wait;                   // 1: wait for the due time; 0: return 0 for early data
    t_zqapi_uint64 resync_threshold;    // ms, 2000
    t_zqapi_int resync_pause;           // ms, 100
    t_zqapi_uint64 bit_rate;            // 0: pace by data time stamps (the only mode)
    t_zqapi_uint64 time_stamp_rate;     // time-stamp units per second; 0 = milliseconds
    // SCHED_FIFO priority the pacing thread asks for the first time it waits
    // for a due time (1 at open; 0 = stay as it is).  See stream_cast.cpp.
    t_zqapi_int realtime_priority;
  } settings;
  struct {  // microseconds
    t_zqapi_uint64 system_time_stamp;
    t_zqapi_int anchored;
    t_zqapi_uint64 anchor_system;
    t_zqapi_uint64 anchor_data;
  } state;
  // Scheduling of the pacing thread: 0 not asked yet, 1 real-time priority
  // obtained, 2 refused but a short time slice obtained, -1 both refused,
  // -2 not wanted (realtime_priority 0); the thread then paces at its normal
  // priority.
  t_zqapi_int realtime;
  struct {
    pthread_t thread;  // the raised thread
    int policy;
    int priority;
    int timer_slack_ns;
    t_zqapi_uint64 slice_ns;  // the thread's requested slice before (0 = the default)
  } saved;
  t_zqapi_cast_send send;
  void *send_context;
  t_zqapi_cast_now now;
  t_zqapi_cast_sleep_until sleep_until;
  void *clock_context;
};

ts_zqapi_cast *zqapi_open_cast();
ts_zqapi_cast *zqapi_close_cast(ts_zqapi_cast *cast);
// Sends data when it is due.  Returns the send function's result, 0 for data
// not yet due without the wait flag (or when the break flag cut the wait), -1
// when a bit rate is set.
t_zqapi_int zqapi_push_cast(ts_zqapi_cast *cast, t_zqapi_uint64 time_stamp, const void *data, t_zqapi_size size);
t_zqapi_int zqapi_resync_cast(ts_zqapi_cast *cast);

struct ts_zqapi_stream_cast_node {
  ts_zqapi_stream_cast_node *next;
  int socket;
  char *bind_address;
  t_zqapi_int bind_port;
  char *remote_address;
  t_zqapi_int remote_port;
  t_zqapi_int ttl;
  sockaddr_storage bind;
  sockaddr_storage remote;
  socklen_t remote_length;
  // Set once a send to this target failed and was reported: a target that
  // keeps failing is reported once while the others go on.
  t_zqapi_int send_failed;
};

struct ts_zqapi_stream_cast {
  t_zqapi_int debug_level;
  struct {
    t_zqapi_uint64 bit_rate;
    t_zqapi_uint64 time_stamp_rate;
  } settings;
  ts_zqapi_cast *cast;
  ts_zqapi_stream_cast_node *node_head;
  t_zqapi_int node_count;
  t_zqapi_int enabled;
};

ts_zqapi_stream_cast *zqapi_open_stream_cast();
ts_zqapi_stream_cast *zqapi_close_stream_cast(ts_zqapi_stream_cast *cast);
// remote_address: "host", "host:port", "[v6]:port" or a URL; its own port wins
// over remote_port.  bind_address is read the same way ("host:port" binds
// that port; targets given the same bind address and port share it).  ttl < 0
// leaves the system default.  1 or -1.
t_zqapi_int zqapi_add_stream_cast_node(ts_zqapi_stream_cast *cast, const char *bind_address, t_zqapi_int bind_port,
                                       const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl);
// Splits "host", "host:port", "[v6]", "[v6]:port" or a URL into its host and
// port (-1 when it names none).  0 when the text is not such an address or
// the port is not a number up to 65535.
t_zqapi_int zqapi_split_cast_address(const char *text, std::string &host, t_zqapi_int64 &port);
t_zqapi_int zqapi_push_stream_cast(ts_zqapi_stream_cast *cast, const void *data, t_zqapi_size size,
                                   t_zqapi_uint64 time_stamp);
t_zqapi_int zqapi_resync_stream_cast(ts_zqapi_stream_cast *cast);
t_zqapi_int zqapi_reset_stream_cast(ts_zqapi_stream_cast *cast);
