// The consumer side of a stream, written once: take a packet and hand it to
// the applet; without one, wait for the stream (and, with a key reader, for a
// key: "q" quits, "p" pauses and resumes) and let the applet do its idle work;
// stop on the end of the stream, the break flag or the applet's say-so.
#pragma once
#include <functional>
#include <span>

#include "source.zqapi/types.h"

struct ts_zqapi_stream;
struct ts_zqapi_stream_packet;
struct ts_zqapi_vt;

// Keys the loop acts on itself.
inline constexpr t_zqapi_uint def_zqapi_consume_quit_key = 0x1;   // "q" raises the break flag
inline constexpr t_zqapi_uint def_zqapi_consume_pause_key = 0x2;  // "p" pauses / resumes, printing "pause" / "resume"

struct ts_zqapi_consumer {
  void *context;
  // Every packet in order; the loop frees it afterwards.  A result <= 0 stops;
  // def_zqapi_consume_packet_kept goes on and leaves the packet to the
  // callback, which frees it later with the stream's free_packet.
  t_zqapi_int (*packet)(void *context, ts_zqapi_stream *stream, const ts_zqapi_stream_packet *packet);
  // Optional: after every wait that brought no packet.  A result <= 0 stops.
  t_zqapi_int (*idle)(void *context, ts_zqapi_stream *stream);
  ts_zqapi_vt *keys;  // optional key reader (zqapi_open_vt), owned by the caller
  t_zqapi_uint key_flags;
  // Optional: every key the loop does not act on itself (by key_flags).
  void (*key)(void *context, ts_zqapi_stream *stream, char key) = nullptr;
};

inline constexpr t_zqapi_int def_zqapi_consume_packet_kept = 2;

inline constexpr t_zqapi_int def_zqapi_consume_end = 1;       // the stream reported its end
inline constexpr t_zqapi_int def_zqapi_consume_break = 0;     // the break flag rose (or "q")
inline constexpr t_zqapi_int def_zqapi_consume_stopped = -1;  // a callback said stop

// The demultiplexing applets' first step for each input: prints its name
// after the label ("file", "url"), opens and starts its stream; null
// (reported) when either fails.  A read_size above 0 sets the stream's read
// size (bytes per read of a file) before it starts; in_caller starts a plain
// local file read in the consumer's calls (zqapi_stream_start_in_caller).
ts_zqapi_stream *zqapi_open_input_stream(const char *label, const char *name, t_zqapi_int read_size = 0,
                                         bool in_caller = false);

// Runs the loop on a started stream until one of the three outcomes above.
t_zqapi_int zqapi_consume_stream(ts_zqapi_stream *stream, const ts_zqapi_consumer &consumer);

// One input's part in a pass of "-loop".
struct ts_zqapi_input_result {
  bool failed = false;  // the run ends with status 1
  bool read = false;    // the input gave something
  bool stop = false;    // no more inputs, no more passes
};
inline constexpr t_zqapi_int64 def_zqapi_empty_pass_pause_ms = 1000;

// The passes of "-loop [count]" over the inputs, written once: loop passes
// (< 0: until the break), each input handed to `each` in order; they end at
// the break or an input's stop, and after a pass with a failed input when
// failure_ends_passes.  A pass in which no input gave anything pauses 1 s
// before the next, so that looping over missing or empty inputs never
// spins.  Returns 1 when an input failed, else 0.
int zqapi_run_input_passes(std::span<const char *const> inputs, t_zqapi_int64 loop, bool failure_ends_passes,
                           const std::function<ts_zqapi_input_result(const char *)> &each);
