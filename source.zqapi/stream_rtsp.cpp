// RTSP sources ("rtsp", "rtspu"), direct: the RTSP client runs OPTIONS,
// DESCRIBE, SETUP of every media and PLAY, then each packet is taken from
// the client inside the consumer's call.  The packet step, pause, resume,
// scale and close here serve the HTTP sources too.
//
// The client never enters a "live" session state: every session is played
// from a position, so resume and scale restart from the last time stamp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_isma.h"
#include "source/break.h"

// Default time without packets, in milliseconds, before a session is failed with "timeout".
t_zqapi_int g_zqapi_stream_isma_idle_ms = 8000;

// First call records the stamp and answers 0. Example of a wrap: last 0xFFFFFFF0 and stamp
// 0x00000010 give stamp − last = 0x20 modulo 2^32, so extended grows by 32; a stamp 100 below the
// last gives −100.
t_zqapi_int64 zqapi_stream_isma_extend(ts_zqapi_stream_isma_track *track, t_zqapi_uint stamp) {
  if (track->seen == 0) {
    track->seen = 1;
    track->last = stamp;
    track->extended = 0;
    return 0;
  }
  // The step modulo 2^32, read as signed: a wrap is a small step forward.
  const auto step = static_cast<std::int32_t>(stamp - track->last);
  track->last = stamp;
  track->extended += step;
  return track->extended;
}

// Splits the difference by the rate so d × 90000 is never formed. Example: 48000 at 48000 Hz gives
// 1 × 90000 + 0 = 90000; 3000 at 8000 Hz gives 0 + 3000 × 90000 / 8000 = 33750. The remainder is
// below the rate, so remainder × 90000 stays within 64 bits.
t_zqapi_uint64 zqapi_stream_isma_to_90khz(t_zqapi_int64 difference, t_zqapi_int clock_rate) {
  if (clock_rate <= 0 || difference <= 0) return 0;
  const auto d = static_cast<t_zqapi_uint64>(difference);
  const auto rate = static_cast<t_zqapi_uint64>(clock_rate);
  return d / rate * 90000u + d % rate * 90000u / rate;
}

