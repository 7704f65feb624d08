/*
 * Turns a URI into a queue of packets that a consumer takes, behind one lock (`stream->lock`) and
 * one condition (`stream->changed`) that guard the queue, the end and error flags, the pause flag,
 * the offset and the generation counter. A start picks a source by trying the user services first,
 * then the rows of `g_source_table`, then the plain file source. A threaded source runs in a
 * service thread whose loop, `zqapi_stream_service_run`, reads through the row's ops and appends
 * packets. A direct source has a shadow context instead and makes its packets on demand inside
 * `get_packet`. Seeks and restarts bump the generation, so anything read for an older generation
 * is discarded instead of queued.
 */
#include "source.zqapi/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/vt.h"
#include "source/break.h"
#include "source/thread.h"

// ---- service threads ---------------------------------------------------------
// A stream service is a corvex service thread (source/thread.h) that knows its
// stream: the handshake, the stop request and the join are the library's; the
// close-notify handler wakes a service waiting on the stream's condition.

struct ts_zqapi_stream_service {
  ts_corvex_service *corvex = nullptr;  // set by the service thread before the handler runs
  t_zqapi_stream_service_handler handler = nullptr;
  ts_zqapi_stream *stream = nullptr;
};

namespace {

// Entry point of the service thread. It stores the corvex record before the handler runs, because
// ack, error and break all reach the library through `service->corvex`.
void run_stream_service(ts_corvex_service *corvex, void *argument) {
  auto *service = static_cast<ts_zqapi_stream_service *>(argument);
  service->corvex = corvex;
  service->handler(service, service->stream);
}

// Close-notify handler. Notifying under the stream lock means a waiter that has checked its
// condition but not yet started waiting cannot miss the wake-up. A null context has nothing to
// wake, and the result is always 0.
t_zqapi_int wake_stream(ts_corvex_service *, void *context) {
  auto *stream = static_cast<ts_zqapi_stream *>(context);
  if (stream != nullptr) {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->changed.notify_all();
  }
  return 0;
}

}  // namespace

// A null handler gives null. The record is allocated here and freed either on a failed open or by
// `zqapi_close_stream_service`, and a null name falls back to "stream_service".
ts_zqapi_stream_service *zqapi_open_stream_service(const char *name, t_zqapi_stream_service_handler handler,
                                                   ts_zqapi_stream *stream) {
  if (handler == nullptr) return nullptr;
  auto *service = new ts_zqapi_stream_service;
  service->handler = handler;
  service->stream = stream;
  // The opener learns of the corvex record through the service's own field:
  // the acknowledgement, taken under the record's lock, orders the two.
  if (corvex_open_service_ex(name != nullptr ? name : "stream_service", run_stream_service, service) == nullptr) {
    delete service;
    return nullptr;
  }
  // Registered only after the open has returned, with the stream as context, so closing the
  // service wakes anyone waiting on `stream->changed`.
  corvex_set_service_close_notify(service->corvex, wake_stream, stream);
  return service;
}

// The corvex record is closed before the record the handler was given is freed. The result is
// always null so callers can assign it back, as `stop_service` does.
ts_zqapi_stream_service *zqapi_close_stream_service(ts_zqapi_stream_service *service) {
  if (service == nullptr) return nullptr;
  corvex_close_service(service->corvex);
  delete service;
  return nullptr;
}

// Tells the opener that the start succeeded. There is no null check, so the service must be valid.
void zqapi_ack_stream_service(ts_zqapi_stream_service *service) { corvex_ack_service(service->corvex); }

// Once the status has left waiting, a start can no longer fail, so a later call does nothing.
void zqapi_error_stream_service(ts_zqapi_stream_service *service) {
  // Only a service that has not come up yet fails its start.
  if (corvex_get_service_status(service->corvex) == def_corvex_service_waiting) corvex_error_service(service->corvex);
}

// A null service never reports a break, so a loop guarded by this call would run until something
// else stops it.
t_zqapi_int zqapi_break_stream_service(ts_zqapi_stream_service *service) {
  return service != nullptr && corvex_break_service(service->corvex) != 0 ? 1 : 0;
}

// Lets code that polls a flag, rather than calling into the library, see the stop request; null
// for a null service.
const std::atomic<int> *zqapi_stream_service_stop_flag(ts_zqapi_stream_service *service) {
  return service != nullptr ? &service->corvex->stop : nullptr;
}

// ---- helpers for services ----------------------------------------------------

void zqapi_stream_message(ts_zqapi_stream *stream, t_zqapi_int level, const char *format, ...) {
  // Prints only when the stream's `debug_level` is at least `level`; a null stream prints nothing.
  if (stream == nullptr || stream->debug_level < level) return;
  va_list args;
  va_start(args, format);
  zqapi_vprintf(format, args);
  va_end(args);
}

// The same append, followed by a wake-up for every waiter; use the quiet form to add several
// packets and wake once.
void zqapi_stream_append_locked(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet) {
  zqapi_stream_append_quiet_locked(stream, packet);
  stream->changed.notify_all();
}

// Each packet takes the stream offset as it was before the packet, so offsets run on without gaps.
// For example, at offset 1000 a 500-byte packet gets offset 1000 and leaves the stream at 1500.
// `total_size` keeps the largest offset ever reached, so it does not shrink after a seek back. The
// caller must hold the lock.
void zqapi_stream_append_quiet_locked(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet) {
  packet->next = nullptr;
  packet->offset = stream->offset;
  if (stream->tail != nullptr)
    stream->tail->next = packet;
  else
    stream->head = packet;
  stream->tail = packet;
  stream->packet_count += 1;
  stream->total_packet_size += packet->size;
  stream->offset += packet->size;
  stream->total_size = std::max(stream->total_size, stream->offset);
}

// Merges the stream's own settings with the defaults the caller passes in. A positive
// `packet_size` overrides the read size.
ts_zqapi_stream_limits zqapi_stream_limits_locked(ts_zqapi_stream *stream, t_zqapi_int default_read_size,
                                                  t_zqapi_uint default_byte_limit, t_zqapi_int default_packet_limit) {
  ts_zqapi_stream_limits limits{};
  limits.read_size = stream->packet_size > 0 ? stream->packet_size : default_read_size;
  // A packet limit of 0 means 4096. A negative limit, which is what `zqapi_open_stream` sets,
  // stays negative unless the caller's default is positive, and a negative limit means no packet
  // cap in `zqapi_stream_full_locked`.
  limits.packet_limit = stream->packet_limit == 0 ? 4096 : stream->packet_limit;
  if (stream->packet_limit < 0 && default_packet_limit > 0) limits.packet_limit = default_packet_limit;
  // A byte limit of 0 takes the default, which may itself be 0, meaning no byte cap.
  limits.byte_limit = stream->byte_limit != 0 ? stream->byte_limit : default_byte_limit;
  return limits;
}

// Full when a positive packet limit or a nonzero byte limit is reached or passed. For example,
// with a byte limit of 1048576, exactly 1048576 queued bytes already count as full.
bool zqapi_stream_full_locked(ts_zqapi_stream *stream, const ts_zqapi_stream_limits &limits) {
  if (limits.packet_limit > 0 && stream->packet_count >= limits.packet_limit) return true;
  return limits.byte_limit != 0 && stream->total_packet_size >= limits.byte_limit;
}

