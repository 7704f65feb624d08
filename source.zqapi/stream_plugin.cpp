/*
 * Hands plug-in stream services the engine's entry points as a table of plain functions over
 * opaque pointers. Each entry casts the service or stream back and forwards to the engine, taking
 * the stream's lock wherever it reads or writes stream fields. zqapi_add_inbr_user_service passes
 * the table to the plug-in through its control handler, and only when that bind answers 1 does it
 * register the plug-in's service entry as a user service. append is the one entry that blocks: it
 * copies the bytes first, then waits under the lock until the stream has room and is not paused,
 * or until a stop is requested.
 */
#include "source.zqapi/stream_plugin.h"

#include <algorithm>

#include "source.zqapi/exception.h"
#include "source.zqapi/plugin.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source/break.h"

namespace {

ts_zqapi_stream_service *as_service(void *service) { return static_cast<ts_zqapi_stream_service *>(service); }
ts_zqapi_stream *as_stream(void *stream) { return static_cast<ts_zqapi_stream *>(stream); }

// Read size used when the stream's packet_size is 0 or less; it is also passed as the base for the
// queue limits in append.
constexpr t_zqapi_int def_default_read_size = 32768;

void zqapi_stream_plugin_ack(void *service) { zqapi_ack_stream_service(as_service(service)); }
void zqapi_stream_plugin_error(void *service) { zqapi_error_stream_service(as_service(service)); }
t_zqapi_int zqapi_stream_plugin_stop_requested(void *service) { return zqapi_break_stream_service(as_service(service)); }

// Null when the stream was given no URI.
const char *zqapi_stream_plugin_get_url(void *stream) {
  ts_zqapi_stream *s = as_stream(stream);
  return s->uri != nullptr ? s->uri->uri : nullptr;
}

t_zqapi_int zqapi_stream_plugin_get_debug_level(void *stream) { return as_stream(stream)->debug_level; }

// Indices outside 0..3 give null, so only source[0] to source[3] are ever read.
const char *zqapi_stream_plugin_get_source(void *stream, t_zqapi_int index) {
  return index >= 0 && index < 4 ? as_stream(stream)->source[index] : nullptr;
}

// The total never drops below bytes already delivered: with offset 5000 and a reported size of 0
// (unknown), total_size becomes 5000. Clearing eos and error and waking waiters lets a source
// reopened after an end start again; the returned offset is where the plug-in continues.
t_zqapi_uint64 zqapi_stream_plugin_opened(void *stream, t_zqapi_uint64 total_size) {
  ts_zqapi_stream *s = as_stream(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  s->total_size = std::max(total_size, s->offset);
  s->seekable = 0;
  s->eos = 0;
  s->error = 0;
  s->changed.notify_all();
  return s->offset;
}

// packet_size is read under the stream's lock like the other stream fields.
t_zqapi_uint zqapi_stream_plugin_read_size(void *stream) {
  ts_zqapi_stream *s = as_stream(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  return static_cast<t_zqapi_uint>(s->packet_size > 0 ? s->packet_size : def_default_read_size);
}

t_zqapi_int zqapi_stream_plugin_append(void *service, void *stream, const void *data, t_zqapi_uint size) {
  ts_zqapi_stream *s = as_stream(stream);
  // Copied outside the lock, so the consumer is not held up by it.
  ts_zqapi_stream_packet *packet = s->new_packet(s, data, size);
  if (packet == nullptr) return -1;
  std::unique_lock<std::mutex> guard(s->lock);
  // Limits are recomputed on every pass, so a change made while waiting is picked up.
  while (zqapi_break_stream_service(as_service(service)) == 0) {
    ts_zqapi_stream_limits limits = zqapi_stream_limits_locked(s, def_default_read_size, 0, 0);
    // The same default queue as the file service: enough to ride out a slow
    // consumer, never unbounded.
    if (limits.byte_limit == 0)
      limits.byte_limit = static_cast<t_zqapi_uint>(std::min<t_zqapi_int64>(16LL * limits.read_size, 1048576));
    if (s->paused == 0 && !zqapi_stream_full_locked(s, limits)) {
      zqapi_stream_append_locked(s, packet);
      return 1;
    }
    // A bounded wait, so the loop checks the stop request again even when nothing notifies the
    // stream.
    zqapi_stream_wait_locked(s, guard, def_corvex_break_slice_ms);
  }
  // On a stop the packet was never queued; it is freed after the lock is released.
  guard.unlock();
  s->free_packet(s, packet);
  return 0;
}

void zqapi_stream_plugin_end(void *stream, t_zqapi_int failed) { zqapi_stream_end(as_stream(stream), failed); }

t_zqapi_int zqapi_stream_plugin_idle_after_end(void *service, void *stream) {
  return zqapi_stream_idle_after_end(as_service(service), as_stream(stream));
}

// Null text is ignored, and the text goes in as a "%s" argument so any '%' in it is printed
// literally.
void zqapi_stream_plugin_message(void *stream, t_zqapi_int level, const char *text) {
  if (text != nullptr) zqapi_stream_message(as_stream(stream), level, "%s", text);
}

// The size field comes first so a plug-in can compare it with the table layout it was built
// against.
constexpr ts_zqapi_stream_plugin_calls g_calls = {
    sizeof(ts_zqapi_stream_plugin_calls),
    zqapi_stream_plugin_ack,
    zqapi_stream_plugin_error,
    zqapi_stream_plugin_stop_requested,
    zqapi_stream_plugin_get_url,
    zqapi_stream_plugin_get_debug_level,
    zqapi_stream_plugin_get_source,
    zqapi_stream_plugin_opened,
    zqapi_stream_plugin_read_size,
    zqapi_stream_plugin_append,
    zqapi_stream_plugin_end,
    zqapi_stream_plugin_idle_after_end,
    zqapi_stream_plugin_message,
};

}  // namespace

// Points at the static table, which lives as long as the program.
const ts_zqapi_stream_plugin_calls *zqapi_get_stream_plugin_calls() { return &g_calls; }

t_zqapi_int zqapi_add_inbr_user_service(ts_zqapi_stream *stream, ts_zqapi_plugin_inbr *inbr) {
  if (!ZQAPI_CHECK(stream != nullptr, "s_stream != ((struct ts_zqapi_stream *)0)")) return -1;
  if (!ZQAPI_CHECK(inbr != nullptr, "s_plugin_inbr != ((struct ts_zqapi_plugin_inbr *)0)")) return -1;
  // The plug-in must accept the table before its service can run, since the service reaches the
  // engine only through it.
  if (zqapi_control_plugin(inbr, def_zqapi_stream_plugin_control_bind, &g_calls) != 1) {
    ZQAPI_FAIL("can not bind inbr plugin to the stream engine");
    return -1;
  }
  // The plug-in's entry has the service thread's shape with opaque pointers.
  auto handler = reinterpret_cast<t_zqapi_stream_service_handler>(inbr->service);
  if (stream->add_user_service(stream, "inbr", nullptr, "stream_inbr", handler) != 1) return -1;
  // Printed only at debug level 100000 or more.
  if (stream->debug_level >= 100000) zqapi_puts("add user service: inbr\n");
  return 1;
}