namespace {

// Sizes go into 32-bit packet fields (taken as 64-bit so that the test means
// the same on 32-bit builds).
bool fits_packet(t_zqapi_uint64 size) { return size <= 0xFFFFFFFFu; }

// Valid only after zqapi_stream_isma_open has set the shadow's client.
ts_zqapi_isma *client_of(ts_zqapi_stream *stream) {
  return static_cast<ts_zqapi_isma *>(stream->shadow_context->isma);
}
ts_zqapi_stream_isma_state *state_of(ts_zqapi_stream *stream) {
  return static_cast<ts_zqapi_stream_isma_state *>(stream->shadow_context->state);
}

// The shadow's error flag is set before the end so packets placed later still carry it.
void end_stream(ts_zqapi_stream *stream, bool failed) {
  if (failed) stream->shadow_context->flags |= def_zqapi_stream_shadow_error;
  zqapi_stream_end(stream, failed ? 1 : 0);
}

// The position of the next packet goes to packet; the stream moves on.
void place_packet(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet) {
  // Each packet takes the current flags, and the resumed flag is cleared at once, so only the
  // first packet after a resume or scale carries it.
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  packet->shadow_flags = shadow->flags;
  shadow->flags &= ~def_zqapi_stream_shadow_resumed;
  std::lock_guard<std::mutex> guard(stream->lock);
  packet->offset = stream->offset;
  stream->offset += packet->size;
  // For kind 5 the total follows the bytes delivered and never shrinks.
  if (shadow->kind == 5) stream->total_size = std::max(stream->total_size, stream->offset);
}

ts_zqapi_stream_packet *header_packet(ts_zqapi_stream *stream) {
  const std::string &header = client_of(stream)->session.specific_header;
  // No packet for an empty header or one too large for the 32-bit size field; new_packet copies
  // the bytes.
  if (header.empty() || !fits_packet(header.size())) return nullptr;
  ts_zqapi_stream_packet *packet =
      stream->new_packet(stream, header.data(), static_cast<t_zqapi_uint>(header.size()));
  if (packet == nullptr) return nullptr;
  packet->content_type = 9;
  if (stream->debug_level > 9999)
    zqapi_printf("stream: [MESSAGE] push specific header (size=%lu)\n", static_cast<unsigned long>(packet->size));
  return packet;
}

// Nothing came: decide whether the session has ended.
void no_packet(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  ts_zqapi_isma *isma = client_of(stream);
  ts_zqapi_stream_isma_state *state = state_of(stream);
  bool dropped = false;
  bool failed = false;
  bool ended = false;
  {
    std::lock_guard<std::mutex> hold(isma->lock);
    // A dropped connection counts only once the receive buffer is empty, so buffered data is still
    // delivered first.
    dropped = isma->base.dropped != 0 && zqapi_get_buffer_size(isma->base.rtsp_rx) == 0;
    failed = isma->session.error != 0;
    ended = isma->session.state == 1;
  }
  // For kinds 5 and 4 only a drop ends the stream here; the session's error and end states are not
  // consulted, so without a drop they fall through to the idle check.
  if (shadow->kind == 5 || shadow->kind == 4) {
    // Over HTTP the server's close ends the body; with a length, a close
    // before all of it came is a failure.
    if (dropped) {
      std::unique_lock<std::mutex> guard(stream->lock);
      // Example: total 1000 and offset 600 at the drop give a failed end; without a given length
      // any drop is a normal end.
      const bool cut = shadow->kind == 5 && state->length_given != 0 && stream->offset < stream->total_size;
      const t_zqapi_uint64 offset = stream->offset;
      const t_zqapi_uint64 total = stream->total_size;
      // The values are copied so the report and end_stream run without the stream's lock.
      guard.unlock();
      if (cut) {
        ZQAPI_FAILF("http body cut short [offset=%llu/%llu]", static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(total));
      }
      end_stream(stream, cut);
      return;
    }
  } else if (ended) {
    // BYE or EOF, and nothing of the session is left to deliver.
    if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] end of isma stream\n");
    end_stream(stream, false);
    return;
  } else if (dropped || failed) {
    ZQAPI_FAIL("isma session failed - connection lost");
    end_stream(stream, true);
    return;
  }
  // idle_timer_start is refreshed by every packet, so this fails a session only after
  // g_zqapi_stream_isma_idle_ms without one.
  if (corvex_monotonic_ms() - shadow->idle_timer_start >= g_zqapi_stream_isma_idle_ms) {
    ZQAPI_FAIL("timeout");
    end_stream(stream, true);
  }
}

// Sets the client's range start for a resume or a scale.
void set_restart_range(ts_zqapi_stream *stream, ts_zqapi_isma *isma) {
  // Only a keep_position of 1 moves the range; otherwise the client keeps its current range start.
  if (stream->keep_position != 1) return;
  // An explicit resume position wins and is used once.
  if (stream->resume_position != 0) {
    isma->base.range_start = static_cast<t_zqapi_int64>(stream->resume_position);
    stream->resume_position = 0;
  } else {
    // last_time_stamp plus the session's range start, a negative start counted as 0: 12000 and
    // 5000 give 17000. last_time_stamp is 90 kHz units / 90, milliseconds, when the track's clock
    // rate is known.
    isma->base.range_start =
        static_cast<t_zqapi_int64>(stream->shadow_context->last_time_stamp) + std::max<t_zqapi_int64>(isma->session.range_start, 0);
  }
}

void fail_control(ts_zqapi_stream *stream, const char *why) {
  ZQAPI_FAIL(why);
  end_stream(stream, true);
}

}  // namespace

// Any earlier client is closed first, as when http_start reconnects after a redirect. The state
// record is created only once, so track clocks survive a reopen. On failure shadow->isma is left
// null and nullptr is returned.
ts_zqapi_isma *zqapi_stream_isma_open(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow->isma != nullptr) zqapi_close_isma(static_cast<ts_zqapi_isma *>(shadow->isma));
  ts_zqapi_isma *isma = zqapi_open_isma();
  shadow->isma = isma;
  if (isma != nullptr) isma->debug_level = stream->debug_level;
  if (shadow->state == nullptr) shadow->state = new ts_zqapi_stream_isma_state();
  return isma;
}

