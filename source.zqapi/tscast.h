// The transport stream caster: re-sends a transport stream as UDP, paced by
// the stream's own program clock.  Packets are gathered from one PCR of the
// pacing PID to the next and that burst is released, in parts of whole
// packets, when its PCR is due.
#pragma once
#include "source.zqapi/stream_cast.h"
#include "source.zqapi/types.h"

struct ts_zqapi_ts;
struct ts_zqapi_buffer;

// Part size when none is set: 87 packets of 188 bytes.
inline constexpr t_zqapi_uint def_zqapi_tscast_part_size = 0x3FE4;
// The largest part: the payload of one UDP datagram over IPv4.
inline constexpr t_zqapi_uint def_zqapi_tscast_max_part_size = 65507;
// What a stream may buffer while no PCR comes.
inline constexpr t_zqapi_size def_zqapi_tscast_max_pcr_buffer = 0x400000;
// Bytes of one packet as it is sent (a 192-byte slot goes without its prefix).
inline constexpr t_zqapi_uint def_zqapi_tscast_packet = 188;
// Defaults of a destination.
inline constexpr t_zqapi_int def_zqapi_tscast_remote_port = 2777;
// The time stamps handed to the cast clock: 90 kHz, as a PCR base.
inline constexpr t_zqapi_uint64 def_zqapi_tscast_clock_rate = 90000;

struct ts_zqapi_tscast {
  t_zqapi_int verbosity;
  t_zqapi_uint part_size;  // 0 = def_zqapi_tscast_part_size; cut down to whole packets
  ts_zqapi_ts *ts;
  ts_zqapi_buffer *pcr_buffer;
  ts_zqapi_stream_cast *stream_cast;
  t_zqapi_int (*add)(ts_zqapi_tscast *tscast, const char *bind_address, t_zqapi_int bind_port,
                     const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl);
  t_zqapi_int (*push)(ts_zqapi_tscast *tscast, const void *data, t_zqapi_size size);

  // The pacing clock.  One PID paces the cast (the first seen carrying a
  // PCR); its 33-bit PCR base is unwrapped into a time line that never runs
  // backwards, and a discontinuity continues that line at the stream's rate
  // instead of jumping.
  struct {
    t_zqapi_int pid;              // -1 until the first PCR
    t_zqapi_int discontinuity;    // the pacing PID announced one for its next PCR
    t_zqapi_uint64 last_base;     // last PCR base of the pacing PID
    t_zqapi_uint64 time_stamp;    // time stamp of the last burst (90 kHz, unwrapped)
    t_zqapi_int other_pid;        // the first other PID seen since then
    t_zqapi_uint64 other_first;   // its first PCR base since then
    // The stream's rate over the recent regular bursts, to time bursts the
    // clock cannot: across a discontinuity and the tail at close.
    t_zqapi_uint64 rate_ticks;
    t_zqapi_uint64 rate_bytes;
  } clock;
  unsigned char *part_data;   // one part on its way out
  t_zqapi_int failed;         // a push failed: the stream is given up, close sends nothing more
  t_zqapi_uint64 sent_bytes;  // packet bytes handed to the cast engine (once, whatever the destinations)
  t_zqapi_uint64 sent_parts;
};

// Null on failure.
ts_zqapi_tscast *zqapi_open_tscast();
// Sends what is left after the last PCR, then closes; returns null.
ts_zqapi_tscast *zqapi_close_tscast(ts_zqapi_tscast *tscast);

// The clock and the send of the cast engine, for tests: `now` and
// `sleep_until` replace the monotonic clock, `send` the sending to the
// destinations (it returns the bytes sent summed over them).  Nulls keep
// the real ones.
void zqapi_set_tscast_seam(ts_zqapi_tscast *tscast, t_zqapi_cast_now now, t_zqapi_cast_sleep_until sleep_until,
                           t_zqapi_cast_send send, void *context);

// Part size in effect for a setting: 0 gives the default, anything else is
// cut down to whole packets (at least one) and kept within a datagram.
t_zqapi_uint zqapi_tscast_part_size(t_zqapi_uint setting);