// Unlike `end_at`, this ends the stream whatever generation is current.
void zqapi_stream_end(ts_zqapi_stream *stream, t_zqapi_int failed) {
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->eos = 1;
  if (failed) stream->error = 1;
  stream->changed.notify_all();
}

// Clears position and end state for a live source, which has no size and cannot seek. The queue
// and the pause flag are left as they are.
void zqapi_stream_live_reset(ts_zqapi_stream *stream) {
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = 0;
  stream->total_size = 0;
  stream->seekable = 0;
  stream->eos = 0;
  stream->error = 0;
}

// The reset comes before the ack so the opener never sees a stale end or error from an earlier
// run.
void zqapi_stream_live_ready(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  zqapi_stream_live_reset(stream);
  zqapi_ack_stream_service(service);
}

// The wait is clamped to between 1 ms and one break slice, so a break request is seen within a
// slice and a wait of 0 ms never turns into a busy spin (0 becomes 1). It can return early on a
// notify, so callers check their condition again.
void zqapi_stream_wait_locked(ts_zqapi_stream *stream, std::unique_lock<std::mutex> &lock, t_zqapi_int ms) {
  stream->changed.wait_for(lock, std::chrono::milliseconds(std::clamp(ms, 1, def_corvex_break_slice_ms)));
}

// Sets a low-water mark at half of each limit, and `zqapi_stream_get_packet` wakes the producer
// only once the queue is at or below it. For example, a 64-packet limit wakes it at 32 packets.
// With no packet limit the mark is -1 and is ignored; with no byte limit it is UINT32_MAX, which
// any queue meets.
void zqapi_stream_wait_room_locked(ts_zqapi_stream *stream, std::unique_lock<std::mutex> &lock,
                                   const ts_zqapi_stream_limits &limits) {
  stream->room_mark_set = 1;
  stream->room_mark_packets = limits.packet_limit > 0 ? limits.packet_limit / 2 : -1;
  stream->room_mark_bytes = limits.byte_limit != 0 ? limits.byte_limit / 2 : UINT32_MAX;
  zqapi_stream_wait_locked(stream, lock, def_corvex_break_slice_ms);
  // Cleared after the wait whether it ended by a wake-up or by timing out; until then `get_packet`
  // holds back its notifications above the mark.
  stream->room_mark_set = 0;
}

// Waits while the end flag stays set. It returns 1 as soon as a seek or resume clears the flag,
// and 0 on a break.
t_zqapi_int zqapi_stream_idle_after_end(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  std::unique_lock<std::mutex> guard(stream->lock);
  while (!zqapi_break_stream_service(service)) {
    if (stream->eos == 0) return 1;
    zqapi_stream_wait_locked(stream, guard, def_corvex_break_slice_ms);
  }
  return 0;
}

// The idle limit divided by 10 (rounded down, at least 1), times 100 ms. For example, 35 gives 300
// ms, and 0 or 5 gives 100 ms.
t_zqapi_int64 zqapi_stream_idle_budget_ms(t_zqapi_int idle_limit) {
  return static_cast<t_zqapi_int64>(std::max<t_zqapi_int>(idle_limit / 10, 1)) * 100;
}

// A negative budget never expires; otherwise the budget expires once the time since the last data
// reaches it.
bool zqapi_stream_idle_expired(t_zqapi_int64 budget_ms, t_zqapi_int64 last_data_ms) {
  return budget_ms >= 0 && corvex_monotonic_ms() - last_data_ms >= budget_ms;
}

// What is left of the budget, clamped to between 1 ms and one slice. For example, a 300 ms budget
// with 250 ms gone gives 50. A negative budget waits a full slice.
int zqapi_stream_idle_wait_ms(t_zqapi_int64 budget_ms, t_zqapi_int64 last_data_ms) {
  if (budget_ms < 0) return def_corvex_break_slice_ms;
  t_zqapi_int64 left = budget_ms - (corvex_monotonic_ms() - last_data_ms);
  return static_cast<int>(std::clamp<t_zqapi_int64>(left, 1, def_corvex_break_slice_ms));
}

// ---- the shared service loop ---------------------------------------------------

namespace {

// The row's defaults fill in what the stream leaves unset.
ts_zqapi_stream_limits row_limits_locked(ts_zqapi_stream *stream, const ts_zqapi_stream_defaults &defaults) {
  ts_zqapi_stream_limits limits =
      zqapi_stream_limits_locked(stream, defaults.read_size, defaults.byte_limit, defaults.packet_limit);
  // With no byte limit from either the stream or the row, the cap becomes a number of reads times
  // the read size, limited by `byte_limit_cap` and computed in 64 bits so the product cannot wrap.
  // For example, 16 reads of 32768 bytes with a cap of 1048576 give 524288.
  if (limits.byte_limit == 0 && defaults.byte_limit_reads != 0)
    limits.byte_limit = static_cast<t_zqapi_uint>(std::min<t_zqapi_uint64>(
        static_cast<t_zqapi_uint64>(defaults.byte_limit_reads) * static_cast<t_zqapi_uint64>(limits.read_size),
        defaults.byte_limit_cap));
  return limits;
}

// The end (or failure) of what was read at `generation`: a seek since then
// asked for another range, which goes on.
void end_at(ts_zqapi_stream *stream, t_zqapi_uint generation, bool failed) {
  std::lock_guard<std::mutex> guard(stream->lock);
  // A seek bumps the generation and clears the end flag. Setting the flag here would end the new
  // range with the end of the old one.
  if (stream->generation != generation) return;
  stream->eos = 1;
  if (failed) stream->error = 1;
  stream->changed.notify_all();
}

// The read's data as a packet: the buffer itself when the read filled most
// of it (a fresh one is made for the next read), else a copy of its size.
ts_zqapi_stream_packet *packet_of(ts_zqapi_stream_read &read, unsigned char *&buffer) {
  // `calloc` leaves `next` and every other field zeroed.
  auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
  if (!ZQAPI_CHECK(packet != nullptr, "s_packet != ((struct ts_zqapi_stream_packet *)0)")) return nullptr;
  // The read filled at least half the buffer, so the buffer is handed over and set to null, and
  // the loop allocates a new one. For example, with a 65536-byte buffer, 40000 bytes are handed
  // over as they are, while 1000 bytes are copied and the buffer is kept.
  if (read.got * 2 >= read.size) {
    packet->data = buffer;
    buffer = nullptr;
  } else {
    packet->data = static_cast<unsigned char *>(std::malloc(read.got));
    if (!ZQAPI_CHECK(packet->data != nullptr, "s_packet->data != __zqapi_null__")) {
      std::free(packet);
      return nullptr;
    }
    std::memcpy(packet->data, read.buffer, read.got);
  }
  packet->size = static_cast<t_zqapi_uint>(read.got);
  return packet;
}

}  // namespace