void zqapi_stream_isma_queue_header(ts_zqapi_stream *stream) {
  ts_zqapi_stream_packet *packet = header_packet(stream);
  if (packet == nullptr) return;
  // header_sent is set before queuing so zqapi_stream_isma_get_packet does not send the header
  // again.
  stream->shadow_context->header_sent = 1;
  std::lock_guard<std::mutex> guard(stream->lock);
  zqapi_stream_append_locked(stream, packet);
}

ts_zqapi_stream_packet *zqapi_stream_isma_get_packet(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  ts_zqapi_isma *isma = client_of(stream);
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    if (stream->eos != 0) return nullptr;
    // While paused the idle timer is cleared, so time spent paused never counts toward the
    // timeout.
    if (stream->paused != 0) {
      shadow->idle_timer_start = 0;
      return nullptr;
    }
  }
  // Timing starts on the first call after a reset, and each packet restarts it.
  if (shadow->idle_timer_start == 0) shadow->idle_timer_start = corvex_monotonic_ms();
  t_zqapi_int word = 0;
  ts_zqapi_isma_packet *got = isma->get_packet(isma, &word);
  if (got == nullptr) {
    no_packet(stream);
    return nullptr;
  }
  shadow->idle_timer_start = corvex_monotonic_ms();
  // The client's bytes become the packet's: no copy.
  auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
  // A packet whose size does not fit 32 bits is dropped along with its bytes, and no packet is
  // returned for this call.
  if (!ZQAPI_CHECK(packet != nullptr, "s_packet != ((struct ts_zqapi_stream_packet *)0)") || !fits_packet(got->size)) {
    std::free(packet);
    isma->free_packet(isma, got);
    return nullptr;
  }
  packet->data = got->data;
  packet->size = static_cast<t_zqapi_uint>(got->size);
  got->data = nullptr;
  const ts_zqapi_isma_media *media = got->media;
  if (media != nullptr) {
    packet->content_type = static_cast<t_zqapi_uint>(media->kind);
    packet->content_index = static_cast<t_zqapi_uint>(media->index);
  }
  packet->sequence = got->sequence;
  // Stamps are tracked only for stamped packets whose media index is within
  // 0..def_zqapi_isma_max_media − 1; the track list grows on demand.
  if (got->stamped != 0 && media != nullptr && media->index >= 0 && media->index < def_zqapi_isma_max_media) {
    ts_zqapi_stream_isma_state *state = state_of(stream);
    const auto index = static_cast<std::size_t>(media->index);
    if (state->tracks.size() <= index) state->tracks.resize(index + 1);
    ts_zqapi_stream_isma_track &track = state->tracks[index];
    // Seeding from the announced RTP time keeps offsets between tracks: rtptime 1000 and a first
    // stamp of 4000 give 3000 instead of 0.
    if (track.seen == 0 && media->rtp_info_rtptime_given != 0) {
      // The server named the stamp at the start of the play range: a track
      // that begins after it keeps its distance from the others.
      track.seen = 1;
      track.last = media->rtp_info_rtptime;
      track.extended = 0;
    }
    const t_zqapi_int64 difference = zqapi_stream_isma_extend(&track, got->timestamp);
    if (media->clock_rate > 0) {
      packet->time_stamp = zqapi_stream_isma_to_90khz(difference, media->clock_rate);
      // 90 kHz units divided by 90 give milliseconds: 90000 becomes 1000.
      shadow->last_time_stamp = packet->time_stamp / 90;
    } else {
      // Without a clock rate the raw RTP stamp is kept, and the packet gets no time stamp.
      shadow->last_time_stamp = got->timestamp;
    }
  }
  isma->free_packet(isma, got);

  if (shadow->kind == 5 && state_of(stream)->length_given != 0) {
    // Bytes past the announced length are not part of the body.
    std::unique_lock<std::mutex> guard(stream->lock);
    // Example: total 1000, offset 900, packet 300 leaves 100 bytes; the packet is cut to 100.
    const t_zqapi_uint64 left = stream->total_size > stream->offset ? stream->total_size - stream->offset : 0;
    guard.unlock();
    if (packet->size > left) packet->size = static_cast<t_zqapi_uint>(left);
    // Nothing left of the announced length: the packet is discarded and the stream ends normally.
    if (packet->size == 0) {
      stream->free_packet(stream, packet);
      end_stream(stream, false);
      return nullptr;
    }
  }
  // Kind 4 sends the header before its first data packet. The header is placed now and returned;
  // the data packet is queued behind it with the current flags.
  if (shadow->kind == 4 && shadow->header_sent == 0 && !isma->session.specific_header.empty()) {
    // The header goes first; this data packet follows it from the queue.
    ts_zqapi_stream_packet *header = header_packet(stream);
    if (header != nullptr) {
      shadow->header_sent = 1;
      place_packet(stream, header);
      packet->shadow_flags = shadow->flags;
      std::lock_guard<std::mutex> guard(stream->lock);
      zqapi_stream_append_locked(stream, packet);
      return header;
    }
  }
  place_packet(stream, packet);
  if (shadow->kind == 5 && state_of(stream)->length_given != 0) {
    std::unique_lock<std::mutex> guard(stream->lock);
    // Reaching the announced length ends the stream here, and the packet that reached it is still
    // returned.
    if (stream->offset >= stream->total_size) {
      const t_zqapi_uint64 offset = stream->offset;
      const t_zqapi_uint64 total = stream->total_size;
      guard.unlock();
      if (stream->debug_level > 99999)
        zqapi_printf("stream: [MESSAGE] \33[1;33mend of http stream\33[0m (offset=%llu/%llu)\n",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(total));
      end_stream(stream, false);
    }
  }
  return packet;
}

