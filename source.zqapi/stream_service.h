// The contract between the stream engine and its sources.  A source is one
// row of the engine's source table plus one file: a threaded source gives
// open, read and close callbacks that one shared service loop runs (one
// service thread per stream); a direct source gives the operations the
// consumer's own calls run.  Both say in data what differs between sources:
// read size, queue limits, what happens when the queue is full, idle time.
#pragma once
#include <atomic>
#include <mutex>

#include "source.zqapi/stream.h"

// ---- service threads ------------------------------------------------------------
// A stream service: the thread that feeds one threaded source.  The handler
// opens its source, acknowledges (or reports an error), then loops until
// zqapi_break_stream_service reports a stop request.
ts_zqapi_stream_service *zqapi_open_stream_service(const char *name, t_zqapi_stream_service_handler handler,
                                                   ts_zqapi_stream *stream);
ts_zqapi_stream_service *zqapi_close_stream_service(ts_zqapi_stream_service *service);
void zqapi_ack_stream_service(ts_zqapi_stream_service *service);
void zqapi_error_stream_service(ts_zqapi_stream_service *service);
t_zqapi_int zqapi_break_stream_service(ts_zqapi_stream_service *service);
// The stop flag itself, for blocking calls that watch it between slices.
const std::atomic<int> *zqapi_stream_service_stop_flag(ts_zqapi_stream_service *service);

// ---- threaded sources -------------------------------------------------------------

// What a source does when the queue is full (and, separately, while paused).
inline constexpr t_zqapi_int def_zqapi_stream_full_block = 0;  // stops reading until there is room
inline constexpr t_zqapi_int def_zqapi_stream_full_drop = 1;   // keeps reading and drops what it reads

// Results of a threaded source's read.
inline constexpr t_zqapi_int def_zqapi_stream_read_data = 1;
inline constexpr t_zqapi_int def_zqapi_stream_read_none = 0;     // nothing yet: waited at most wait_ms
inline constexpr t_zqapi_int def_zqapi_stream_read_end = -1;
inline constexpr t_zqapi_int def_zqapi_stream_read_failed = -2;  // reported by the source

// One read of a threaded source.  A byte source fills buffer (size bytes,
// owned by the loop) and sets got; a datagram source may instead hand over a
// chain of packets it made itself, all appended under one lock.
struct ts_zqapi_stream_read {
  unsigned char *buffer;
  t_zqapi_size size;
  t_zqapi_size got;
  ts_zqapi_stream_packet *packets;
  t_zqapi_int wait_ms;  // longest wait for data: at most 100 ms, never past the idle budget
};

