#include "source.zqapi/tscast.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/ts.h"
#include "source/break.h"

namespace {

constexpr t_zqapi_int def_verbose = 99999;
constexpr t_zqapi_uint64 def_base_mask = (1ULL << 33) - 1;
// A PCR base this far ahead of the last one, or behind it, is no step of one
// clock: PCRs of a PID come at most 100 ms apart.
constexpr t_zqapi_uint64 def_max_step = def_zqapi_tscast_clock_rate;  // 1 s
// The pacing PID has gone away when another PID's clock ran this long
// without a PCR from it.
constexpr t_zqapi_uint64 def_takeover_ticks = def_zqapi_tscast_clock_rate / 2;
// The rate estimate covers about the last ten seconds.
constexpr t_zqapi_uint64 def_rate_window = 10 * def_zqapi_tscast_clock_rate;
// The demultiplexer is fed in slices no larger than this, and emptied after
// each, so one huge push cannot fill its packet queue.
constexpr t_zqapi_size def_push_slice = 65536;

t_zqapi_uint64 pcr_base(const ts_zqapi_ts_adaptation_field *field) {
  return (static_cast<t_zqapi_uint64>(field->program_clock_reference_base_bit32 & 1) << 32) |
         field->program_clock_reference_base;
}

// Ticks that `bytes` take at the stream's recent rate; 0 while unknown.
t_zqapi_uint64 estimate_ticks(const ts_zqapi_tscast *c, t_zqapi_uint64 bytes) {
  if (c->clock.rate_bytes == 0) return 0;
  return std::min(bytes * c->clock.rate_ticks / c->clock.rate_bytes, def_max_step);
}

// Sends the whole buffer in parts of whole packets, each tagged time_stamp.
// A part leaves the buffer only once it went out, so a cast stopped by the
// break flag keeps the rest (close reports it).
t_zqapi_int send_buffer(ts_zqapi_tscast *c, t_zqapi_uint64 time_stamp) {
  const t_zqapi_size limit = zqapi_tscast_part_size(c->part_size);
  unsigned char *part = c->part_data;
  if (!ZQAPI_CHECK(part != nullptr, "s_part_data != __zqapi_null__")) return -1;
  while (true) {
    const t_zqapi_size buffered = zqapi_get_buffer_size(c->pcr_buffer);
    if (buffered == 0) return 1;
    const t_zqapi_size n = std::min(buffered, limit);
    if (!ZQAPI_CHECK(zqapi_peek_buffer_ex(c->pcr_buffer, part, n, 0, def_zqapi_buffer_all_or_nothing) ==
                         static_cast<t_zqapi_ssize>(n),
                     "s_part_data != __zqapi_null__")) {
      return -1;
    }
    const t_zqapi_int sent = zqapi_push_stream_cast(c->stream_cast, part, n, time_stamp);
    if (sent <= 0 && corvex_get_global_break() != 0) return 1;
    // Bytes are summed over the destinations, and a part is as long as it
    // is (the last one of a burst is short).  A destination that fails was
    // reported by the cast engine; the cast goes on while any takes the part.
    if (sent < 0 || static_cast<t_zqapi_size>(sent) < n) {
      ZQAPI_FAIL(
          "s_send_bytes == ((__t_zqapi_ssize__)(s_part_size * "
          "((__t_zqapi_size__)s_tscast->stream_cast->info->node_count)))");
      return -1;
    }
    zqapi_pop_buffer_ex(c->pcr_buffer, nullptr, n, 0);
    c->sent_bytes += n;
    c->sent_parts += 1;
  }
}

// A PCR of the pacing PID: time the burst that it closes and send it.
t_zqapi_int send_burst(ts_zqapi_tscast *c, const ts_zqapi_ts_packet *packet, bool first) {
  const ts_zqapi_ts_adaptation_field *field = packet->adaptation_field;
  const t_zqapi_uint64 base = pcr_base(field);
  const t_zqapi_uint64 bytes = zqapi_get_buffer_size(c->pcr_buffer);
  if (first) {
    c->clock.time_stamp = base;
  } else {
    // Modulo 2^33 the step over the wrap is a small forward one; a step
    // backwards shows up as a huge one.
    t_zqapi_uint64 step = (base - c->clock.last_base) & def_base_mask;
    if (c->clock.discontinuity != 0 || field->discontinuity_indicator != 0 || step > def_max_step) {
      // A new time base (announced, or recordings put end to end): go on
      // from the last burst at the stream's rate, at once, instead of
      // stalling or rushing until the cast clock gives up on it.
      step = estimate_ticks(c, bytes);
    } else {
      c->clock.rate_ticks += step;
      c->clock.rate_bytes += bytes;
      if (c->clock.rate_ticks > def_rate_window) {
        c->clock.rate_ticks /= 2;
        c->clock.rate_bytes /= 2;
      }
    }
    c->clock.time_stamp += step;
  }
  c->clock.last_base = base;
  c->clock.discontinuity = 0;
  c->clock.other_pid = -1;
  if (c->verbosity > def_verbose) {
    zqapi_printf("tscast: [MESSAGE] ts casting pid=%u(%04XH), PCR=%08llXH, pcr_buffered=%lu bytes (offset=%llu)\n",
                 static_cast<unsigned>(packet->pid), static_cast<unsigned>(packet->pid),
                 static_cast<unsigned long long>(base), static_cast<unsigned long>(bytes),
                 static_cast<unsigned long long>(zqapi_get_buffer_offset(c->pcr_buffer)));
  }
  return send_buffer(c, c->clock.time_stamp);
}

// One parsed packet into the burst; sends the burst when the packet closes it.
t_zqapi_int take_packet(ts_zqapi_tscast *c, const ts_zqapi_ts_packet *packet) {
  if (c->pcr_buffer == nullptr) {
    c->pcr_buffer = zqapi_open_buffer();
    if (!ZQAPI_CHECK(c->pcr_buffer != nullptr, "s_tscast->pcr_buffer != __zqapi_null__")) return -1;
  }
  // The whole packet, whatever its adaptation field control says about the
  // payload: a receiver needs every byte of it.
  if (zqapi_push_buffer(c->pcr_buffer, packet->data, def_zqapi_tscast_packet) !=
      static_cast<t_zqapi_ssize>(def_zqapi_tscast_packet)) {
    ZQAPI_FAIL("not enough memory");
    return -1;
  }
  if (zqapi_get_buffer_size(c->pcr_buffer) >= def_zqapi_tscast_max_pcr_buffer) {
    ZQAPI_FAIL("overflow pcr_buffer");
    zqapi_flush_buffer(c->pcr_buffer);
    return -1;
  }
  const ts_zqapi_ts_adaptation_field *field = packet->adaptation_field;
  if (field == nullptr) return 1;
  const t_zqapi_int pid = packet->pid;
  // The discontinuity may be announced in a packet before the PCR that
  // starts the new time base.
  if (field->discontinuity_indicator != 0 && pid == c->clock.pid) c->clock.discontinuity = 1;
  if (field->PCR_flag == 0) return 1;
  if (c->clock.pid < 0) {
    // Pace by the first PID that carries a PCR: two programs would
    // otherwise interleave two clocks.
    c->clock.pid = pid;
    return send_burst(c, packet, true);
  }
  if (pid != c->clock.pid) {
    // Another program's clock.  Should it run on while the pacing PID sends
    // no PCR at all (that program ended), pace by this one instead.
    const t_zqapi_uint64 base = pcr_base(field);
    if (pid != c->clock.other_pid) {
      if (c->clock.other_pid < 0) {
        c->clock.other_pid = pid;
        c->clock.other_first = base;
      }
      return 1;
    }
    const t_zqapi_uint64 ran = (base - c->clock.other_first) & def_base_mask;
    if (ran > def_max_step) {
      c->clock.other_first = base;  // that clock jumped: count again
      return 1;
    }
    if (ran < def_takeover_ticks) return 1;
    if (c->verbosity > 0) {
      zqapi_printf("tscast: [MESSAGE] no PCR on pid=%u(%04XH) any more, pacing by pid=%u(%04XH)\n",
                   static_cast<unsigned>(c->clock.pid), static_cast<unsigned>(c->clock.pid),
                   static_cast<unsigned>(pid), static_cast<unsigned>(pid));
    }
    c->clock.pid = pid;
    c->clock.discontinuity = 1;
  }
  return send_burst(c, packet, false);
}

// Takes every parsed packet from the demultiplexer.
t_zqapi_int take_packets(ts_zqapi_tscast *c) {
  while (ts_zqapi_ts_packet *packet = c->ts->pop_packet(c->ts)) {
    const t_zqapi_int result = take_packet(c, packet);
    c->ts->free_packet(packet);
    if (result != 1) return result;
  }
  return 1;
}

// A stream shorter than the demultiplexer's probe of the packet size is
// still whole packets: find their size here so close can send them.
void parse_unprobed_tail(ts_zqapi_tscast *c) {
  ts_zqapi_ts *ts = c->ts;
  if (ts == nullptr || ts->ts_packet_size != 0 || ts->fifo == nullptr) return;
  const t_zqapi_size n = ts->fifo->size();
  if (n < def_zqapi_tscast_packet) return;
  const std::vector<std::uint8_t> tail(ts->fifo->data(), ts->fifo->data() + n);
  const auto *sync = static_cast<const std::uint8_t *>(std::memchr(tail.data(), 0x47, n));
  if (sync == nullptr) return;
  const t_zqapi_size at = static_cast<t_zqapi_size>(sync - tail.data());
  t_zqapi_uint size = def_zqapi_tscast_packet;
  for (t_zqapi_uint candidate : {188u, 192u, 204u}) {
    if (at + candidate < n && tail[at + candidate] == 0x47) {
      size = candidate;
      break;
    }
  }
  ts->fifo->flush();
  ts->ts_packet_size = size;
  ts->push(ts, tail.data(), tail.size());
}

t_zqapi_int zqapi_tscast_add(ts_zqapi_tscast *c, const char *bind_address, t_zqapi_int bind_port,
                             const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl) {
  if (!ZQAPI_CHECK(c != nullptr, "s_tscast != ((struct ts_zqapi_tscast *)0)")) return -1;
  if (c->verbosity > 0) {
    zqapi_printf(
        "tscast: [MESSAGE] add entry (bind_address=\"%s\", bind_port=%d, remote_address=\"%s\", remote_port=%d, "
        "ttl=%d\n",
        bind_address != nullptr ? bind_address : "", static_cast<int>(bind_port),
        remote_address != nullptr ? remote_address : "", static_cast<int>(remote_port), static_cast<int>(ttl));
  }
  return zqapi_add_stream_cast_node(c->stream_cast, bind_address, bind_port, remote_address, remote_port, ttl);
}

t_zqapi_int zqapi_tscast_push(ts_zqapi_tscast *c, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(c != nullptr, "s_tscast != ((struct ts_zqapi_tscast *)0)")) return -1;
  if (c->ts == nullptr) {
    c->ts = zqapi_open_ts();
    if (!ZQAPI_CHECK(c->ts != nullptr, "s_tscast->ts != ((struct ts_zqapi_ts *)0)")) return -1;
    for (t_zqapi_uint pid = 0; pid < def_zqapi_ts_pid_count; ++pid) c->ts->set_pid(c->ts, pid);
    c->ts->verbosity = c->verbosity;
  }
  c->stream_cast->debug_level = c->verbosity;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  t_zqapi_size done = 0;
  do {
    const t_zqapi_size n = std::min(size - done, def_push_slice);
    const t_zqapi_int pushed = c->ts->push(c->ts, bytes != nullptr ? bytes + done : nullptr, n);
    const t_zqapi_int taken = pushed == 1 ? take_packets(c) : pushed;
    if (taken != 1) {
      c->failed = 1;
      return taken;
    }
    done += n;
  } while (done < size);
  return 1;
}

}  // namespace