// The lock is released around the PAUSE request. A failed PAUSE ends the stream as failed; success
// holds the stream.
t_zqapi_int zqapi_stream_isma_pause(ts_zqapi_stream *stream, const char *) {
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    if (!zqapi_stream_may_pause_locked(stream)) return 0;
  }
  ts_zqapi_isma *isma = client_of(stream);
  if (isma->method(isma, def_zqapi_isma_method_pause) != 1) {
    fail_control(stream, "can not pause");
    return 0;
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  zqapi_stream_hold_locked(stream);
  return 1;
}

// The restart range is set under the client's lock before PLAY. Only after PLAY succeeds are
// pause, end and error cleared and the resumed flag set, so the next placed packet carries it.
t_zqapi_int zqapi_stream_isma_resume(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    if (!zqapi_stream_may_resume_locked(stream)) return 0;
  }
  ts_zqapi_isma *isma = client_of(stream);
  {
    std::lock_guard<std::mutex> hold(isma->lock);
    set_restart_range(stream, isma);
  }
  if (isma->method(isma, def_zqapi_isma_method_play) != 1) {
    fail_control(stream, "can not resume");
    return 0;
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->paused = 0;
  stream->eos = 0;
  stream->error = 0;
  shadow->flags |= def_zqapi_stream_shadow_resumed;
  stream->changed.notify_all();
  return 1;
}