// Body of a threaded source's service. The state that may change between passes is checked under
// the lock. The idle check and the read happen without it, and the read's packets are appended
// under it again. It returns -1 when the source cannot be opened, and 0 once a break ends the
// loop.
t_zqapi_int zqapi_stream_service_run(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  const ts_zqapi_stream_source *row = stream->row;
  const ts_zqapi_stream_source_ops *ops = row->threaded;
  const ts_zqapi_stream_defaults &defaults = row->defaults;
  // The source is opened on the service thread. On failure the start is failed through
  // `zqapi_error_stream_service` and the service is never acknowledged.
  void *source = ops->open(service, stream);
  if (source == nullptr) {
    zqapi_error_stream_service(service);
    return -1;
  }
  t_zqapi_uint generation = 0;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    // Read before the ack, so a seek made after the start completes counts as a change of
    // generation.
    generation = stream->generation;
  }
  zqapi_ack_stream_service(service);

  // Idle time is measured on the clock, not by counting empty waits: a wait
  // cut short by a signal must neither count as idle nor restart the count.
  std::int64_t last_data_ms = corvex_monotonic_ms();
  unsigned char *buffer = nullptr;
  t_zqapi_size buffer_size = 0;
  unsigned long dropped = 0;
  while (!zqapi_break_stream_service(service)) {
    std::unique_lock<std::mutex> guard(stream->lock);
    // Recomputed on every pass, because the consumer may change the stream's settings at any time.
    const ts_zqapi_stream_limits limits = row_limits_locked(stream, defaults);
    // At the end, the service idles until the flag clears or a break comes. The idle clock
    // restarts so the time spent at the end is not counted as silence of the new range.
    if (stream->eos != 0) {
      guard.unlock();
      if (zqapi_stream_idle_after_end(service, stream) == 0) break;
      last_data_ms = corvex_monotonic_ms();
      continue;
    }
    const bool paused = stream->paused != 0;
    // Rows that hold back while paused do not read at all. Rows that drop while paused read on and
    // discard further down.
    if (paused && defaults.when_paused == def_zqapi_stream_full_block) {
      zqapi_stream_wait_locked(stream, guard, def_corvex_break_slice_ms);
      last_data_ms = corvex_monotonic_ms();  // held back is not idle
      continue;
    }
    // With a blocking row and a full queue, the service waits for the consumer to drain the queue
    // to half its limits.
    if (!paused && defaults.when_full == def_zqapi_stream_full_block && zqapi_stream_full_locked(stream, limits)) {
      zqapi_stream_wait_room_locked(stream, guard, limits);
      last_data_ms = corvex_monotonic_ms();
      continue;
    }
    // The seek has already set the offset. The generation is taken first, so a failed reposition
    // is not retried, and ends the stream as failed, which the next pass sees as the end. A source
    // without a reposition op just keeps reading from where it is.
    if (stream->generation != generation) {
      generation = stream->generation;
      if (ops->reposition != nullptr && !ops->reposition(source, stream->offset)) {
        stream->eos = 1;
        stream->error = 1;
        stream->changed.notify_all();
        continue;
      }
    }
    // Copied under the lock, because the consumer may change it.
    const t_zqapi_int idle_limit = stream->idle_limit;
    guard.unlock();

    // -1 means the stream never ends for silence: the idle limit is negative, or it is 0 on a row
    // that sets `idle_zero_waits`. An idle limit of 0 on any other row gives a 100 ms budget.
    const t_zqapi_int64 budget = idle_limit < 0 || (idle_limit == 0 && defaults.idle_zero_waits != 0)
                                     ? -1
                                     : zqapi_stream_idle_budget_ms(idle_limit);
    // Silence ends the current range as a plain end, not a failure.
    if (zqapi_stream_idle_expired(budget, last_data_ms)) {
      end_at(stream, generation, false);
      continue;
    }
    const auto read_size = static_cast<t_zqapi_size>(limits.read_size);
    // The buffer is replaced when `packet_of` handed it over or when the read size has changed. If
    // it cannot be allocated, the range ends as failed and the loop goes on to idle at the end.
    if (buffer == nullptr || buffer_size != read_size) {
      std::free(buffer);
      buffer_size = read_size;
      buffer = static_cast<unsigned char *>(std::malloc(buffer_size));
      if (!ZQAPI_CHECK(buffer != nullptr, "s_data != __zqapi_null__")) {
        end_at(stream, generation, true);
        continue;
      }
    }
    // The read waits no longer than the idle budget has left, so the loop gets back in time to
    // check for idleness and for a break.
    ts_zqapi_stream_read read{buffer, buffer_size, 0, nullptr, zqapi_stream_idle_wait_ms(budget, last_data_ms)};
    const t_zqapi_int result = ops->read(source, stream, &read);
    // Nothing was read: the idle clock keeps running.
    if (result == def_zqapi_stream_read_none) continue;
    // Any other result ends the current generation, and only `def_zqapi_stream_read_failed` marks
    // it as an error.
    if (result != def_zqapi_stream_read_data) {
      end_at(stream, generation, result == def_zqapi_stream_read_failed);
      continue;
    }
    last_data_ms = corvex_monotonic_ms();
    // A source may hand over its own chain of packets. Otherwise the bytes in the buffer become
    // one packet, and if that allocation fails the check reports it and this read adds nothing.
    if (read.packets == nullptr && read.got > 0) read.packets = packet_of(read, buffer);

    // The whole chain goes in under one lock, and the consumer is woken once.
    ts_zqapi_stream_packet *rejected = nullptr;
    unsigned long overflowed = 0;
    {
      std::lock_guard<std::mutex> append_guard(stream->lock);
      // False when a seek came during the read, so the bytes belong to the old position.
      const bool current = stream->generation == generation;  // else read before a seek
      // A live source reads on while paused and drops what it read; a
      // source that holds back keeps a read that was under way when the
      // pause came, or its bytes would be lost.
      const bool discard = stream->paused != 0 && defaults.when_paused == def_zqapi_stream_full_drop;
      // A blocking row appends even beyond the limits: its gate is the wait for room above, and
      // one read's chain may overshoot it. A dropping row checks each packet against the limits.
      bool appended = false;
      while (read.packets != nullptr) {
        ts_zqapi_stream_packet *packet = read.packets;
        read.packets = packet->next;
        if (current && !discard &&
            (defaults.when_full == def_zqapi_stream_full_block || !zqapi_stream_full_locked(stream, limits))) {
          zqapi_stream_append_quiet_locked(stream, packet);
          appended = true;
          continue;
        }
        // Only packets dropped because the queue was full are counted. Stale and paused packets
        // are dropped silently.
        if (current && !discard) ++overflowed;
        packet->next = rejected;
        rejected = packet;
      }
      // One notify for the whole chain, and none when nothing was appended.
      if (appended) stream->changed.notify_all();
    }
    // Freed outside the lock. With the default `free_packet`, a null chain frees nothing.
    stream->free_packet(stream, rejected);
    // `dropped` lasts for the whole service, so a report goes out for the 1st, 101st, 201st…
    // dropped packet; 250 drops give 3 reports.
    for (; overflowed > 0; --overflowed)
      if (dropped++ % 100 == 0) ZQAPI_FAIL("overflow packet buffer");
  }
  // After a break, the service frees its buffer and closes the source on its own thread.
  std::free(buffer);
  ops->close(source);
  return 0;
}