t_zqapi_uint zqapi_tscast_part_size(t_zqapi_uint setting) {
  if (setting == 0) return def_zqapi_tscast_part_size;
  const t_zqapi_uint limited = std::min(setting, def_zqapi_tscast_max_part_size);
  return std::max(limited / def_zqapi_tscast_packet, 1U) * def_zqapi_tscast_packet;
}

ts_zqapi_tscast *zqapi_open_tscast() {
  auto *c = new (std::nothrow) ts_zqapi_tscast{};
  if (!ZQAPI_CHECK(c != nullptr, "s_tscast != ((struct ts_zqapi_tscast *)0)")) return nullptr;
  c->stream_cast = zqapi_open_stream_cast();
  c->part_data = static_cast<unsigned char *>(std::malloc(def_zqapi_tscast_max_part_size));
  if (!ZQAPI_CHECK(c->stream_cast != nullptr, "s_tscast->stream_cast != ((struct ts_zqapi_stream_cast *)0)") ||
      !ZQAPI_CHECK(c->part_data != nullptr, "s_part_data != __zqapi_null__")) {
    if (c->stream_cast != nullptr) zqapi_close_stream_cast(c->stream_cast);
    std::free(c->part_data);
    delete c;
    return nullptr;
  }
  c->stream_cast->settings.bit_rate = 0;
  c->stream_cast->settings.time_stamp_rate = def_zqapi_tscast_clock_rate;
  c->clock.pid = -1;
  c->clock.other_pid = -1;
  c->add = zqapi_tscast_add;
  c->push = zqapi_tscast_push;
  return c;
}