// Scales outside −64..64 fail and end the stream. A playing stream is paused first; the stream is
// marked paused, with the idle timer cleared, before the range and scale are set and PLAY is sent.
t_zqapi_int zqapi_stream_isma_scale(ts_zqapi_stream *stream, t_zqapi_int scale, const char *) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  ts_zqapi_isma *isma = client_of(stream);
  if (scale < -64 || scale > 64) {
    fail_control(stream, "can not set isma scale");
    return 0;
  }
  bool paused = false;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    paused = stream->paused != 0;
  }
  if (!paused && isma->method(isma, def_zqapi_isma_method_pause) != 1) {
    fail_control(stream, "can not pause");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->paused = 1;
    shadow->idle_timer_start = 0;
  }
  {
    std::lock_guard<std::mutex> hold(isma->lock);
    set_restart_range(stream, isma);
    // Sent in thousandths: scale 2 becomes 2000 and −4 becomes −4000.
    isma->base.scale = scale * 1000;
  }
  if (isma->method(isma, def_zqapi_isma_method_play) != 1) {
    fail_control(stream, "can not set isma scale");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->paused = 0;
    stream->eos = 0;
    stream->error = 0;
    shadow->scale = scale;
    shadow->flags |= def_zqapi_stream_shadow_resumed;
    stream->changed.notify_all();
  }
  if (stream->debug_level >= 100000) zqapi_printf("stream: [MESSAGE] scale %d\n", scale);
  return 1;
}

void zqapi_stream_isma_close(ts_zqapi_stream_shadow_context *shadow) {
  auto *isma = static_cast<ts_zqapi_isma *>(shadow->isma);
  auto *state = static_cast<ts_zqapi_stream_isma_state *>(shadow->state);
  // TEARDOWN is sent only for a session marked open whose socket is still valid, not dropped, and
  // not closed after a reply.
  if (isma != nullptr && state != nullptr && state->session_open != 0 && isma->base.socket >= 0 &&
      isma->base.dropped == 0 && isma->base.close_after_reply == 0) {
    // Without a TEARDOWN a server sending over UDP goes on until its own
    // time-out.  The answer is not worth a long wait.
    isma->timeout.receive = std::min<t_zqapi_int>(isma->timeout.receive, 2000);
    isma->method(isma, def_zqapi_isma_method_teardown);
  }
  zqapi_close_isma(isma);
  // The pointers are cleared so the shadow no longer refers to the freed client and state.
  shadow->isma = nullptr;
  delete state;
  shadow->state = nullptr;
}

// Runs OPTIONS, DESCRIBE, SETUP and PLAY in order, and any step that does not answer 1 fails the
// start with the client left on the shadow for close.
t_zqapi_int zqapi_stream_rtsp_start(ts_zqapi_stream *stream) {
  ts_zqapi_isma *isma = zqapi_stream_isma_open(stream);
  if (!ZQAPI_CHECK(isma != nullptr, "s_shadow_context->isma != ((struct ts_zqapi_isma *)0)")) return 0;
  if (isma->set_uri(isma, "%s", stream->uri->uri) != 1) {
    ZQAPI_FAIL("invalid uri");
    return 0;
  }
  if (isma->connect(isma) != 1) {
    ZQAPI_FAIL("can not connect");
    return 0;
  }
  if (isma->method(isma, def_zqapi_isma_method_options) != 1) {
    ZQAPI_FAIL("can not method - options");
    return 0;
  }
  if (isma->method(isma, def_zqapi_isma_method_describe) != 1) {
    ZQAPI_FAIL("can not method - describe");
    return 0;
  }
  if (isma->method(isma, def_zqapi_isma_method_setup_ex) != 1) {
    ZQAPI_FAIL("can not method - setup");
    return 0;
  }
  // Marked after SETUP and before PLAY, so a failed PLAY still gets a TEARDOWN at close.
  state_of(stream)->session_open = 1;
  if (isma->method(isma, def_zqapi_isma_method_play) != 1) {
    ZQAPI_FAIL("can not method - play");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->total_size = 0;
    stream->offset = 0;
    stream->seekable = 1;
  }
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] enable isma direct service\n");
  // Queued last, so the header is the first packet the consumer reads.
  zqapi_stream_isma_queue_header(stream);
  return 1;
}

// Same slot order as the HTTP tables, here with this file's pause, resume and scale.
const ts_zqapi_stream_direct_ops g_zqapi_stream_rtsp_ops = {
    zqapi_stream_rtsp_start,
    zqapi_stream_isma_get_packet,
    nullptr,
    zqapi_stream_isma_pause,
    zqapi_stream_isma_resume,
    zqapi_stream_isma_scale,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    zqapi_stream_isma_close,
};