// Called by a direct source after reading into `packet`. 0 bytes means the end, and a negative
// count means a failure, which also sets the shadow error flag; either way the packet is freed and
// null is returned. With data, the packet gets the shadow flags, and the resumed flag is then
// cleared, so only the first packet after a resume carries it.
ts_zqapi_stream_packet *zqapi_stream_direct_read_done(ts_zqapi_stream *stream, ts_zqapi_stream_packet *packet,
                                                      t_zqapi_ssize got) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (got <= 0) {
    stream->free_packet(stream, packet);
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->eos = 1;
    if (got < 0) {
      stream->error = 1;
      shadow->flags |= def_zqapi_stream_shadow_error;
    }
    return nullptr;
  }
  packet->size = static_cast<t_zqapi_uint>(got);
  packet->shadow_flags = shadow->flags;
  shadow->flags &= ~def_zqapi_stream_shadow_resumed;
  std::lock_guard<std::mutex> guard(stream->lock);
  // The offset is given under the lock, like an appended packet's, so offsets stay contiguous.
  packet->offset = stream->offset;
  stream->offset += packet->size;
  stream->total_size = std::max(stream->total_size, stream->offset);
  return packet;
}

// Pausing twice is reported and refused; the stream itself is left alone.
bool zqapi_stream_may_pause_locked(ts_zqapi_stream *stream, const char *file, const char *function, int line) {
  if (stream->paused == 0) return true;
  (void)zqapi_assert_gateway(0, file, function, line, "already pause");
  return false;
}

// Marks the stream paused and zeroes the shadow's idle timer, then wakes waiters so they see the
// pause.
void zqapi_stream_hold_locked(ts_zqapi_stream *stream) {
  stream->paused = 1;
  stream->shadow_context->idle_timer_start = 0;
  stream->changed.notify_all();
}

// A resume of a stream that is not paused is reported, ends the stream and sets the shadow error
// flag. Waiters are woken to see this.
bool zqapi_stream_may_resume_locked(ts_zqapi_stream *stream, const char *file, const char *function, int line) {
  if (stream->paused != 0) return true;
  (void)zqapi_assert_gateway(0, file, function, line, "s_stream->paused != 0");
  stream->eos = 1;
  stream->shadow_context->flags |= def_zqapi_stream_shadow_error;
  stream->changed.notify_all();
  return false;
}

// A live source has no position to hold: pausing only stops reading and
// its idle clock; only a paused stream resumes, and a resume out of turn
// ends the stream as failed (waiters are woken to see it).
t_zqapi_int zqapi_stream_live_pause(ts_zqapi_stream *stream, const char *) {
  std::lock_guard<std::mutex> guard(stream->lock);
  if (!zqapi_stream_may_pause_locked(stream)) return 0;
  zqapi_stream_hold_locked(stream);
  return 1;
}

// The resumed flag reaches the consumer on the next packet, through
// `zqapi_stream_direct_read_done`.
t_zqapi_int zqapi_stream_live_resume(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  std::lock_guard<std::mutex> guard(stream->lock);
  if (!zqapi_stream_may_resume_locked(stream)) return 0;
  stream->paused = 0;
  shadow->flags |= def_zqapi_stream_shadow_resumed;
  return 1;
}

// ---- packets -------------------------------------------------------------------

namespace {

// Reports a null stream through the check and returns the given result from the enclosing
// function.
#define CHECK_STREAM(stream, result)                                                               \
  do {                                                                                             \
    if (!ZQAPI_CHECK((stream) != nullptr, "s_stream != ((struct ts_zqapi_stream *)0)")) return result; \
  } while (0)

// Size 0 gives a zeroed packet with null data. Otherwise the packet holds a copy of `data`, or
// zeros when `data` is null.
ts_zqapi_stream_packet *zqapi_stream_new_packet(ts_zqapi_stream *, const void *data, t_zqapi_uint size) {
  if (size == 0) {
    auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
    (void)ZQAPI_CHECK(packet != nullptr, "s_packet != ((struct ts_zqapi_stream_packet *)0)");
    return packet;
  }
  ts_zqapi_stream_packet *packet = zqapi_stream_new_read_packet(size);
  if (packet == nullptr) return nullptr;
  if (data != nullptr)
    std::memcpy(packet->data, data, size);
  else
    std::memset(packet->data, 0, size);
  return packet;
}

// Frees a whole chain, following `next`. It always returns null so callers can assign the result
// back.
ts_zqapi_stream_packet *zqapi_stream_free_packet(ts_zqapi_stream *, ts_zqapi_stream_packet *packet) {
  while (packet != nullptr) {
    ts_zqapi_stream_packet *next = packet->next;
    std::free(packet->data);
    std::free(packet);
    packet = next;
  }
  return nullptr;
}

// Empties the queue and zeroes its counters, then wakes waiters so a producer waiting for room
// sees it. The caller must hold the lock.
void drop_queue_locked(ts_zqapi_stream *stream) {
  zqapi_stream_free_packet(stream, stream->head);
  stream->head = stream->tail = nullptr;
  stream->packet_count = 0;
  stream->total_packet_size = 0;
  stream->changed.notify_all();
}

// A queued packet is taken whenever there is one. Only a direct source with an empty queue makes
// one through its ops.
ts_zqapi_stream_packet *zqapi_stream_get_packet(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, nullptr);
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow == nullptr || stream->head != nullptr) {
    std::lock_guard<std::mutex> guard(stream->lock);
    ts_zqapi_stream_packet *packet = stream->head;
    if (packet == nullptr) return nullptr;
    stream->head = packet->next;
    if (stream->head == nullptr) stream->tail = nullptr;
    packet->next = nullptr;
    stream->packet_count -= 1;
    stream->total_packet_size -= packet->size;
    // With a room mark set, the producer is woken only once the queue meets both marks, and the
    // mark is then cleared. Above the marks, no notify is sent, and the producer's wait simply
    // times out after a slice.
    if (stream->room_mark_set == 0 ||
        (stream->total_packet_size <= stream->room_mark_bytes &&
         (stream->room_mark_packets < 0 || stream->packet_count <= stream->room_mark_packets))) {
      stream->room_mark_set = 0;
      stream->changed.notify_all();
    }
    return packet;
  }
  return shadow->ops->get_packet(stream);
}

t_zqapi_int zqapi_stream_get_packet_count(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->packet_count;
}

// The end counts only once the queue is empty, so the consumer drains what was read before the
// end.
t_zqapi_int zqapi_stream_check_eos(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->eos == 1 && stream->packet_count == 0 ? 1 : 0;
}

t_zqapi_uint64 zqapi_stream_get_offset(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->offset;
}

t_zqapi_uint64 zqapi_stream_get_total_size(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->total_size;
}

t_zqapi_uint zqapi_stream_get_total_packet_size(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->total_packet_size;
}

