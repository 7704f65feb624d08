// Stream engine, direct kind 2: an indexed transport stream file served one
// index entry at a time through the index reader, with scale and seek by time.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/tsindexer.h"

namespace {

ts_zqapi_tsindexer *reader_of(ts_zqapi_stream *stream) {
  if (stream == nullptr || stream->shadow_context == nullptr) return nullptr;
  return static_cast<ts_zqapi_tsindexer *>(stream->shadow_context->tsindexer);
}

}  // namespace

t_zqapi_int zqapi_stream_tsindexer_start(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  ts_zqapi_tsindexer *reader = nullptr;
  if (stream->uri != nullptr && stream->uri->alt_path != nullptr) {
    reader = zqapi_open_tsindexer();
    if (reader != nullptr) {
      reader->verbosity = stream->debug_level;
      if (reader->load_file(reader, stream->uri->alt_path) != 1) {
        zqapi_close_tsindexer(reader);
        reader = nullptr;
      }
    }
  }
  if (reader == nullptr) {
    if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] disable tsindexer (change to file service)\n");
    return 0;
  }
  shadow->tsindexer = reader;
  shadow->scale = 1;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->total_size = reader->original_size;
  stream->seekable = 1;
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] enable tsindexer service\n");
  return 1;
}

ts_zqapi_stream_packet *zqapi_stream_tsindexer_get_packet(ts_zqapi_stream *stream) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  if (reader == nullptr || stream->eos != 0 || stream->paused != 0) return nullptr;
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  t_zqapi_size size = 0;
  t_zqapi_int end = 0;
  unsigned char *block = reader->get_packet(reader, &size, &end);
  if (block == nullptr) {
    if (end != 0) zqapi_stream_end(stream, 0);
    return nullptr;
  }
  if (!ZQAPI_CHECK(reader->current != nullptr,
                   "s_shadow_context->tsindexer->current != ((struct ts_zqapi_tsindexer_node *)0)")) {
    std::free(block);
    return nullptr;
  }
  ts_zqapi_stream_packet *packet = stream->new_packet(stream, nullptr, 0);
  if (packet == nullptr) {
    std::free(block);
    return nullptr;
  }
  packet->data = block;
  packet->size = static_cast<t_zqapi_uint>(size);
  packet->time_stamp = reader->current->time * 90;
  packet->index_tag = static_cast<t_zqapi_uint>(reader->current->offset >> 56);
  const t_zqapi_uint64 position = reader->current->offset & def_zqapi_tsindexer_mask_offset;
  packet->offset = position;
  packet->shadow_flags = shadow->flags;
  shadow->flags &= ~def_zqapi_stream_shadow_resumed;
  shadow->last_time_stamp = reader->current->time;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = position + reader->current->size;
  if (end != 0) {
    // The last block in the direction of play: the consumer takes it and
    // then sees the end.
    stream->eos = 1;
    stream->changed.notify_all();
  }
  return packet;
}

t_zqapi_int zqapi_stream_tsindexer_scale(ts_zqapi_stream *stream, t_zqapi_int scale) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  if (reader == nullptr || reader->set_scale(reader, scale) != 1) {
    ZQAPI_FAIL("can not set tsindexer scale");
    return 0;
  }
  stream->shadow_context->scale = scale;
  stream->shadow_context->flags |= def_zqapi_stream_shadow_resumed;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->eos = 0;
  return 1;
}

t_zqapi_int zqapi_stream_tsindexer_seek_time(ts_zqapi_stream *stream, const char *argument) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  t_zqapi_uint64 msec = 0;
  bool ok = reader != nullptr && argument != nullptr && *argument != '\0';
  if (ok) {
    char *rest = nullptr;
    const unsigned long long seconds = std::strtoull(argument, &rest, 10);
    msec = seconds * 1000;
    if (*rest == '.') {
      t_zqapi_uint64 scale = 100;
      for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
        msec += static_cast<t_zqapi_uint64>(*rest - '0') * scale;
        scale /= 10;
      }
    }
    ok = *rest == '\0' && seconds < 1000000000ULL;
  }
  if (!ok || reader->set_time(reader, msec) != 1) {
    ZQAPI_FAIL("can not set tsindexer seek time");
    return 0;
  }
  stream->shadow_context->flags |= def_zqapi_stream_shadow_resumed;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->eos = 0;
  return 1;
}

t_zqapi_uint64 zqapi_stream_tsindexer_first_pts(ts_zqapi_stream *stream) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  return reader != nullptr ? reader->first_pts : 0;
}
t_zqapi_uint64 zqapi_stream_tsindexer_last_pts(ts_zqapi_stream *stream) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  return reader != nullptr ? reader->last_pts : 0;
}
t_zqapi_uint64 zqapi_stream_tsindexer_duration_pts(ts_zqapi_stream *stream) {
  ts_zqapi_tsindexer *reader = reader_of(stream);
  return reader != nullptr ? reader->duration : 0;
}

void zqapi_stream_tsindexer_close(ts_zqapi_stream_shadow_context *shadow) {
  if (shadow == nullptr || shadow->tsindexer == nullptr) return;
  zqapi_close_tsindexer(static_cast<ts_zqapi_tsindexer *>(shadow->tsindexer));
  shadow->tsindexer = nullptr;
}
