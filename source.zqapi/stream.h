// The stream engine: one way to read media from a URL.  Open a stream on a
// URL, start it, take packets until check_eos reports 1, stop, close.
// Threaded sources feed the queue from a service thread under the stream's
// lock; direct sources make each packet inside the consumer's call.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "source.zqapi/types.h"
#include "source.zqapi/uri.h"

struct ts_zqapi_stream;
struct ts_zqapi_vt;

struct ts_zqapi_stream_packet {
  ts_zqapi_stream_packet *next;
  t_zqapi_uint64 offset;
  t_zqapi_uint size;
  unsigned char *data;  // malloc'ed; null when size is 0
  t_zqapi_uint content_type;
  t_zqapi_uint content_index;
  t_zqapi_uint sequence;
  t_zqapi_uint64 time_stamp;  // 90 kHz, 0 when unknown
  t_zqapi_uint shadow_flags;
  t_zqapi_uint index_tag;
};

inline constexpr t_zqapi_uint def_zqapi_stream_shadow_resumed = 0x1;
inline constexpr t_zqapi_uint def_zqapi_stream_shadow_error = 0x8;

// A stream service: the thread that feeds one threaded source.  The handler
// opens its source, acknowledges (or reports an error), then loops until
// zqapi_break_stream_service reports a stop request.
struct ts_zqapi_stream_service;
using t_zqapi_stream_service_handler = t_zqapi_int (*)(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);

ts_zqapi_stream_service *zqapi_open_stream_service(const char *name, t_zqapi_stream_service_handler handler,
                                                   ts_zqapi_stream *stream);
ts_zqapi_stream_service *zqapi_close_stream_service(ts_zqapi_stream_service *service);
void zqapi_ack_stream_service(ts_zqapi_stream_service *service);
void zqapi_error_stream_service(ts_zqapi_stream_service *service);
t_zqapi_int zqapi_break_stream_service(ts_zqapi_stream_service *service);
// The stop flag itself, for blocking calls that watch it between slices.
const std::atomic<int> *zqapi_stream_service_stop_flag(ts_zqapi_stream_service *service);

struct ts_zqapi_stream_user_service {
  ts_zqapi_stream_user_service *next;
  struct {
    char *type;
    char *sub_type;
    char *service_name;
  } info;
  t_zqapi_stream_service_handler handler;
};

struct ts_zqapi_stream_shadow_context {
  t_zqapi_int kind;  // 1 seek file, 2 tsindexer, 3 rtsp, 4 mms over http, 5 http, 6 wmls
  t_zqapi_int scale;
  t_zqapi_int handle;
  t_zqapi_int session_socket;
  t_zqapi_int data_socket;
  void *tsindexer;
  void *isma;
  t_zqapi_uint64 last_time_stamp;
  t_zqapi_uint flags;
  t_zqapi_int64 idle_timer_start;
  t_zqapi_int header_sent;
  t_zqapi_int channel;
  t_zqapi_int secure;
  // What else a direct source keeps between calls (its own record, freed by
  // its close).
  void *state;
};

using t_zqapi_stream_new_packet = ts_zqapi_stream_packet *(*)(ts_zqapi_stream *, const void *data, t_zqapi_uint size);
using t_zqapi_stream_free_packet = ts_zqapi_stream_packet *(*)(ts_zqapi_stream *, ts_zqapi_stream_packet *);
using t_zqapi_stream_get_packet = ts_zqapi_stream_packet *(*)(ts_zqapi_stream *);
using t_zqapi_stream_int_op = t_zqapi_int (*)(ts_zqapi_stream *);
using t_zqapi_stream_u64_op = t_zqapi_uint64 (*)(ts_zqapi_stream *);
using t_zqapi_stream_uint_op = t_zqapi_uint (*)(ts_zqapi_stream *);
using t_zqapi_stream_set_uri = t_zqapi_int (*)(ts_zqapi_stream *, const char *uri);
using t_zqapi_stream_seek = t_zqapi_int (*)(ts_zqapi_stream *, t_zqapi_uint64 offset);
using t_zqapi_stream_pause = t_zqapi_int (*)(ts_zqapi_stream *, const char *argument);
using t_zqapi_stream_scale = t_zqapi_int (*)(ts_zqapi_stream *, t_zqapi_int scale, const char *argument);
using t_zqapi_stream_add_user_service = t_zqapi_int (*)(ts_zqapi_stream *, const char *type, const char *sub_type,
                                                        const char *service_name,
                                                        t_zqapi_stream_service_handler handler);
