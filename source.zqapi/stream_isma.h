// What the direct sources over the RTSP/HTTP client share (rtsp, rtspu,
// mmshttp, http, https): the packet step, pause, resume, scale and close.
// Each source's own start lives in its file (stream_rtsp, stream_http).
#pragma once
#include <cstdint>
#include <vector>

#include "source.zqapi/isma.h"
#include "source.zqapi/stream_service.h"

// Silence that ends a session as failed ("timeout"); tests shorten it.
extern t_zqapi_int g_zqapi_stream_isma_idle_ms;

// A track's RTP clock: stamps are 32-bit and wrap, so each is taken as a
// signed step from the one before and summed into 64 bits.
struct ts_zqapi_stream_isma_track {
  t_zqapi_int seen = 0;
  t_zqapi_uint last = 0;     // the last raw stamp
  t_zqapi_int64 extended = 0;  // that stamp, extended, relative to the first
};

// What these sources keep beyond the shadow context (its state member).
struct ts_zqapi_stream_isma_state {
  std::vector<ts_zqapi_stream_isma_track> tracks;  // by media index
  t_zqapi_int length_given = 0;  // HTTP: the reply gave a Content-Length
  t_zqapi_int session_open = 0;  // RTSP: a session the stop must tear down
};

// The extended stamp of a track, 0 for the first packet; later packets may
// step back (reordering), so the result may be negative.
t_zqapi_int64 zqapi_stream_isma_extend(ts_zqapi_stream_isma_track *track, t_zqapi_uint stamp);
// A stamp difference at clock_rate in 90 kHz units (0 when the rate is not
// above 0 or the difference is negative), without overflowing 64 bits.
t_zqapi_uint64 zqapi_stream_isma_to_90khz(t_zqapi_int64 difference, t_zqapi_int clock_rate);

// A fresh client on the shadow context (with its state record).
ts_zqapi_isma *zqapi_stream_isma_open(ts_zqapi_stream *stream);
// Queues a content-type-9 packet with the client's specific header.
void zqapi_stream_isma_queue_header(ts_zqapi_stream *stream);

ts_zqapi_stream_packet *zqapi_stream_isma_get_packet(ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_isma_pause(ts_zqapi_stream *stream, const char *argument);
t_zqapi_int zqapi_stream_isma_resume(ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_isma_scale(ts_zqapi_stream *stream, t_zqapi_int scale, const char *argument);
void zqapi_stream_isma_close(ts_zqapi_stream_shadow_context *shadow);

t_zqapi_int zqapi_stream_rtsp_start(ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_http_start(ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_mmshttp_start(ts_zqapi_stream *stream);
// Where a Location header sends a request made to current (absolute,
// "//host/...", "/path" or relative to current's directory).
std::string zqapi_stream_http_resolve(const std::string &current, const std::string &location);