// The new text is parsed first, so a text that fails to parse keeps the old URI and returns 0.
t_zqapi_int zqapi_stream_set_uri(ts_zqapi_stream *stream, const char *text) {
  CHECK_STREAM(stream, 0);
  ts_zqapi_uri *uri = zqapi_open_uri(text);
  if (uri == nullptr) return 0;
  zqapi_close_uri(stream->uri);
  stream->uri = uri;
  return 1;
}

// Only descriptors that are not negative are closed (`start_row` sets them to -1). They are closed
// before the source's own close runs, and the result is always null.
ts_zqapi_stream_shadow_context *close_shadow(ts_zqapi_stream_shadow_context *shadow) {
  if (shadow == nullptr) return nullptr;
  for (int fd : {shadow->handle, shadow->session_socket, shadow->data_socket})
    if (fd >= 0) close(fd);
  if (shadow->ops != nullptr && shadow->ops->close != nullptr) shadow->ops->close(shadow);
  delete shadow;
  return nullptr;
}

// ---- source table ----------------------------------------------------------------
// Tried in order; a row with a sub-type matches only that sub-type, a row
// without one any.  A new source is a row here and a file of its own.

constexpr ts_zqapi_stream_defaults def_file_defaults = {
    32768, 0, 0, 16, 1048576, def_zqapi_stream_full_block, def_zqapi_stream_full_block, 0};
constexpr ts_zqapi_stream_defaults def_tcp_defaults = {
    65536, 0, 4194304, 0, 0, def_zqapi_stream_full_block, def_zqapi_stream_full_drop, 1};
constexpr ts_zqapi_stream_defaults def_udp_defaults = {
    65536, 0, 0, 64, 4194304, def_zqapi_stream_full_drop, def_zqapi_stream_full_drop, 1};
constexpr ts_zqapi_stream_defaults def_ftp_defaults = {
    32768, 4096, 524288, 0, 0, def_zqapi_stream_full_block, def_zqapi_stream_full_block, 0};
constexpr ts_zqapi_stream_defaults def_tftp_defaults = {
    512, 0, 1048576, 0, 0, def_zqapi_stream_full_block, def_zqapi_stream_full_block, 0};
constexpr ts_zqapi_stream_defaults def_mms_defaults = {
    32768, 0, 1048576, 0, 0, def_zqapi_stream_full_block, def_zqapi_stream_full_block, 0};
constexpr ts_zqapi_stream_defaults def_direct_defaults = {
    32768, 0, 0, 0, 0, def_zqapi_stream_full_block, def_zqapi_stream_full_block, 0};

// The first match wins, so the "file" rows with a sub-type come before the plain "file" row. Rows
// with threaded ops run in a service thread through `zqapi_stream_service_run`; rows with direct
// ops run in the caller through a shadow context.
const ts_zqapi_stream_source g_source_table[] = {
    {"file", "tsindexer", "stream_tsindexer", nullptr, &g_zqapi_stream_tsindexer_ops, 2, 0, nullptr, def_direct_defaults},
    {"file", "seek", "stream_seek_file", nullptr, &g_zqapi_stream_seek_file_ops, 1, 0, nullptr, def_direct_defaults},
    {"file", nullptr, "stream_file", &g_zqapi_stream_file_ops, nullptr, 0, 0, nullptr, def_file_defaults},
    {"pipe", nullptr, "stream_pipe", &g_zqapi_stream_file_ops, nullptr, 0, 0, nullptr, def_file_defaults},
    {"udp", nullptr, "stream_udp", &g_zqapi_stream_udp_ops, nullptr, 0, 0, nullptr, def_udp_defaults},
    {"multicast", nullptr, "stream_multicast", &g_zqapi_stream_udp_ops, nullptr, 0, 0, nullptr, def_udp_defaults},
    {"rtp", nullptr, "stream_rtp", &g_zqapi_stream_udp_ops, nullptr, 0, 0, nullptr, def_udp_defaults},
    {"ftp", nullptr, "stream_ftp", &g_zqapi_stream_ftp_ops, nullptr, 0, 0, nullptr, def_ftp_defaults},
    {"kvf", nullptr, "stream_kvf", &g_zqapi_stream_ftp_ops, nullptr, 0, 0, nullptr, def_ftp_defaults},
    {"kvf1", nullptr, "stream_kvf", &g_zqapi_stream_ftp_ops, nullptr, 0, 0, nullptr, def_ftp_defaults},
    {"rtsp", nullptr, "stream_isma", nullptr, &g_zqapi_stream_rtsp_ops, 3, 0, nullptr, def_direct_defaults},
    {"rtspu", nullptr, "stream_isma", nullptr, &g_zqapi_stream_rtsp_ops, 3, 0, nullptr, def_direct_defaults},
    {"mmshttp", nullptr, "stream_isma", nullptr, &g_zqapi_stream_mmshttp_ops, 4, 0, nullptr, def_direct_defaults},
    {"http", nullptr, "stream_isma", nullptr, &g_zqapi_stream_http_ops, 5, 0, nullptr, def_direct_defaults},
    {"https", nullptr, "stream_isma", nullptr, &g_zqapi_stream_http_ops, 5, 1, nullptr, def_direct_defaults},
    {"mms", nullptr, "stream_mms", &g_zqapi_stream_mms_ops, nullptr, 0, 0, nullptr, def_mms_defaults},
    {"tcp", nullptr, "stream_tcp", &g_zqapi_stream_tcp_ops, nullptr, 0, 0, nullptr, def_tcp_defaults},
    {"tftp", nullptr, "stream_tftp", &g_zqapi_stream_tftp_ops, nullptr, 0, 0, nullptr, def_tftp_defaults},
    {"tsindexer", nullptr, "stream_tsindexer", nullptr, &g_zqapi_stream_tsindexer_ops, 2, 0, nullptr, def_direct_defaults},
    {"wmls", nullptr, "stream_wmls", nullptr, &g_zqapi_stream_wmls_ops, 6, 0, nullptr, def_direct_defaults},
};

// Types and sub-types compare without regard to case. A null type on either side never matches,
// and a row without a sub-type matches a URI with any sub-type or none.
bool row_matches(const char *row_type, const char *row_sub_type, const ts_zqapi_uri *uri) {
  if (uri->type == nullptr || row_type == nullptr || strcasecmp(row_type, uri->type) != 0) return false;
  if (row_sub_type == nullptr) return true;
  return uri->sub_type != nullptr && strcasecmp(row_sub_type, uri->sub_type) == 0;
}

// The service is closed before the shadow context.
void stop_service(ts_zqapi_stream *stream) {
  stream->service = zqapi_close_stream_service(stream->service);
  stream->shadow_context = close_shadow(stream->shadow_context);
}