struct ts_zqapi_stream_source_ops {
  // Opens the source and sets the stream's position, size and seekable flag
  // (zqapi_stream_live_reset for a live source).  Returns the source's own
  // record, or null after reporting why: the start then fails.
  void *(*open)(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
  // Reads once, waiting at most read->wait_ms; def_zqapi_stream_read_*.
  t_zqapi_int (*read)(void *source, ts_zqapi_stream *stream, ts_zqapi_stream_read *read);
  // A seek moved the stream's offset (called under the lock); false ends
  // the stream as failed.  Null for sources that cannot seek.
  bool (*reposition)(void *source, t_zqapi_uint64 offset);
  void (*close)(void *source);
};

// ---- direct sources -------------------------------------------------------------

inline constexpr t_zqapi_int def_zqapi_stream_direct_fallback = 2;  // start: read it with the file service

struct ts_zqapi_stream_direct_ops {
  // Starts on a fresh shadow context: 1 started, 0 failed (reported), or
  // def_zqapi_stream_direct_fallback when the file service should read it.
  t_zqapi_int (*start)(ts_zqapi_stream *stream);
  // The next packet made in the consumer's call, or null (the end flag tells
  // an end from nothing yet).
  ts_zqapi_stream_packet *(*get_packet)(ts_zqapi_stream *stream);
  // Null members: the operation is not supported (seek, seek_time, the PTS
  // getters report it) or needs nothing of the source (pause, resume).
  t_zqapi_int (*seek)(ts_zqapi_stream *stream, t_zqapi_uint64 offset);
  t_zqapi_int (*pause)(ts_zqapi_stream *stream, const char *argument);  // argument: for a PAUSE request
  t_zqapi_int (*resume)(ts_zqapi_stream *stream);
  t_zqapi_int (*scale)(ts_zqapi_stream *stream, t_zqapi_int scale, const char *argument);
  const char *no_scale;  // the report of a source without scale
  t_zqapi_int (*seek_time)(ts_zqapi_stream *stream, const char *argument);
  t_zqapi_uint64 (*get_first_pts)(ts_zqapi_stream *stream);
  t_zqapi_uint64 (*get_last_pts)(ts_zqapi_stream *stream);
  t_zqapi_uint64 (*get_duration_pts)(ts_zqapi_stream *stream);
  // Frees what the source keeps beyond the shadow context's descriptors.
  void (*close)(ts_zqapi_stream_shadow_context *shadow);
};

// ---- the source table -------------------------------------------------------------

// A row's defaults: a stream setting of 0 (negative packet limit) selects them.
struct ts_zqapi_stream_defaults {
  t_zqapi_int read_size;
  t_zqapi_int packet_limit;      // used when the stream's is negative; 0: none
  t_zqapi_uint byte_limit;       // used when the stream's is 0 ...
  t_zqapi_uint byte_limit_reads; // ... or, when byte_limit is 0, this many reads,
  t_zqapi_uint byte_limit_cap;   //     at most this many bytes
  t_zqapi_int when_full;         // def_zqapi_stream_full_*
  t_zqapi_int when_paused;       // def_zqapi_stream_full_*
  t_zqapi_int idle_zero_waits;   // 1: an idle limit of 0 waits for ever, as a negative one does
};

struct ts_zqapi_stream_source {
  const char *type;
  const char *sub_type;  // null: any sub-type
  const char *service_name;
  const ts_zqapi_stream_source_ops *threaded;
  const ts_zqapi_stream_direct_ops *direct;
  t_zqapi_int kind;       // the shadow context's kind of a direct source (a label, never a switch)
  t_zqapi_int secure;
  const char *missing;    // non-null: the part this build lacks
  ts_zqapi_stream_defaults defaults;
};

// The file service's row: what reads a URL no row matches, and what a direct
// file source falls back to.
extern const ts_zqapi_stream_source g_zqapi_stream_file_source;

// The shared loop of every threaded source of the table: runs the row that
// start put in stream->row.
t_zqapi_int zqapi_stream_service_run(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
// Starts the service thread of a threaded row (or of a user service).
t_zqapi_int zqapi_stream_start_service(ts_zqapi_stream *stream, const char *name,
                                       t_zqapi_stream_service_handler handler);

extern const ts_zqapi_stream_source_ops g_zqapi_stream_file_ops;
extern const ts_zqapi_stream_source_ops g_zqapi_stream_tcp_ops;
extern const ts_zqapi_stream_source_ops g_zqapi_stream_udp_ops;
extern const ts_zqapi_stream_source_ops g_zqapi_stream_tftp_ops;
extern const ts_zqapi_stream_source_ops g_zqapi_stream_ftp_ops;
extern const ts_zqapi_stream_source_ops g_zqapi_stream_mms_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_seek_file_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_tsindexer_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_wmls_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_rtsp_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_http_ops;
extern const ts_zqapi_stream_direct_ops g_zqapi_stream_mmshttp_ops;

// ---- helpers for sources ------------------------------------------------------------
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
// the end and failure of an earlier run are forgotten.
void zqapi_stream_live_reset(ts_zqapi_stream *stream);
// The same, and the service acknowledged (for user services).
void zqapi_stream_live_ready(ts_zqapi_stream_service *service, ts_zqapi_stream *stream);
// Waits on the stream's condition for at most ms (a change, a stop request).
void zqapi_stream_wait_locked(ts_zqapi_stream *stream, std::unique_lock<std::mutex> &lock, t_zqapi_int ms);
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
// A network source needs a host and a port of at most 65535; otherwise the
// failure is reported and false returned.
bool zqapi_stream_check_host_port(const ts_zqapi_stream *stream);
// TCP connect with a time-out in slices that watch stop (may be null).
int zqapi_stream_tcp_connect(const char *host, int port, t_zqapi_int timeout_ms, const std::atomic<int> *stop);
// A packet of size bytes for a direct source to read into: not zero-filled
// (as new_packet's would be), since the read's end sets its size to what
// came; null (reported) without memory.
ts_zqapi_stream_packet *zqapi_stream_new_read_packet(t_zqapi_uint size);
// The end of a direct source's read of got bytes into packet: nothing read
// ends the stream (as failed when got < 0), frees the packet and gives null;
// otherwise the packet takes the stream's position and the shadow flags.
ts_zqapi_stream_packet *zqapi_stream_direct_read_done(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet,
                                                      t_zqapi_ssize got);
// The checks every direct source's pause and resume begin with, under the
// stream's lock: pausing a paused stream is refused ("already pause");
// resuming one that is not paused ends it as failed, waiters woken.  False
// when the call must go no further.  The report names the caller's file,
// function and line, as if the caller had made it.
bool zqapi_stream_may_pause_locked(ts_zqapi_stream *stream, const char *file = __builtin_FILE(),
                                   const char *function = __builtin_FUNCTION(), int line = __builtin_LINE());
bool zqapi_stream_may_resume_locked(ts_zqapi_stream *stream, const char *file = __builtin_FILE(),
                                    const char *function = __builtin_FUNCTION(), int line = __builtin_LINE());
// A pause taken: the stream holds, its idle clock stops, waiters are woken
// (under the stream's lock).
void zqapi_stream_hold_locked(ts_zqapi_stream *stream);
// Pause and resume of a live source (no position to hold): pause stops the
// idle clock; resume of a stream that is not paused ends it as failed.
t_zqapi_int zqapi_stream_live_pause(ts_zqapi_stream *stream, const char *position);
t_zqapi_int zqapi_stream_live_resume(ts_zqapi_stream *stream);
