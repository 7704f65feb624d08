// Stream sources in plug-ins.  A plug-in is a shared object loaded into an
// executable that exports none of its own functions, so a plug-in's stream
// service cannot call the engine by name.  Instead the caller hands the
// plug-in this table of entry points through its control handler before it
// registers the plug-in's service as a user service; the service thread then
// keeps the engine's contract (handshake, queueing under the stream's lock,
// limits, pause, end, stop) through the table alone.
//
// Plug-ins include this header; it needs nothing but the scalar types.
#pragma once
#include "source.zqapi/types.h"

// control(handle, def_zqapi_stream_plugin_control_bind, const ts_zqapi_stream_plugin_calls *)
// answers 1 when the plug-in took the table.
inline constexpr t_zqapi_int def_zqapi_stream_plugin_control_bind = 0x5354;

// Every function takes the opaque service and stream pointers the service
// handler was called with.
struct ts_zqapi_stream_plugin_calls {
  t_zqapi_uint size;  // sizeof(ts_zqapi_stream_plugin_calls) as the engine knows it
  // Service handshake: ack once the source is open, error when it cannot be
  // (the start then fails); a handler that returns without either fails too.
  void (*ack)(void *service);
  void (*error)(void *service);
  // 1 once the stream wants its service to stop: the handler returns soon.
  t_zqapi_int (*stop_requested)(void *service);
  // The stream's URL text and debug level.
  const char *(*get_url)(void *stream);
  t_zqapi_int (*get_debug_level)(void *stream);
  // Source parameter 0..3 (borrowed, may be null).
  const char *(*get_source)(void *stream, t_zqapi_int index);
  // Records the opened source (total size, 0 when unknown; not seekable) and
  // answers the stream offset the source is to begin at.
  t_zqapi_uint64 (*opened)(void *stream, t_zqapi_uint64 total_size);
  // Bytes per packet the stream asks for (its packet size, else 32768).
  t_zqapi_uint (*read_size)(void *stream);
  // Queues a copy of the bytes as one packet at the stream's offset, first
  // waiting (without spinning) while the stream is paused or full.
  // 1 queued, 0 stop requested meanwhile, -1 no memory (reported).
  t_zqapi_int (*append)(void *service, void *stream, const void *data, t_zqapi_uint size);
  // Sets the end flag (failed != 0: the error flag too) and wakes the consumer.
  void (*end)(void *stream, t_zqapi_int failed);
  // After the end: waits until stopped (0) or until a resume clears the end (1).
  t_zqapi_int (*idle_after_end)(void *service, void *stream);
  // Prints the text when the stream's debug level is at least level.
  void (*message)(void *stream, t_zqapi_int level, const char *text);
};

struct ts_zqapi_stream;
struct ts_zqapi_plugin_inbr;

// The engine's table (what callers pass to the plug-ins).
const ts_zqapi_stream_plugin_calls *zqapi_get_stream_plugin_calls();
// Binds the "inbr" plug-in to the engine and adds its entry 2 to the stream as
// the user service type "inbr" (any sub-type), service name "stream_inbr".
// 1 on success, -1 on failure (reported).
t_zqapi_int zqapi_add_inbr_user_service(ts_zqapi_stream *stream, ts_zqapi_plugin_inbr *inbr);