// A row marked as missing ends the stream as failed. A threaded row is stored in the stream, where
// `zqapi_stream_service_run` looks it up, and gets a service. A direct row gets a fresh shadow
// context, takes its kind, secure flag and ops from the row, and starts in the caller.
t_zqapi_int start_row(ts_zqapi_stream *stream, const ts_zqapi_stream_source *row) {
  if (row->missing != nullptr) {
    ZQAPI_FAILF("%s not available in this build [uri=%s]", row->missing, stream->uri->uri);
    zqapi_stream_end(stream, 1);
    return 0;
  }
  if (row->threaded != nullptr) {
    stream->row = row;
    return zqapi_stream_start_service(stream, row->service_name, zqapi_stream_service_run);
  }
  stream->shadow_context = new ts_zqapi_stream_shadow_context{};
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  shadow->kind = row->kind;
  shadow->secure = row->secure;
  shadow->ops = row->direct;
  shadow->handle = shadow->session_socket = shadow->data_socket = shadow->channel = -1;
  const t_zqapi_int result = row->direct->start(stream);
  // The source asks to be read as a plain file instead. The file source is threaded, so the second
  // call cannot fall back again.
  if (result == def_zqapi_stream_direct_fallback) {
    stream->shadow_context = close_shadow(stream->shadow_context);
    return start_row(stream, &g_zqapi_stream_file_source);
  }
  // Any result other than 1 or the fallback ends the stream as failed.
  if (result != 1) {
    stream->shadow_context = close_shadow(stream->shadow_context);
    zqapi_stream_end(stream, 1);
    return 0;
  }
  if (stream->debug_level >= 100000) zqapi_puts("stream: [MESSAGE] direct service start\n");
  return 1;
}

// A (re)start begins clean: nothing of the old source may leak into the new
// one.
void reset_for_start(ts_zqapi_stream *stream) {
  // The service is stopped before the lock is taken, because its thread takes the same lock. The
  // offset and the URI are not touched.
  stop_service(stream);
  std::lock_guard<std::mutex> guard(stream->lock);
  drop_queue_locked(stream);
  stream->eos = 0;
  stream->error = 0;
  stream->paused = 0;
  stream->seekable = 0;
  stream->total_size = 0;
  // A new generation, so that nothing left over from the previous one counts as current.
  stream->generation += 1;
  stream->room_mark_set = 0;
  stream->row = nullptr;
}

// Resets the stream, then tries the user services, then the table rows, then the plain file
// source. Without a URI it returns 0, after the reset.
t_zqapi_int zqapi_stream_start(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  reset_for_start(stream);
  if (stream->uri == nullptr) return 0;
  const ts_zqapi_uri *uri = stream->uri;
  // User services are tried in list order; `zqapi_stream_add_user_service` prepends, so the one
  // added last is tried first. An empty sub-type stored there matches any sub-type.
  for (ts_zqapi_stream_user_service *user = stream->user_service_head; user != nullptr; user = user->next) {
    if (row_matches(user->info.type, user->info.sub_type[0] != '\0' ? user->info.sub_type : nullptr, uri)) {
      if (stream->debug_level >= 100000)
        zqapi_printf("stream: [MESSAGE] \33[1;37mselect user service.\33[0m (type=\"%s\", sub_type=\"%s\", "
                     "service_name=\"%s\")\n",
                     user->info.type, user->info.sub_type, user->info.service_name);
      return zqapi_stream_start_service(stream, user->info.service_name, user->handler);
    }
  }
  for (const ts_zqapi_stream_source &row : g_source_table)
    if (row_matches(row.type, row.sub_type, uri)) return start_row(stream, &row);
  return start_row(stream, &g_zqapi_stream_file_source);
}

// Stops the source and sets the offset to 0. The queue is kept, so packets already read can still
// be taken.
t_zqapi_int zqapi_stream_stop(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  stop_service(stream);
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = 0;
  stream->changed.notify_all();
  return 1;
}

// Fails with a report unless the stream is seekable. A direct source seeks through its ops, and
// fails the same way when it has none.
t_zqapi_int zqapi_stream_seek(ts_zqapi_stream *stream, t_zqapi_uint64 offset) {
  CHECK_STREAM(stream, 0);
  std::unique_lock<std::mutex> guard(stream->lock);
  if (stream->seekable == 0) {
    guard.unlock();
    ZQAPI_FAIL("not supported seek");
    return 0;
  }
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  // For a threaded source, the queue is emptied and the offset set, and the new generation makes
  // the service loop reposition its source before its next read.
  if (shadow == nullptr) {
    // A service that has reached its end idles until the end flag clears:
    // the seek must clear it, or the service never sees the new position
    // and the consumer takes the old end for the end of the new range.
    drop_queue_locked(stream);
    stream->offset = offset;
    stream->generation += 1;
    stream->eos = 0;
    stream->error = 0;
    stream->changed.notify_all();
    return 1;
  }
  guard.unlock();
  if (shadow->ops->seek == nullptr) {
    ZQAPI_FAIL("not supported seek");
    return 0;
  }
  return shadow->ops->seek(stream, offset);
}

// A direct source with a pause op handles the pause itself. Otherwise only the flag is set, and
// the row's `when_paused` decides whether the service holds back or reads on and drops.
t_zqapi_int zqapi_stream_pause(ts_zqapi_stream *stream, const char *argument) {
  CHECK_STREAM(stream, 0);
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow != nullptr && shadow->ops->pause != nullptr) return shadow->ops->pause(stream, argument);
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->paused = 1;
  stream->changed.notify_all();
  return 1;
}

// Without a direct resume op, the end flag is also cleared, which a service idling at the end
// takes as the sign to go on.
t_zqapi_int zqapi_stream_resume(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow != nullptr && shadow->ops->resume != nullptr) return shadow->ops->resume(stream);
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->paused = 0;
  stream->eos = 0;
  stream->changed.notify_all();
  return 1;
}

// Only direct sources can change scale. A refused or failed scale ends the stream and sets the
// shadow error flag. The message reported comes from the ops' `no_scale` when it is set.
t_zqapi_int zqapi_stream_scale(ts_zqapi_stream *stream, t_zqapi_int scale, const char *argument) {
  CHECK_STREAM(stream, 0);
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow == nullptr) {
    ZQAPI_FAIL("not supported scale");
    return 0;
  }
  if (shadow->ops->scale != nullptr) {
    if (shadow->ops->scale(stream, scale, argument) == 1) return 1;
  } else {
    ZQAPI_FAIL(shadow->ops->no_scale != nullptr ? shadow->ops->no_scale : "not supported scale");
  }
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->eos = 1;
  shadow->flags |= def_zqapi_stream_shadow_error;
  return 0;
}

// Reports the text and gives 0; a null stream is reported by the check instead.
t_zqapi_uint64 not_supported_pts(ts_zqapi_stream *stream, const char *text) {
  CHECK_STREAM(stream, 0);
  ZQAPI_FAIL(text);
  return 0;
}
// The direct ops of a stream, or null for a null stream or a threaded source.
const ts_zqapi_stream_direct_ops *ops_of(const ts_zqapi_stream *s) {
  return s != nullptr && s->shadow_context != nullptr ? s->shadow_context->ops : nullptr;
}
t_zqapi_uint64 zqapi_stream_get_first_pts(ts_zqapi_stream *s) {
  const ts_zqapi_stream_direct_ops *ops = ops_of(s);
  if (ops != nullptr && ops->get_first_pts != nullptr) return ops->get_first_pts(s);
  return not_supported_pts(s, "not supported - get first pts");
}
t_zqapi_uint64 zqapi_stream_get_last_pts(ts_zqapi_stream *s) {
  const ts_zqapi_stream_direct_ops *ops = ops_of(s);
  if (ops != nullptr && ops->get_last_pts != nullptr) return ops->get_last_pts(s);
  return not_supported_pts(s, "not supported - get last pts");
}
t_zqapi_uint64 zqapi_stream_get_duration_pts(ts_zqapi_stream *s) {
  const ts_zqapi_stream_direct_ops *ops = ops_of(s);
  if (ops != nullptr && ops->get_duration_pts != nullptr) return ops->get_duration_pts(s);
  return not_supported_pts(s, "not supported - get duration pts");
}

