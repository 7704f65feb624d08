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

// A stream service: the thread that feeds one threaded source (the contract
// with sources is source.zqapi/stream_service.h).
struct ts_zqapi_stream_service;
using t_zqapi_stream_service_handler = t_zqapi_int (*)(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
struct ts_zqapi_stream_source;
struct ts_zqapi_stream_direct_ops;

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
  t_zqapi_int kind;  // 1 seek file, 2 tsindexer, 3 rtsp, 4 mms over http, 5 http, 6 wmls (from the row)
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
  // The operations of the source (its row's).
  const ts_zqapi_stream_direct_ops *ops;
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
  // The source table's row of the running source (null for a user service).
  const ts_zqapi_stream_source *row;
};

ts_zqapi_stream *zqapi_open_stream(const char *uri);
ts_zqapi_stream *zqapi_close_stream(ts_zqapi_stream *stream);
// Starts a plain local file (a path or file://) read in the caller's own
// calls, as file@seek is, so that a consumer that reads a file as fast as it
// can does not pay for a hand-over between threads on every chunk; a file
// that cannot be read that way (a FIFO, a device) and any other URI start as
// the stream's start would.
t_zqapi_int zqapi_stream_start_in_caller(ts_zqapi_stream *stream);

// Waits up to timeout_ms for a packet, the end or a failure of a threaded
// source (a running direct source makes packets on demand: returns at once;
// a paused one waits).  Returns 1 when a packet or the end is there (or can
// be made), 0 on time-out.  Ends early on break.
t_zqapi_int zqapi_wait_stream(ts_zqapi_stream *stream, t_zqapi_int timeout_ms);
// The wait of a consumer that found no packet: up to 100 ms for the stream;
// with a key reader, a look at the stream and then up to 10 ms for a key.
// Returns the key pressed, 0 when none.
char zqapi_wait_stream_or_key(ts_zqapi_stream *stream, ts_zqapi_vt *keys);
// 1 when the source failed (see the error field).
t_zqapi_int zqapi_get_stream_error(ts_zqapi_stream *stream);
// Sets the position the next start begins at (before start).
void zqapi_set_stream_offset(ts_zqapi_stream *stream, t_zqapi_uint64 offset);

// Receive socket of the UDP service: bound at port, joined to a group on every
// interface that is up (source-specific with sources, a null-ended list of at
// most 4).  -1 on failure.
int zqapi_inet_socket_multicast(const char *host, int port, const char *const *sources);
// The progress bar of the copy tools: "\r<prefix> NN% [====>   ]<suffix> ".
void zqapi_bar(t_zqapi_uint64 current, t_zqapi_uint64 total, const char *prefix, const char *suffix_format, ...)
    ZQAPI_PRINTF(4, 5);