using t_zqapi_stream_seek_time = t_zqapi_int (*)(ts_zqapi_stream *, const char *argument);

struct ts_zqapi_stream {
  t_zqapi_int debug_level;
  t_zqapi_int packet_size;
  t_zqapi_int packet_limit;
  t_zqapi_uint byte_limit;
  t_zqapi_int idle_limit;
  ts_zqapi_uri *uri;
  std::mutex lock;
  ts_zqapi_stream_packet *head;
  ts_zqapi_stream_packet *tail;
  t_zqapi_int seekable;
  t_zqapi_int eos;
  t_zqapi_int packet_count;
  t_zqapi_int paused;
  t_zqapi_uint64 offset;
  t_zqapi_uint64 total_size;
  t_zqapi_uint total_packet_size;
  ts_zqapi_stream_service *service;

  t_zqapi_stream_new_packet new_packet;
  t_zqapi_stream_free_packet free_packet;
  t_zqapi_stream_get_packet get_packet;
  t_zqapi_stream_int_op get_packet_count;
  t_zqapi_stream_int_op check_eos;
  t_zqapi_stream_u64_op get_offset;
  t_zqapi_stream_u64_op get_total_size;
  t_zqapi_stream_uint_op get_total_packet_size;
  t_zqapi_stream_set_uri set_uri;
  t_zqapi_stream_int_op start;
  t_zqapi_stream_int_op stop;
  t_zqapi_stream_seek seek;
  t_zqapi_stream_pause pause;
  t_zqapi_stream_int_op resume;
  t_zqapi_stream_scale scale;
  t_zqapi_stream_u64_op get_first_pts;
  t_zqapi_stream_u64_op get_last_pts;
  t_zqapi_stream_u64_op get_duration_pts;
  t_zqapi_stream_add_user_service add_user_service;
  t_zqapi_stream_seek_time seek_time;

  t_zqapi_uint reserved[2];
  ts_zqapi_stream_shadow_context *shadow_context;
  ts_zqapi_stream_user_service *user_service_head;
  t_zqapi_uint64 resume_position;
  t_zqapi_int keep_position;
  t_zqapi_int reserved_size;
  t_zqapi_int reserved_word;
  const char *source[4];

  // A source that failed (read error, reset, time-out, error reply) sets this
  // as well as the end flag, so consumers can tell a failure from an end.
  t_zqapi_int error;
  // Bumped by seek and start under the lock: a read that was in flight when it
  // changed belongs to the old position and is dropped.
  t_zqapi_uint generation;
  // Signalled on every queue, flag or position change (consumer and service).
  std::condition_variable changed;
  // A service that waits for room in a full queue may set a low-water mark
  // (zqapi_stream_wait_room_locked): taking packets then wakes it only once
  // the queue has drained to the mark, so that it refills many packets per
  // wake-up instead of one per packet taken.  Unset, every take wakes.
  t_zqapi_int room_mark_set;
  t_zqapi_int room_mark_packets;
  t_zqapi_uint room_mark_bytes;
};

ts_zqapi_stream *zqapi_open_stream(const char *uri);
ts_zqapi_stream *zqapi_close_stream(ts_zqapi_stream *stream);

// Waits up to timeout_ms for a packet, the end or a failure of a threaded
// source (direct sources make packets on demand: returns at once).  Returns 1
// when a packet or the end is there, 0 on time-out.  Ends early on break.
t_zqapi_int zqapi_wait_stream(ts_zqapi_stream *stream, t_zqapi_int timeout_ms);
// The wait of a consumer that found no packet: up to 100 ms for the stream;
// with a key reader, a look at the stream and then up to 10 ms for a key.
// Returns the key pressed, 0 when none.
char zqapi_wait_stream_or_key(ts_zqapi_stream *stream, ts_zqapi_vt *keys);
// 1 when the source failed (see the error field).
t_zqapi_int zqapi_get_stream_error(ts_zqapi_stream *stream);
// Sets the position the next start begins at (before start).
void zqapi_set_stream_offset(ts_zqapi_stream *stream, t_zqapi_uint64 offset);