ts_zqapi_tscast *zqapi_close_tscast(ts_zqapi_tscast *c) {
  if (!ZQAPI_CHECK(c != nullptr, "s_tscast != ((struct ts_zqapi_tscast *)0)")) return nullptr;
  // What followed the last PCR is part of the stream too: send it when the
  // stream's rate says it is due (at once when the stream had no rate).
  if (c->ts != nullptr && c->failed == 0 && corvex_get_global_break() == 0) {
    parse_unprobed_tail(c);
    if (take_packets(c) == 1 && c->pcr_buffer != nullptr && zqapi_get_buffer_size(c->pcr_buffer) != 0) {
      const t_zqapi_uint64 bytes = zqapi_get_buffer_size(c->pcr_buffer);
      const t_zqapi_uint64 at = c->clock.pid >= 0 ? c->clock.time_stamp + estimate_ticks(c, bytes) : 0;
      if (c->verbosity > def_verbose) {
        zqapi_printf("tscast: [MESSAGE] ts casting the tail, pcr_buffered=%lu bytes (offset=%llu)\n",
                     static_cast<unsigned long>(bytes),
                     static_cast<unsigned long long>(zqapi_get_buffer_offset(c->pcr_buffer)));
      }
      send_buffer(c, at);
    }
  }
  c->stream_cast = zqapi_close_stream_cast(c->stream_cast);
  if (c->pcr_buffer != nullptr) {
    const t_zqapi_size remain = zqapi_get_buffer_size(c->pcr_buffer);
    if (remain != 0 && c->verbosity > def_verbose) {
      zqapi_printf("tscast: [MESSAGE] remain pcr buffer size is %lu bytes\n", static_cast<unsigned long>(remain));
    }
    c->pcr_buffer = zqapi_close_buffer(c->pcr_buffer);
  }
  if (c->ts != nullptr) c->ts = zqapi_close_ts(c->ts);
  std::free(c->part_data);
  delete c;
  return nullptr;
}

void zqapi_set_tscast_seam(ts_zqapi_tscast *tscast, t_zqapi_cast_now now, t_zqapi_cast_sleep_until sleep_until,
                           t_zqapi_cast_send send, void *context) {
  if (tscast == nullptr || tscast->stream_cast == nullptr || tscast->stream_cast->cast == nullptr) return;
  ts_zqapi_cast *cast = tscast->stream_cast->cast;
  if (now != nullptr && sleep_until != nullptr) {
    cast->now = now;
    cast->sleep_until = sleep_until;
    cast->clock_context = context;
  }
  if (send != nullptr) {
    cast->send = send;
    cast->send_context = context;
  }
}