// Null texts are stored as "". If any copy fails, everything already made is freed and -1 is
// returned. The entry is prepended, so it is tried before the ones added earlier.
t_zqapi_int zqapi_stream_add_user_service(ts_zqapi_stream *stream, const char *type, const char *sub_type,
                                const char *service_name, t_zqapi_stream_service_handler handler) {
  CHECK_STREAM(stream, -1);
  if (!ZQAPI_CHECK(handler != nullptr, "s_service_handler != ((__t_zqapi_stream_service_handler__)0)")) return -1;
  auto *entry = static_cast<ts_zqapi_stream_user_service *>(std::calloc(1, sizeof(ts_zqapi_stream_user_service)));
  if (entry == nullptr) return -1;
  entry->info.type = strdup(type != nullptr ? type : "");
  entry->info.sub_type = strdup(sub_type != nullptr ? sub_type : "");
  entry->info.service_name = strdup(service_name != nullptr ? service_name : "");
  bool ok = ZQAPI_CHECK(entry->info.type != nullptr, "s_new->info.type != __zqapi_null_string__") &&
            ZQAPI_CHECK(entry->info.sub_type != nullptr, "s_new->info.sub_type != __zqapi_null_string__") &&
            ZQAPI_CHECK(entry->info.service_name != nullptr, "s_new->info.service_name != __zqapi_null_string__");
  if (!ok) {
    std::free(entry->info.type);
    std::free(entry->info.sub_type);
    std::free(entry->info.service_name);
    std::free(entry);
    return -1;
  }
  entry->handler = handler;
  entry->next = stream->user_service_head;
  stream->user_service_head = entry;
  if (stream->debug_level > 99999)
    zqapi_printf("stream: [MESSAGE] \33[1;37madd user service.\33[0m (type=\"%s\", sub_type=\"%s\", "
                 "service_name=\"%s\")\n",
                 entry->info.type, entry->info.sub_type, entry->info.service_name);
  return 1;
}

// A direct op handles the request when there is one. Otherwise only a seekable threaded stream
// accepts it, and only its queue is dropped; the offset and generation stay as they are.
t_zqapi_int zqapi_stream_seek_time(ts_zqapi_stream *stream, const char *argument) {
  CHECK_STREAM(stream, 0);
  const ts_zqapi_stream_direct_ops *ops = ops_of(stream);
  if (ops != nullptr && ops->seek_time != nullptr) return ops->seek_time(stream, argument);
  std::lock_guard<std::mutex> guard(stream->lock);
  if (stream->seekable == 0 || stream->shadow_context != nullptr) {
    ZQAPI_FAIL("not supported seek");
    return 0;
  }
  drop_queue_locked(stream);
  return 1;
}

}  // namespace

// The row used when no other row matches, and for direct sources that ask to fall back. It has no
// type, so `row_matches` never selects it from the table.
const ts_zqapi_stream_source g_zqapi_stream_file_source = {
    nullptr, nullptr, "stream_file", &g_zqapi_stream_file_ops, nullptr, 0, 0, nullptr, def_file_defaults};

// At least one byte is allocated, so even a 0-byte packet has non-null data. Nothing is copied
// into it.
ts_zqapi_stream_packet *zqapi_stream_new_read_packet(t_zqapi_uint size) {
  auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
  if (!ZQAPI_CHECK(packet != nullptr, "s_packet != ((struct ts_zqapi_stream_packet *)0)")) return nullptr;
  packet->data = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (!ZQAPI_CHECK(packet->data != nullptr, "s_packet->data != __zqapi_null__")) {
    std::free(packet);
    return nullptr;
  }
  packet->size = size;
  return packet;
}

// A plain file is a URI with no type, or "file" without a sub-type, on a stream with no user
// services. It is started through the direct seek-file row, found by its ops, so it runs in the
// caller with no service thread. Any other URI takes the normal start.
t_zqapi_int zqapi_stream_start_in_caller(ts_zqapi_stream *stream) {
  CHECK_STREAM(stream, 0);
  const ts_zqapi_uri *uri = stream->uri;
  const bool plain_file = uri != nullptr && stream->user_service_head == nullptr &&
                          (uri->type == nullptr || (strcasecmp(uri->type, "file") == 0 && uri->sub_type == nullptr));
  if (!plain_file) return zqapi_stream_start(stream);
  reset_for_start(stream);
  for (const ts_zqapi_stream_source &row : g_source_table)
    if (row.direct == &g_zqapi_stream_seek_file_ops) return start_row(stream, &row);
  return start_row(stream, &g_zqapi_stream_file_source);
}

// The check reports a failed service, and the stream then has no service.
t_zqapi_int zqapi_stream_start_service(ts_zqapi_stream *stream, const char *name,
                                       t_zqapi_stream_service_handler handler) {
  stream->service = zqapi_open_stream_service(name, handler, stream);
  if (!ZQAPI_CHECK(stream->service != nullptr, "s_stream->service != __zqapi_null__")) return 0;
  return 1;
}


// ---- open and close ---------------------------------------------------------------

ts_zqapi_stream *zqapi_open_stream(const char *uri) {
  // Negative packet and idle limits mean no packet cap unless the row sets one, and no end for
  // silence. The entries point to this file's functions, and the URI must parse or the stream is
  // not made.
  if (uri == nullptr) return nullptr;
  auto *stream = new ts_zqapi_stream{};
  stream->packet_limit = -1;
  stream->idle_limit = -1;
  stream->keep_position = 1;
  stream->reserved_size = 1048576;
  stream->new_packet = zqapi_stream_new_packet;
  stream->free_packet = zqapi_stream_free_packet;
  stream->get_packet = zqapi_stream_get_packet;
  stream->get_packet_count = zqapi_stream_get_packet_count;
  stream->check_eos = zqapi_stream_check_eos;
  stream->get_offset = zqapi_stream_get_offset;
  stream->get_total_size = zqapi_stream_get_total_size;
  stream->get_total_packet_size = zqapi_stream_get_total_packet_size;
  stream->set_uri = zqapi_stream_set_uri;
  stream->start = zqapi_stream_start;
  stream->stop = zqapi_stream_stop;
  stream->seek = zqapi_stream_seek;
  stream->pause = zqapi_stream_pause;
  stream->resume = zqapi_stream_resume;
  stream->scale = zqapi_stream_scale;
  stream->get_first_pts = zqapi_stream_get_first_pts;
  stream->get_last_pts = zqapi_stream_get_last_pts;
  stream->get_duration_pts = zqapi_stream_get_duration_pts;
  stream->add_user_service = zqapi_stream_add_user_service;
  stream->seek_time = zqapi_stream_seek_time;
  if (zqapi_stream_set_uri(stream, uri) != 1) {
    ZQAPI_FAIL("can not set uri");
    delete stream;
    return nullptr;
  }
  return stream;
}