// ---- contract with service threads ----------------------------------------
// Called under stream->lock.
void zqapi_stream_append_locked(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet);
// The same without waking anyone: a service that appends a batch of packets
// under one lock wakes the consumer once, after the last (stream->changed).
void zqapi_stream_append_quiet_locked(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet);
// Effective limits of a service (defaults applied), read under the lock.
struct ts_zqapi_stream_limits {
  t_zqapi_int read_size;
  t_zqapi_int packet_limit;  // negative: none
  t_zqapi_uint byte_limit;
};
ts_zqapi_stream_limits zqapi_stream_limits_locked(ts_zqapi_stream *stream, t_zqapi_int default_read_size,
                                                  t_zqapi_uint default_byte_limit, t_zqapi_int default_packet_limit);
bool zqapi_stream_full_locked(ts_zqapi_stream *stream, const ts_zqapi_stream_limits &limits);
// Sets the end flag (and the error flag when failed) and wakes the consumer.
void zqapi_stream_end(ts_zqapi_stream *stream, t_zqapi_int failed);
// A live source (no size, no seeking) has opened: its position starts at 0,
// the end and failure of an earlier run are forgotten, and the service is
// acknowledged.
void zqapi_stream_live_ready(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
// Keeps buffer at read_size bytes: made anew when it is missing or its size
// changed.  False when memory is short; the stream then ends as failed.
bool zqapi_stream_read_buffer(ts_zqapi_stream *stream, unsigned char *&buffer, t_zqapi_int &buffer_size,
                              t_zqapi_int read_size);
// Waits on the stream's condition for at most ms (a change, a stop request).
void zqapi_stream_wait_locked(ts_zqapi_stream *stream, std::unique_lock<std::mutex> &lock, t_zqapi_int ms);
// Waits (one slice at most) for the queue to drain to half the limits.
void zqapi_stream_wait_room_locked(ts_zqapi_stream *stream, std::unique_lock<std::mutex> &lock,
                                   const ts_zqapi_stream_limits &limits);
// Idles after the end until stopped (returns 0), or until a seek or resume
// clears the end flag (returns 1).  Never spins: waits on the condition.
t_zqapi_int zqapi_stream_idle_after_end(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
// Idle accounting of the polling services, on the monotonic clock.  The
// budget of an idle limit is limit / 10 empty waits of 100 ms (at least one);
// negative means no limit.  A wait cut short by a signal counts its real time.
t_zqapi_int64 zqapi_stream_idle_budget_ms(t_zqapi_int idle_limit);
bool zqapi_stream_idle_expired(t_zqapi_int64 budget_ms, t_zqapi_int64 last_data_ms);
// How long the next poll may wait: up to 100 ms, never past the budget.
int zqapi_stream_idle_wait_ms(t_zqapi_int64 budget_ms, t_zqapi_int64 last_data_ms);
// Service-side message helper: prints when stream->debug_level >= level.
void zqapi_stream_message(ts_zqapi_stream *stream, t_zqapi_int level, const char *format, ...) ZQAPI_PRINTF(3, 4);

// ---- service threads of the source table ------------------------------------
// A network source needs a host and a port of at most 65535; otherwise the
// failure is reported, the service is marked failed and false returned.
bool zqapi_stream_check_host_port(ts_zqapi_stream_service *service, const ts_zqapi_stream *stream);

t_zqapi_int zqapi_stream_service_file(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_service_udp(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_service_tcp(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_service_tftp(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);

// Receive socket of the UDP service: bound at port, joined to a group on every
// interface that is up (source-specific with sources, a null-ended list of at
// most 4).  -1 on failure.
int zqapi_inet_socket_multicast(const char *host, int port, const char *const *sources);
// TCP connect with a time-out in slices that watch stop (may be null).
int zqapi_stream_tcp_connect(const char *host, int port, t_zqapi_int timeout_ms, const std::atomic<int> *stop);

// The end of a direct source's read of got bytes into packet: nothing read
// ends the stream (as failed when got < 0), frees the packet and gives null;
// otherwise the packet takes the stream's position and the shadow flags.
ts_zqapi_stream_packet *zqapi_stream_direct_read_done(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet,
                                                      t_zqapi_ssize got);

// Direct kind 6 (stream_wmls.cpp).
t_zqapi_int zqapi_stream_wmls_start(ts_zqapi_stream *stream);
ts_zqapi_stream_packet *zqapi_stream_wmls_get_packet(ts_zqapi_stream *stream);

// The progress bar of the copy tools: "\r<prefix> NN% [====>   ]<suffix> ".
void zqapi_bar(t_zqapi_uint64 current, t_zqapi_uint64 total, const char *prefix, const char *suffix_format, ...)
    ZQAPI_PRINTF(4, 5);
