// Indexed transport stream source ("tsindexer", "file@tsindexer"), direct: a
// file served one index entry at a time through the index reader, with scale
// and seek by time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/tsindexer.h"

namespace {

// The reader returns an entry as one block of at most 1 MiB.  A longer entry
// (a stretch of audio after the video has ended, say) is still part of the
// recording: it is delivered in pieces of this size read from the file.
constexpr t_zqapi_uint64 def_piece_size = 0x100000;

// An entry being delivered in pieces.
struct ts_zqapi_stream_tsindexer_pieces {
  t_zqapi_uint64 next;  // file offset of the next piece
  t_zqapi_uint64 left;  // bytes still to deliver
  t_zqapi_uint64 time;  // the entry's time, ms
  t_zqapi_uint tag;
  t_zqapi_int last;     // the entry is the last in the direction of play
  t_zqapi_int tables;   // the first piece carries the PAT and PMT
};

ts_zqapi_tsindexer *reader_of(ts_zqapi_stream *stream) {
  if (stream == nullptr || stream->shadow_context == nullptr) return nullptr;
  return static_cast<ts_zqapi_tsindexer *>(stream->shadow_context->tsindexer);
}

ts_zqapi_stream_tsindexer_pieces *pieces_of(ts_zqapi_stream *stream) {
  return static_cast<ts_zqapi_stream_tsindexer_pieces *>(stream->shadow_context->state);
}

bool read_fully(int fd, t_zqapi_uint64 offset, unsigned char *data, t_zqapi_uint64 size) {
  t_zqapi_uint64 done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, data + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<t_zqapi_uint64>(got);
  }
  return true;
}

void fail_stream(ts_zqapi_stream *stream, const char *why) {
  ZQAPI_FAIL(why);
  stream->shadow_context->flags |= def_zqapi_stream_shadow_error;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->eos = 1;
  stream->error = 1;
  stream->changed.notify_all();
}

// The next piece of the entry in delivery.
ts_zqapi_stream_packet *next_piece(ts_zqapi_stream *stream, ts_zqapi_tsindexer *reader) {
  ts_zqapi_stream_tsindexer_pieces *pieces = pieces_of(stream);
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  const t_zqapi_uint64 tables = pieces->tables != 0 ? t_zqapi_uint64{reader->pat_length} + reader->pmt_length : 0;
  const t_zqapi_uint64 body = std::min(pieces->left, def_piece_size);
  ts_zqapi_stream_packet *packet = stream->new_packet(stream, nullptr, static_cast<t_zqapi_uint>(tables + body));
  if (packet == nullptr) {
    fail_stream(stream, "can not deliver tsindexer entry");
    return nullptr;
  }
  if (tables != 0) {
    if (reader->pat_length != 0) std::memcpy(packet->data, reader->pat, reader->pat_length);
    if (reader->pmt_length != 0) std::memcpy(packet->data + reader->pat_length, reader->pmt, reader->pmt_length);
  }
  if (!read_fully(reader->handle, pieces->next, packet->data + tables, body)) {
    stream->free_packet(stream, packet);
    fail_stream(stream, "can not read tsindexer entry");
    return nullptr;
  }
  pieces->tables = 0;
  packet->time_stamp = pieces->time * 90;
  packet->index_tag = pieces->tag;
  packet->offset = pieces->next;
  packet->shadow_flags = shadow->flags;
  shadow->flags &= ~def_zqapi_stream_shadow_resumed;
  pieces->next += body;
  pieces->left -= body;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = pieces->next;
  if (pieces->left == 0 && pieces->last != 0) {
    stream->eos = 1;
    stream->changed.notify_all();
  }
  return packet;
}

// The reader could not return the block of its current entry: one too long
// for a block is delivered in pieces, any other failure ends the stream as
// failed.  Never is the entry skipped.
ts_zqapi_stream_packet *recover_entry(ts_zqapi_stream *stream, ts_zqapi_tsindexer *reader, t_zqapi_int end) {
  const ts_zqapi_tsindexer_node *node = reader->current;
  const t_zqapi_uint64 position = node->offset & def_zqapi_tsindexer_mask_offset;
  if (node->size <= def_piece_size || position + node->size > reader->original_size) {
    fail_stream(stream, "can not read tsindexer block");
    return nullptr;
  }
  ts_zqapi_stream_tsindexer_pieces *pieces = pieces_of(stream);
  if (pieces == nullptr) {
    pieces = new ts_zqapi_stream_tsindexer_pieces{};
    stream->shadow_context->state = pieces;
  }
  *pieces = ts_zqapi_stream_tsindexer_pieces{position, node->size, node->time,
                                             static_cast<t_zqapi_uint>(node->offset >> 56), end, reader->prepend};
  reader->prepend = 0;
  stream->shadow_context->last_time_stamp = node->time;
  return next_piece(stream, reader);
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
    // Not indexed (or a broken index): the file still plays, from the start.
    if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] disable tsindexer (change to file service)\n");
    return def_zqapi_stream_direct_fallback;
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
  ts_zqapi_stream_tsindexer_pieces *pieces = pieces_of(stream);
  if (pieces != nullptr && pieces->left != 0) return next_piece(stream, reader);
  t_zqapi_size size = 0;
  t_zqapi_int end = 0;
  // The reader moves to an entry, or delivers the one it was placed on, and
  // returns its block; a null block then means the block failed, where an
  // unmoved reader has nothing more.
  const ts_zqapi_tsindexer_node *before = reader->current;
  const t_zqapi_int placed = reader->deliver_current;
  unsigned char *block = reader->get_packet(reader, &size, &end);
  if (block == nullptr) {
    const bool attempted = reader->current != nullptr && (reader->current != before || (placed != 0 && reader->deliver_current == 0));
    // Fast play walks over entries it does not show; at the end of the
    // table it stops on one of them with nothing to deliver.
    const bool walked_off_the_end = end != 0 && reader->current != nullptr && reader->current->size <= def_piece_size;
    if (attempted && !walked_off_the_end) return recover_entry(stream, reader, end);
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
  if (pieces_of(stream) != nullptr) pieces_of(stream)->left = 0;  // a new mode starts at an entry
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
  if (pieces_of(stream) != nullptr) pieces_of(stream)->left = 0;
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
  if (shadow == nullptr) return;
  delete static_cast<ts_zqapi_stream_tsindexer_pieces *>(shadow->state);
  shadow->state = nullptr;
  if (shadow->tsindexer == nullptr) return;
  zqapi_close_tsindexer(static_cast<ts_zqapi_tsindexer *>(shadow->tsindexer));
  shadow->tsindexer = nullptr;
}

namespace {

t_zqapi_int zqapi_stream_tsindexer_set_scale(ts_zqapi_stream *stream, t_zqapi_int scale, const char *) {
  return zqapi_stream_tsindexer_scale(stream, scale);
}

}  // namespace

const ts_zqapi_stream_direct_ops g_zqapi_stream_tsindexer_ops = {
    zqapi_stream_tsindexer_start,
    zqapi_stream_tsindexer_get_packet,
    nullptr,
    nullptr,
    nullptr,
    zqapi_stream_tsindexer_set_scale,
    nullptr,
    zqapi_stream_tsindexer_seek_time,
    zqapi_stream_tsindexer_first_pts,
    zqapi_stream_tsindexer_last_pts,
    zqapi_stream_tsindexer_duration_pts,
    zqapi_stream_tsindexer_close,
};