// The stop comes first, so the service thread is joined before the user services and the queue it
// may touch are freed.
ts_zqapi_stream *zqapi_close_stream(ts_zqapi_stream *stream) {
  if (stream == nullptr) return nullptr;
  zqapi_stream_stop(stream);
  for (ts_zqapi_stream_user_service *user = stream->user_service_head; user != nullptr;) {
    ts_zqapi_stream_user_service *next = user->next;
    std::free(user->info.type);
    std::free(user->info.sub_type);
    std::free(user->info.service_name);
    std::free(user);
    user = next;
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    drop_queue_locked(stream);
  }
  zqapi_close_uri(stream->uri);
  delete stream;
  return nullptr;
}

namespace {

// Something for the consumer: a queued packet or the end.  A direct source
// has no queue; its packets are made inside get_packet.
bool stream_ready_locked(const ts_zqapi_stream *stream) {
  // A direct source's queue is left out, because its packets are made in `get_packet`.
  return stream->eos != 0 || (stream->shadow_context == nullptr && stream->packet_count != 0);
}

}  // namespace

// Returns 1 when a packet or the end is there, or when waiting would be pointless. Returns 0 when
// the timeout runs out or a global break comes. A negative timeout counts as 0, so it returns 0 at
// once unless the stream is ready.
t_zqapi_int zqapi_wait_stream(ts_zqapi_stream *stream, t_zqapi_int timeout_ms) {
  if (stream == nullptr) return 1;
  std::unique_lock<std::mutex> guard(stream->lock);
  if (stream_ready_locked(stream)) return 1;
  // A running direct source makes its next packet on demand (and waits in
  // get_packet itself when it has to); a paused one, or a stream with no
  // source, has nothing to wait for but a change.
  const bool direct = stream->shadow_context != nullptr;
  if (direct && stream->paused == 0) return 1;
  if (!direct && stream->service == nullptr) return 1;
  std::int64_t deadline = corvex_monotonic_ms() + std::max(timeout_ms, 0);
  // The wait goes in slices of at most a break slice, so a global break is seen even with a long
  // timeout.
  while (!stream_ready_locked(stream) && !(direct && stream->paused == 0)) {
    std::int64_t left = deadline - corvex_monotonic_ms();
    if (left <= 0 || corvex_get_global_break() != 0) return 0;
    stream->changed.wait_for(guard, std::chrono::milliseconds(std::min<std::int64_t>(left, def_corvex_break_slice_ms)));
  }
  return 1;
}

// Without a key reader, this waits up to 100 ms for the stream and returns 0. Otherwise it returns
// the first byte of a key read within 10 ms, or 0.
char zqapi_wait_stream_or_key(ts_zqapi_stream *stream, ts_zqapi_vt *keys) {
  if (keys == nullptr) {
    zqapi_wait_stream(stream, 100);
    return 0;
  }
  // The consumer found no packet: unless one (or the end) has come since,
  // the key reader's 10 ms are the wait, for every kind of source.  A direct
  // source that made nothing (paused, a silent server) must not skip it, or
  // 'q' and 'p' are never read.
  if (stream != nullptr) {
    std::lock_guard<std::mutex> guard(stream->lock);
    if (stream_ready_locked(stream)) return 0;
  }
  t_zqapi_size length = 0;
  const char *key = zqapi_get_vt(keys, &length, 10);
  return key != nullptr && length != 0 ? key[0] : 0;
}

// A null stream counts as failed.
t_zqapi_int zqapi_get_stream_error(ts_zqapi_stream *stream) {
  if (stream == nullptr) return 1;
  std::lock_guard<std::mutex> guard(stream->lock);
  return stream->error != 0 ? 1 : 0;
}

void zqapi_set_stream_offset(ts_zqapi_stream *stream, t_zqapi_uint64 offset) {
  if (stream == nullptr) return;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = offset;
}

// ---- progress bar ------------------------------------------------------------------

void zqapi_bar(t_zqapi_uint64 current, t_zqapi_uint64 total, const char *prefix, const char *suffix_format, ...) {
  // The bar's width is the terminal columns minus the prefix (1 without one), minus the suffix
  // plus 7 (8 without one), minus 2. For example, 80 columns, a 3-character prefix and no suffix
  // give 67.
  std::string suffix;
  if (suffix_format != nullptr) {
    va_list args;
    va_start(args, suffix_format);
    suffix = zqapi_vformat(suffix_format, args);
    va_end(args);
  }
  int columns = 80, rows = 24;
  zqapi_get_terminal_size(&columns, &rows);
  t_zqapi_int64 width = columns - (prefix != nullptr ? static_cast<t_zqapi_int64>(std::strlen(prefix)) : 1) -
                        (suffix_format != nullptr ? static_cast<t_zqapi_int64>(suffix.size()) + 7 : 8) - 2;
  // An unknown or empty total must not divide by zero: what arrived is all.
  if (total < current) total = current;
  // Computed in long double so large totals do not overflow. For example, 50 of 200 gives 25 %.
  // With a width of 67, 16 cells are filled, and the '>' goes in cell 16.
  int percent = total == 0 ? 0 : static_cast<int>(static_cast<long double>(current) * 100 / total);
  const char *shown_prefix = prefix != nullptr ? prefix : " ";
  const char *shown_suffix = suffix_format != nullptr ? suffix.c_str() : " ";
  // On a terminal too narrow for a bar, only the percentage is printed.
  if (width > 0) {
    std::string bar(static_cast<std::size_t>(width), ' ');
    t_zqapi_int64 filled =
        total == 0 ? 0 : static_cast<t_zqapi_int64>(static_cast<long double>(current) * width / total);
    for (t_zqapi_int64 i = 0; i < filled && i < width; ++i) bar[static_cast<std::size_t>(i)] = '=';
    if (filled < width) bar[static_cast<std::size_t>(filled)] = '>';
    zqapi_printf("\r%s\033[1;37m%3d\033[0m%% [\033[1;32m%s\033[0m]%s ", shown_prefix, percent, bar.c_str(),
                 shown_suffix);
  } else {
    zqapi_printf("\r%s\033[1;37m%3d\033[0m%%%s ", shown_prefix, percent, shown_suffix);
  }
  zqapi_puts(nullptr);
}

// The host must be set and the port positive. The port is then checked again in 64 bits, so a
// number above 65535 is refused and reported with its text as written.
bool zqapi_stream_check_host_port(const ts_zqapi_stream *stream) {
  const ts_zqapi_uri *uri = stream->uri;
  if (!ZQAPI_CHECK(uri != nullptr && uri->host != nullptr && uri->port > 0,
                   "(s_stream->uri->host != __zqapi_null_string__) && (s_stream->uri->port > ((__t_zqapi_int__)0))"))
    return false;
  if (zqapi_get_uri_port64(uri) > 65535) {
    ZQAPI_FAILF("invalid port [port=%s]", uri->port_text);
    return false;
  }
  return true;
}
