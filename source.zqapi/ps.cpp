/*
 * Demultiplexes an MPEG program stream. Bytes pushed through the handle's push callbacks are
 * scanned for start codes. Pack and system headers replace the copies stored on the handle, and
 * PES packets are parsed for their time stamps and appended to a singly linked queue that
 * get_packet pops. Bytes that cannot be parsed yet wait in a byte queue, whose absolute offset
 * becomes each record's entry_offset; bytes rejected by a parser are passed over four at a time
 * and added to skipped. zqapi_open_ps builds the handle and its callbacks, and zqapi_close_ps
 * frees it along with every packet still queued.
 */
#include "source.zqapi/ps.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

// ---- byte queue -------------------------------------------------------------
void zqapi_byte_queue::push(const void *data, t_zqapi_size size) {
  if (size == 0) return;
  // Drop the consumed front before growing; amortised over pushes because it
  // only happens once at least half of the storage is dead.
  if (head_ != 0 && (head_ >= bytes_.size() / 2 || bytes_.size() + size > bytes_.capacity())) {
    // Compaction shifts the live bytes down to index 0, so head_ is reset immediately after to
    // index the first unconsumed byte again.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

// Clamps the count to what is queued, so popping too much simply empties the queue. offset_ moves
// by the same amount as head_, which keeps it at the absolute stream position of the front byte:
// with 10 bytes queued at offset 100, pop(4) leaves 6 bytes at offset 104.
void zqapi_byte_queue::pop(t_zqapi_size size) {
  if (size > this->size()) size = this->size();
  head_ += size;
  offset_ += size;
  // Once everything is consumed the storage is cleared, so the next push starts at index 0 without
  // an erase.
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  }
}

void zqapi_byte_queue::flush() { pop(size()); }

namespace {

// Message output is printed only when verbosity is strictly above this threshold; zqapi_close_ps
// compares against the same literal value.
constexpr t_zqapi_int def_verbose = 99999;

inline t_zqapi_uint be16(const std::uint8_t *p) { return (t_zqapi_uint(p[0]) << 8) | p[1]; }

// 33-bit time stamp in the 5-byte PTS/DTS layout; markers are bit 0 of
// bytes 0, 2 and 4.
inline t_zqapi_uint64 time_stamp(const std::uint8_t *b) {
  // Gathers 3 bits from b[0], 8 from b[1], 7 from b[2], 8 from b[3] and 7 from b[4], skipping the
  // marker bits. For example, bytes 23 00 01 00 03 give (1 << 30) | 1 = 0x40000001.
  return (t_zqapi_uint64((b[0] >> 1) & 7) << 30) | (t_zqapi_uint64(b[1]) << 22) |
         (t_zqapi_uint64(b[2] >> 1) << 15) | (t_zqapi_uint64(b[3]) << 7) | (b[4] >> 1);
}

// consume advances over a parsed unit; skip advances count bytes and adds them to skipped; wait
// stops the loop until more bytes arrive; fatal skips like skip and ends demux with -1.
enum class step_action { consume, skip, wait, fatal };
struct step {
  step_action action;
  t_zqapi_size count;
};

// Ids 0xC0-0xDF map to 2, ids 0xE0-0xEF map to 1 and 0xBD maps to 8; every other id gets 0xFFFF.
std::uint16_t codec_type_of(std::uint8_t id) {
  if (id >= 0xC0 && id <= 0xDF) return 2;
  if (id >= 0xE0 && id <= 0xEF) return 1;
  if (id == 0xBD) return 8;
  return 0xFFFF;
}

// Index of the first start-code prefix with a whole 4-byte code after it, or
// avail - 3 when none (the last three bytes may begin one).
t_zqapi_size find_start(const std::uint8_t *p, t_zqapi_size avail) {
  t_zqapi_size k = 0;
  while (k + 4 <= avail) {
    // The memchr length stops at avail - 3, so any zero it finds at k still has p[k+1] through
    // p[k+3] in bounds. With 00 00 01 at index 5 of 10 bytes, the result is 5.
    const void *z = std::memchr(p + k, 0, avail - 3 - k);
    if (z == nullptr) return avail - 3;
    k = static_cast<t_zqapi_size>(static_cast<const std::uint8_t *>(z) - p);
    if (p[k + 1] == 0 && p[k + 2] == 1) return k;
    ++k;
  }
  return avail - 3;
}

// Parses a pack header at p, start code included. Byte 4 picks the layout: a top nibble of 0010
// gives a fixed 12-byte form, and top bits 01 give 14 bytes plus stuffing. A bad marker bit or an
// unknown layout skips the 4-byte start code so demux rescans, while a zero mux rate or a failed
// allocation is fatal. On success the new record replaces ps->pack_header.
step demux_pack_header(ts_zqapi_ps *ps, const std::uint8_t *p, t_zqapi_size avail, t_zqapi_uint64 offset) {
  if (avail < 5) return {step_action::wait, 0};
  const std::uint8_t b = p[4];
  ts_zqapi_ps_pack_header h{};
  t_zqapi_size size = 0;
  if ((b & 0xF0) == 0x20) {
    if (avail < 12) return {step_action::wait, 0};
    const char *marker = nullptr;
    if ((p[4] & 1) == 0) marker = "marker bit #1-1";
    else if ((p[6] & 1) == 0) marker = "marker bit #1-2";
    else if ((p[8] & 1) == 0) marker = "marker bit #1-3";
    else if ((p[9] & 0x80) == 0) marker = "marker bit #1-4";
    else if ((p[11] & 1) == 0) marker = "marker bit #1-5";
    if (marker != nullptr) {
      ZQAPI_FAIL(marker);
      return {step_action::skip, 4};
    }
    // The 33-bit clock base is stored as its low 32 bits plus a separate bit-32 field.
    const t_zqapi_uint64 scr = time_stamp(p + 4);
    h.pack_type = 1;
    h.system_clock_reference_base = static_cast<t_zqapi_uint>(scr);
    h.system_clock_reference_base_bit32 = static_cast<t_zqapi_uint>(scr >> 32);
    // The 22-bit rate is 7 bits of p[9], 8 bits of p[10] and the top 7 bits of p[11].
    h.program_mux_rate = (t_zqapi_uint(p[9] & 0x7F) << 15) | (t_zqapi_uint(p[10]) << 7) | (p[11] >> 1);
    size = 12;
  } else if ((b & 0xC0) == 0x40) {
    if (avail < 14) return {step_action::wait, 0};
    const char *marker = nullptr;
    if ((p[4] & 0x04) == 0) marker = "marker bit #2-1";
    else if ((p[6] & 0x04) == 0) marker = "marker bit #2-2";
    else if ((p[8] & 0x04) == 0) marker = "marker bit #2-3";
    else if ((p[9] & 0x01) == 0) marker = "marker bit #2-4";
    else if ((p[12] & 0x03) != 0x03) marker = "marker bit #2-5";
    if (marker != nullptr) {
      ZQAPI_FAIL(marker);
      return {step_action::skip, 4};
    }
    // Only the low 3 bits count, so the header spans 14 to 21 bytes; p[13] = 0x03 gives 17, and
    // all of them must be buffered. Stuffing bytes other than 0xFF are reported but do not reject
    // the header.
    const t_zqapi_size stuffing = p[13] & 7;
    size = 14 + stuffing;
    if (avail < size) return {step_action::wait, 0};
    for (t_zqapi_size k = 14; k < size; ++k) {
      if (p[k] != 0xFF) ZQAPI_FAIL("s_check == ((__t_zqapi_int__)0xff)");
    }
    // Markers sit at bit 2 of bytes 4, 6 and 8 here, so the base is assembled as 3+2 bits from
    // p[4], 8 from p[5], 5+2 from p[6], 8 from p[7] and 5 from p[8], 33 bits in all.
    const t_zqapi_uint64 scr = (t_zqapi_uint64((p[4] >> 3) & 7) << 30) | (t_zqapi_uint64(p[4] & 3) << 28) |
                               (t_zqapi_uint64(p[5]) << 20) | (t_zqapi_uint64(p[6] >> 3) << 15) |
                               (t_zqapi_uint64(p[6] & 3) << 13) | (t_zqapi_uint64(p[7]) << 5) | (p[8] >> 3);
    h.pack_type = 2;
    h.system_clock_reference_base = static_cast<t_zqapi_uint>(scr);
    h.system_clock_reference_base_bit32 = static_cast<t_zqapi_uint>(scr >> 32);
    // The 9-bit extension takes 2 bits of p[8] and 7 bits of p[9].
    h.system_clock_reference_extension = static_cast<std::uint16_t>(((p[8] & 3) << 7) | (p[9] >> 1));
    // The 22-bit rate takes 8 bits of p[10], 8 of p[11] and the top 6 of p[12].
    h.program_mux_rate = (t_zqapi_uint(p[10]) << 14) | (t_zqapi_uint(p[11]) << 6) | (p[12] >> 2);
  } else {
    ZQAPI_FAIL("unknown pack header type");
    return {step_action::skip, 4};
  }
  if (!ZQAPI_CHECK(h.program_mux_rate != 0, "s_mux_rate != ((__t_zqapi_dword__)0)")) {
    ZQAPI_FAIL("demux_pack_header");
    return {step_action::fatal, 4};
  }
  auto *record = new (std::nothrow) ts_zqapi_ps_pack_header(h);
  if (!ZQAPI_CHECK(record != nullptr, "s_pack_header != ((struct ts_zqapi_ps_pack_header *)0)")) {
    ZQAPI_FAIL("demux_pack_header");
    return {step_action::fatal, 4};
  }
  // The old record is freed only after the new one exists, so every earlier failure leaves the
  // previous pack header in place.
  delete ps->pack_header;
  ps->pack_header = record;
  if (ps->verbosity > def_verbose) {
    // The rate is scaled by 50 for bytes per second and by 400 (50 × 8) for bits; rate 2 prints
    // 100 bytes/sec and 0.800 Kbits/sec.
    const unsigned long bytes = static_cast<unsigned long>(h.program_mux_rate) * 50UL;
    const unsigned long bits = static_cast<unsigned long>(h.program_mux_rate) * 400UL;
    zqapi_printf(
        "ps: [MESSAGE] \33[1;33mpack header\33[0m (pack_type=%u, entry_offset=%lu)\n"
        "  - scr_base=%lX%08lXH, scr_extension=%04XH, mux_rate=%lu(%lu bytes/sec, %lu.%03lu Kbits/sec)\n",
        h.pack_type, static_cast<unsigned long>(offset), static_cast<unsigned long>(h.system_clock_reference_base_bit32),
        static_cast<unsigned long>(h.system_clock_reference_base), h.system_clock_reference_extension,
        static_cast<unsigned long>(h.program_mux_rate), bytes, bits / 1000, bits % 1000);
  }
  return {step_action::consume, size};
}

// Parses a system header whose total size is 6 plus the 16-bit length at bytes 4-5. Lengths below
// 6 and bad marker bits skip the start code. A missing pack header is only reported. A failed
// allocation here is a skip, not fatal, and the old record is kept.
step demux_system_header(ts_zqapi_ps *ps, const std::uint8_t *p, t_zqapi_size avail, t_zqapi_uint64 offset) {
  if (avail < 6) return {step_action::wait, 0};
  const t_zqapi_uint header_length = be16(p + 4);
  if (header_length < 6) {
    ZQAPI_FAILF("system header length is %u < %u", header_length, 6U);
    return {step_action::skip, 4};
  }
  // For example, header_length 12 gives 18 bytes, and the step waits until all 18 are buffered.
  const t_zqapi_size size = 6 + static_cast<t_zqapi_size>(header_length);
  if (avail < size) return {step_action::wait, 0};
  if (ps->pack_header == nullptr) ZQAPI_FAIL("system header found. but not found pack header");
  if ((p[6] & 0x80) == 0) {
    ZQAPI_FAIL("marker bit #1-1");
    return {step_action::skip, 4};
  }
  if ((p[8] & 0x01) == 0) {
    ZQAPI_FAIL("marker bit #2-1");
    return {step_action::skip, 4};
  }
  ts_zqapi_ps_system_header h{};
  // rate_bound is the 22 bits between the two marker bits checked above: 7 from p[6], 8 from p[7]
  // and 7 from p[8].
  h.rate_bound = (t_zqapi_uint(p[6] & 0x7F) << 15) | (t_zqapi_uint(p[7]) << 7) | (p[8] >> 1);
  h.audio_bound = p[9] >> 2;
  h.fixed_flag = (p[9] >> 1) & 1;
  h.CSPS_flag = p[9] & 1;
  h.system_audio_lock_flag = p[10] >> 7;
  h.system_video_lock_flag = (p[10] >> 6) & 1;
  h.video_bound = p[10] & 0x1F;
  h.packet_rate_restriction_flag = p[11] >> 7;
  // The P-STD entries stay inside header_length, whatever their bit 7 says.
  for (t_zqapi_size k = 12; k + 3 <= size && (p[k] & 0x80) != 0; k += 3) {
    // Each 3-byte entry holds a stream id, a scale bit and a 13-bit bound. The bound is printed
    // multiplied by 1024 when the scale bit is set and by 128 otherwise, so scale 1 with bound 4
    // shows 4096. Entries are only printed, never stored.
    if (ps->verbosity > def_verbose) {
      const t_zqapi_uint scale = (p[k + 1] >> 5) & 1;
      const t_zqapi_uint bound = (t_zqapi_uint(p[k + 1] & 0x1F) << 8) | p[k + 2];
      zqapi_printf(
          "ps: [MESSAGE] std buffer (offset=%lu/%lu, stream_id=%02XH, bound_scale=%u, buffer_size_bound=%u[%u])\n",
          static_cast<unsigned long>(k), static_cast<unsigned long>(size), p[k], scale, bound,
          bound * (scale != 0 ? 1024U : 128U));
    }
  }
  auto *record = new (std::nothrow) ts_zqapi_ps_system_header(h);
  if (!ZQAPI_CHECK(record != nullptr, "s_system_header != ((struct ts_zqapi_ps_system_header *)0)")) {
    return {step_action::skip, 4};
  }
  delete ps->system_header;
  ps->system_header = record;
  if (ps->verbosity > def_verbose) {
    zqapi_printf(
        "ps: [MESSAGE] \33[1;33msystem header\33[0m (entry_offset=%lu)\n"
        "  - rate_bound=%lu, audio_bound=%u, fixed_flag=%u, csps_flag=%u, system_audio_lock_flag=%u, "
        "system_video_lock_flag=%u\n"
        "  - video_bound=%u, packet_rate_restriction_flag=%u\n",
        static_cast<unsigned long>(offset), static_cast<unsigned long>(h.rate_bound), h.audio_bound, h.fixed_flag,
        h.CSPS_flag, h.system_audio_lock_flag, h.system_video_lock_flag, h.video_bound,
        h.packet_rate_restriction_flag);
  }
  return {step_action::consume, size};
}

// Results of a PES header parse. es_offset counts from the packet's first start-code byte to the
// first payload byte.
struct pes_fields {
  t_zqapi_int pts_valid = 0;
  t_zqapi_uint64 pts = 0;
  t_zqapi_int dts_valid = 0;
  t_zqapi_uint64 dts = 0;
  t_zqapi_size es_offset = 0;
};

// Returns the condition unchanged after reporting a failure, so chains joined with || stop at the
// first bad marker.
bool marker_ok(bool ok, const char *text) {
  if (!ok) ZQAPI_FAIL(text);
  return ok;
}

// Both time stamps of a PTS+DTS field; nibble mismatches are only noted.
bool parse_pts_dts(const std::uint8_t *b, t_zqapi_int verbosity, bool mpeg2, pes_fields &f) {
  // b must hold 10 bytes. In the MPEG-2 form, nibble mismatches are reported only above the
  // verbosity threshold, while the MPEG-1 form always reports a wrong second nibble. Only the six
  // marker bits can reject the field.
  if (mpeg2 && (b[0] >> 4) != 3 && verbosity > def_verbose) ZQAPI_FAIL("pts/dts marker bits #1 - 0011b");
  if ((b[5] >> 4) != 1 && (mpeg2 ? verbosity > def_verbose : true)) ZQAPI_FAIL("pts/dts marker bits #1 - 0001b");
  if (!marker_ok((b[0] & 1) != 0, "pts/dts marker bits #2") || !marker_ok((b[2] & 1) != 0, "pts/dts marker bits #3") ||
      !marker_ok((b[4] & 1) != 0, "pts/dts marker bits #4") || !marker_ok((b[5] & 1) != 0, "pts/dts marker bits #2") ||
      !marker_ok((b[7] & 1) != 0, "pts/dts marker bits #3") || !marker_ok((b[9] & 1) != 0, "pts/dts marker bits #4")) {
    return false;
  }
  f.pts_valid = 1;
  f.pts = time_stamp(b);
  f.dts_valid = 1;
  f.dts = time_stamp(b + 5);
  return true;
}

// MPEG-2 PES header; every optional field must lie inside the declared
// PES_header_data_length, which itself must lie inside the packet.
bool parse_mpeg2_header(const std::uint8_t *p, t_zqapi_size size, t_zqapi_int verbosity, pes_fields &f) {
  // Under 9 bytes there is no room for the header-length byte at index 8.
  if (size < 9) {
    ZQAPI_FAILF("s_local_offset[%lu] != s_pes_header_data_length[%u]", 9UL, 0U);
    return false;
  }
  const t_zqapi_uint header_length = p[8];
  // end is the index just past the optional fields; header_length 5 gives end 14, which exactly
  // fits a lone 5-byte PTS at indexes 9-13.
  const t_zqapi_size end = 9 + static_cast<t_zqapi_size>(header_length);
  if (end > size) {
    ZQAPI_FAILF("pes header data length beyond packet [pes_header_data_length=%u, size=%lu]", header_length,
                static_cast<unsigned long>(size));
    return false;
  }
  const std::uint8_t flags = p[7];
  t_zqapi_size off = 9;
  bool over = false;
  // Hands out a field only if it fits before end. After the first overrun every later call returns
  // null but still advances off, so the fields that follow are not checked.
  auto take = [&](t_zqapi_size count) -> const std::uint8_t * {
    if (over || off + count > end) {
      // Keep counting so the report says how far the fields reach.
      over = true;
      off += count;
      return nullptr;
    }
    const std::uint8_t *field = p + off;
    off += count;
    return field;
  };
  // Flag bits 7-6 equal to 2 mean a 5-byte PTS, and 3 means a 10-byte PTS+DTS; values 0 and 1 add
  // no field.
  const t_zqapi_uint pts_dts = flags >> 6;
  if (pts_dts == 2) {
    if (const std::uint8_t *b = take(5)) {
      if (!marker_ok((b[0] >> 4) == 2, "pts marker bits #1 - 0010b") ||
          !marker_ok((b[0] & 1) != 0, "pts marker bits #2") || !marker_ok((b[2] & 1) != 0, "pts marker bits #3") ||
          !marker_ok((b[4] & 1) != 0, "pts marker bits #4")) {
        return false;
      }
      f.pts_valid = 1;
      f.pts = time_stamp(b);
    }
  } else if (pts_dts == 3) {
    if (const std::uint8_t *b = take(10)) {
      if (!parse_pts_dts(b, verbosity, true, f)) return false;
    }
  }
  if ((flags & 0x20) != 0) {  // ESCR
    if (const std::uint8_t *b = take(6)) {
      if (!marker_ok((b[0] & 0x04) != 0, "escr marker bits #1") || !marker_ok((b[2] & 0x04) != 0, "escr marker bits #2") ||
          !marker_ok((b[4] & 0x04) != 0, "escr marker bits #3") || !marker_ok((b[5] & 0x01) != 0, "escr marker bits #4")) {
        return false;
      }
    }
  }
  if ((flags & 0x10) != 0) {  // ES_rate
    if (const std::uint8_t *b = take(3)) {
      if (!marker_ok((b[0] & 0x80) != 0, "es_rate marker bits #1") ||
          !marker_ok((b[2] & 0x01) != 0, "es_rate marker bits #2")) {
        return false;
      }
    }
  }
  if ((flags & 0x08) != 0) {  // DSM trick mode
    if (const std::uint8_t *b = take(1)) {
      const t_zqapi_uint control = b[0] >> 5;
      // Control values 1 and 4 with zero low 5 bits are reported but do not reject the packet.
      if ((control == 1 || control == 4) && (b[0] & 0x1F) == 0) ZQAPI_FAIL("not accepted zero rep_cnrl");
    }
  }
  if ((flags & 0x04) != 0) {  // additional_copy_info
    if (const std::uint8_t *b = take(1)) {
      if (!marker_ok((b[0] & 0x80) != 0, "additional_copy_info marker bits #1")) return false;
    }
  }
  if ((flags & 0x02) != 0) take(2);  // previous_PES_packet_CRC
  // Each set bit of the extension byte adds a fixed-size field, except two fields that carry their
  // own length byte; for the last of these only the low 7 bits of the length are used.
  if ((flags & 0x01) != 0) {         // PES extension
    if (const std::uint8_t *b = take(1)) {
      const std::uint8_t ext = b[0];
      if ((ext & 0x80) != 0) take(16);
      if ((ext & 0x40) != 0) {
        if (const std::uint8_t *len = take(1)) take(len[0]);
      }
      if ((ext & 0x20) != 0) take(2);
      if ((ext & 0x10) != 0) take(2);
      if ((ext & 0x01) != 0) {
        if (const std::uint8_t *len = take(1)) take(len[0] & 0x7F);
      }
    }
  }
  // off here is how far the flagged fields reached, which the report compares with the declared
  // length.
  if (over) {
    ZQAPI_FAILF("s_local_offset[%lu] != s_pes_header_data_length[%u]", static_cast<unsigned long>(off), header_length);
    return false;
  }
  // Bytes from the last field up to end should be 0xFF stuffing. The first other byte is reported
  // once, and the header is still accepted.
  for (t_zqapi_size k = off; k < end; ++k) {
    if (p[k] != 0xFF) {
      ZQAPI_FAILF("s_local_offset[%lu] != s_pes_header_data_length[%u]", static_cast<unsigned long>(off),
                  header_length);
      break;
    }
  }
  // The payload starts right after the declared header length, whatever the flags actually used.
  f.es_offset = end;
  return true;
}

// Starting after the 6-byte prefix, skips 0xFF stuffing and an optional 2-byte field whose top
// bits are 01. It then expects a 5-byte PTS (nibble 2), a 10-byte PTS+DTS (nibble 3) or the single
// byte 0x0F. Any other byte, or a field cut off by size, rejects the packet.
bool parse_mpeg1_header(const std::uint8_t *p, t_zqapi_size size, t_zqapi_int verbosity, pes_fields &f) {
  t_zqapi_size off = 6;
  while (off < size && p[off] == 0xFF) ++off;
  if (off < size && (p[off] & 0xC0) == 0x40) off += 2;
  if (off >= size) {
    ZQAPI_FAIL("invalid stuffing or flags");
    return false;
  }
  const std::uint8_t b = p[off];
  if ((b >> 4) == 2) {
    if (off + 5 > size) {
      ZQAPI_FAIL("invalid stuffing or flags");
      return false;
    }
    const std::uint8_t *t = p + off;
    if (!marker_ok((t[0] & 1) != 0, "pts marker bits #1") || !marker_ok((t[2] & 1) != 0, "pts marker bits #2") ||
        !marker_ok((t[4] & 1) != 0, "pts marker bits #3")) {
      return false;
    }
    f.pts_valid = 1;
    f.pts = time_stamp(t);
    off += 5;
  } else if ((b >> 4) == 3) {
    if (off + 10 > size) {
      ZQAPI_FAIL("invalid stuffing or flags");
      return false;
    }
    if (!parse_pts_dts(p + off, verbosity, false, f)) return false;
    off += 10;
  } else if (b == 0x0F) {
    off += 1;
  } else {
    ZQAPI_FAIL("invalid stuffing or flags");
    return false;
  }
  f.es_offset = off;
  return true;
}

// A non-null name means the packet is consumed whole with no header parsing; null sends the id on
// to padding or PES handling.
const char *named_stream(std::uint8_t id) {
  if (id >= 0xFA && id <= 0xFE) return "reserved data stream";
  switch (id) {
    case 0xBC: return "program stream map";
    case 0xBF: return "private stream 2";
    case 0xF0: return "ecm stream";
    case 0xF1: return "emm stream";
    case 0xF2: return "dsmcc stream";
    case 0xF8: return "itu-t rec. h.222.1 type e";
    case 0xFF: return "program stream directory";
    default: return nullptr;
  }
}

// Handles every id from 0xBC upward. Named streams are consumed whole and padding is checked byte
// by byte; all other ids are parsed as PES packets and queued. A zero packet_length makes the
// packet run to the end of the buffered bytes.
step demux_pes(ts_zqapi_ps *ps, const std::uint8_t *p, t_zqapi_size avail, t_zqapi_uint64 offset) {
  if (avail < 6) {
    // With once set no more input is expected, so a short tail is skipped instead of waited for.
    if (ps->once != 0) {
      ZQAPI_FAIL("can not accept zero packet_length");
      return {step_action::skip, 4};
    }
    return {step_action::wait, 0};
  }
  const std::uint8_t id = p[3];
  t_zqapi_uint length = be16(p + 4);
  bool bounded = length != 0;
  if (!bounded) {
    // Runs to the end of what is buffered; cap at 32 bits for the record.
    const t_zqapi_uint64 rest = static_cast<t_zqapi_uint64>(avail) - 6;
    // With 1000 bytes buffered, length becomes 994 and size 1000, so the packet takes everything
    // that remains.
    length = rest > 0xFFFFFFF0ULL ? 0xFFFFFFF0U : static_cast<t_zqapi_uint>(rest);
  }
  const t_zqapi_size size = static_cast<t_zqapi_size>(length) + 6;
  if (avail < size) return {step_action::wait, 0};

  if (const char *name = named_stream(id)) {
    if (ps->verbosity > def_verbose) {
      if (id >= 0xFA && id <= 0xFE) {
        zqapi_printf("ps: [MESSAGE] \33[1;31m%s\33[0m (stream_id=%02XH, packet_length=%lu)\n", name, id,
                     static_cast<unsigned long>(length));
      } else if (id == 0xBC) {
        zqapi_printf("ps: [MESSAGE] \33[1;37m%s\33[0m (packet_length=%lu)\n", name, static_cast<unsigned long>(length));
      } else {
        zqapi_printf("ps: [MESSAGE] \33[1;37m%s\33[0m (stream_id=%02XH, packet_length=%lu)\n", name, id,
                     static_cast<unsigned long>(length));
      }
    }
    return {step_action::consume, size};
  }
  if (id == 0xBE) {
    if (ps->verbosity > def_verbose) {
      zqapi_printf("ps: [MESSAGE] \33[1;36m%s\33[0m (stream_id=%02XH, packet_length=%lu)\n", "padding stream", id,
                   static_cast<unsigned long>(length));
    }
    // Every padding byte must be 0xFF or 0x0F; any other value rejects the whole packet with a
    // 4-byte skip.
    for (t_zqapi_size k = 6; k < size; ++k) {
      if (p[k] != 0xFF && p[k] != 0x0F) {
        ZQAPI_FAILF("not accepted padding bytes [offset=%lu/%lu, byte=%02XH]", static_cast<unsigned long>(k),
                    static_cast<unsigned long>(size), p[k]);
        return {step_action::skip, 4};
      }
    }
    return {step_action::consume, size};
  }

  pes_fields f;
  // Top bits 10 in byte 6 select the MPEG-2 header, and anything else is tried as the MPEG-1 form.
  // The size > 6 test keeps p[6] inside the packet.
  const bool ok = (size > 6 && (p[6] & 0xC0) == 0x80) ? parse_mpeg2_header(p, size, ps->verbosity, f)
                                                       : parse_mpeg1_header(p, size, ps->verbosity, f);
  if (!ok) return {step_action::skip, 4};

  const t_zqapi_size copy = ps->copy != 0 ? size : 0;
  // One block holds the record and, when copy is set, the packet's raw bytes right after it, so a
  // single free releases both.
  void *memory = std::malloc(sizeof(ts_zqapi_ps_packet) + copy);
  if (!ZQAPI_CHECK(memory != nullptr, "s_new_packet != ((struct ts_zqapi_ps_packet *)0)")) {
    return {step_action::skip, 4};
  }
  auto *packet = new (memory) ts_zqapi_ps_packet{};
  packet->codec_type = codec_type_of(id);
  packet->stream_id = id;
  packet->packet_length = length;
  packet->pts_valid = f.pts_valid;
  packet->pts = f.pts;
  packet->dts_valid = f.dts_valid;
  packet->dts = f.dts;
  packet->entry_offset = offset;
  packet->es_offset = static_cast<t_zqapi_uint>(f.es_offset);
  packet->size = static_cast<t_zqapi_uint>(size);
  if (copy != 0) {
    packet->data = reinterpret_cast<std::uint8_t *>(packet + 1);
    std::memcpy(packet->data, p, size);
  }
  // Appends at the tail. queued_bytes is the sum of sizes of the queued packets and is reduced
  // again by zqapi_ps_get_packet.
  if (ps->tail != nullptr) ps->tail->next = packet;
  else ps->head = packet;
  ps->tail = packet;
  ps->queued_bytes += packet->size;
  if (ps->verbosity > def_verbose) {
    zqapi_printf("ps: [MESSAGE] pes packet (buffered=%lu, codec_type=%08XH, stream_id=%02XH, size=%lu, packet_length=%lu)\n"
                 "  - entry_offset=%llu, pts_valid=%s, pts=%08llXH, dts_valid=%s, dts=%08llXH\n",
                 static_cast<unsigned long>(avail), packet->codec_type, id, static_cast<unsigned long>(size),
                 static_cast<unsigned long>(length), static_cast<unsigned long long>(offset),
                 f.pts_valid != 0 ? "YES" : "NO", static_cast<unsigned long long>(f.pts),
                 f.dts_valid != 0 ? "YES" : "NO", static_cast<unsigned long long>(f.dts));
  }
  return {step_action::consume, size};
}

// Parses a view of the queued bytes; `used` tells how many left the queue.
t_zqapi_int demux(ts_zqapi_ps *ps, const std::uint8_t *d, t_zqapi_size n, t_zqapi_uint64 base, t_zqapi_size &used) {
  // i is the parse position in d, and base + i is the absolute stream offset of that position. The
  // result stays 1 unless a fatal step occurs.
  t_zqapi_size i = 0;
  t_zqapi_uint64 skipped = 0;
  t_zqapi_int result = 1;
  // A start code plus its id needs 4 bytes; anything shorter stays unconsumed.
  while (n - i >= 4) {
    const std::uint8_t *p = d + i;
    const t_zqapi_size avail = n - i;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
      // p is not at a start code here, so find_start returns at least 1 and the loop always
      // advances. The bytes passed over count as skipped.
      const t_zqapi_size k = find_start(p, avail);
      i += k;
      skipped += k;
      continue;
    }
    const std::uint8_t id = p[3];
    const t_zqapi_uint64 offset = base + i;
    step s{step_action::skip, 4};
    // Id 0xB9 drops both stored headers and consumes just its 4 bytes.
    if (id == 0xB9) {
      delete ps->pack_header;
      ps->pack_header = nullptr;
      delete ps->system_header;
      ps->system_header = nullptr;
      s = {step_action::consume, 4};
    } else if (id == 0xBA) {
      s = demux_pack_header(ps, p, avail, offset);
    } else if (id == 0xBB) {
      s = demux_system_header(ps, p, avail, offset);
    } else if (id < 0xBC) {
      ZQAPI_FAILF("not define stream_id [stream_id=%02XH, entry_offset=%lu]", id, static_cast<unsigned long>(offset));
    } else {
      s = demux_pes(ps, p, avail, offset);
    }
    // A wait leaves i at the start of the unit, so the whole unit is parsed again once more bytes
    // arrive.
    if (s.action == step_action::wait) break;
    i += s.count;
    if (s.action == step_action::skip || s.action == step_action::fatal) skipped += s.count;
    if (s.action == step_action::fatal) {
      result = -1;
      break;
    }
  }
  if (skipped != 0) {
    if (ps->verbosity >= 1) ZQAPI_FAILF("skip %lu bytes", static_cast<unsigned long>(skipped));
    ps->skipped += skipped;
  }
  used = i;
  // In once mode the unparsed tail is discarded and counted as skipped, and used = n leaves
  // nothing in the queue.
  if (ps->once != 0 && i < n) {
    ps->skipped += n - i;
    if (ps->verbosity > def_verbose) {
      zqapi_printf("ps: [MESSAGE] once buffer - remain %lu bytes\n", static_cast<unsigned long>(n - i));
    }
    used = n;
  }
  return result;
}

// Returns 0 without taking the data when the queue already exceeds max_buffer_size (0 disables the
// limit). Empty or null input returns 1.
t_zqapi_int push_view(ts_zqapi_ps *ps, const void *data, t_zqapi_size size) {
  if (ps->max_buffer_size != 0 && ps->fifo->size() > ps->max_buffer_size) {
    ZQAPI_FAILF("buffer overflow [buffer_size=%lu, max_buffer_size=%lu]", static_cast<unsigned long>(ps->fifo->size()),
                static_cast<unsigned long>(ps->max_buffer_size));
    return 0;
  }
  if (size == 0 || data == nullptr) return 1;
  t_zqapi_size used = 0;
  t_zqapi_int result;
  // With nothing queued, demux reads the caller's buffer directly, using the queue's offset as
  // base. The consumed count goes to advance, and only the remaining size - used bytes are copied
  // in.
  if (ps->fifo->size() == 0) {
    // Parse the caller's bytes where they are; only a tail that waits for
    // more input is copied.
    const t_zqapi_uint64 base = ps->fifo->offset();
    result = demux(ps, static_cast<const std::uint8_t *>(data), size, base, used);
    ps->fifo->advance(used);
    ps->fifo->push(static_cast<const std::uint8_t *>(data) + used, size - used);
    return result;
  }
  // Otherwise the new bytes are appended and the whole queue is parsed from its front; used bytes
  // are popped afterwards.
  ps->fifo->push(data, size);
  result = demux(ps, ps->fifo->data(), ps->fifo->size(), ps->fifo->offset(), used);
  ps->fifo->pop(used);
  return result;
}

}  // namespace

namespace {
// Returns -1 for a null handle, otherwise push_view's result: 0 on overflow, 1 normally, -1 after
// a fatal parse.
t_zqapi_int zqapi_ps_push(ts_zqapi_ps *ps, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(ps != nullptr, "s_ps != ((struct ts_zqapi_ps *)0)")) return -1;
  return push_view(ps, data, size);
}

// The buffer is freed on every path, including a null handle; any tail still needed was already
// copied into the queue by push_view.
t_zqapi_int zqapi_ps_push_alloced(ts_zqapi_ps *ps, void *data, t_zqapi_size size) {
  t_zqapi_int result = -1;
  if (ZQAPI_CHECK(ps != nullptr, "s_ps != ((struct ts_zqapi_ps *)0)")) result = push_view(ps, data, size);
  std::free(data);
  return result;
}

// Frees the whole chain from packet onward, one free per node, and returns nullptr for the caller
// to store.
ts_zqapi_ps_packet *zqapi_ps_free_packet(ts_zqapi_ps_packet *packet) {
  while (packet != nullptr) {
    ts_zqapi_ps_packet *next = packet->next;
    std::free(packet);
    packet = next;
  }
  return nullptr;
}

// Detaches the front packet, clearing its next so freeing it does not free the rest, and empties
// tail when the queue runs out.
ts_zqapi_ps_packet *zqapi_ps_get_packet(ts_zqapi_ps *ps) {
  if (!ZQAPI_CHECK(ps != nullptr, "s_ps != ((struct ts_zqapi_ps *)0)")) return nullptr;
  ts_zqapi_ps_packet *packet = ps->head;
  if (packet == nullptr) return nullptr;
  ps->head = packet->next;
  if (ps->head == nullptr) ps->tail = nullptr;
  packet->next = nullptr;
  ps->queued_bytes -= packet->size;
  return packet;
}
}  // namespace

// New handles start with the default buffer limit and copy = 1, so packets carry their raw bytes.
// If the queue cannot be allocated, the half-built handle is deleted.
ts_zqapi_ps *zqapi_open_ps() {
  auto *ps = new (std::nothrow) ts_zqapi_ps{};
  if (!ZQAPI_CHECK(ps != nullptr, "s_ps != ((struct ts_zqapi_ps *)0)")) return nullptr;
  ps->fifo = new (std::nothrow) zqapi_byte_queue();
  if (!ZQAPI_CHECK(ps->fifo != nullptr, "s_ps->fifo != __zqapi_null__")) {
    delete ps;
    return nullptr;
  }
  ps->max_buffer_size = def_zqapi_ps_max_buffer_size;
  ps->copy = 1;
  ps->push = zqapi_ps_push;
  ps->push_alloced = zqapi_ps_push_alloced;
  // The queue is contiguous, so mapping and copying differ only in that the
  // caller's bytes are parsed in place whenever nothing is waiting.
  ps->push_map = zqapi_ps_push;
  ps->free_packet = zqapi_ps_free_packet;
  ps->get_packet = zqapi_ps_get_packet;
  return ps;
}

// Frees every packet not yet fetched, both stored headers, the queue and the handle, then returns
// nullptr for the caller to store.
ts_zqapi_ps *zqapi_close_ps(ts_zqapi_ps *ps) {
  if (ps == nullptr) return nullptr;
  if (ps->skipped != 0 && ps->verbosity > 99999) {
    zqapi_printf("ps: [WARNING] total %lu bytes skip\n", static_cast<unsigned long>(ps->skipped));
  }
  zqapi_ps_free_packet(ps->head);
  delete ps->pack_header;
  delete ps->system_header;
  delete ps->fifo;
  delete ps;
  return nullptr;
}

// ---- start-code helpers ------------------------------------------------------
t_zqapi_int zqapi_search_mpeg_header(t_zqapi_size *pos, const void *data, t_zqapi_size count,
                                     t_zqapi_start_code_filter filter) {
  if (data == nullptr || filter == nullptr) return 0;
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  // Each byte is shifted into the low end, and the filter sees the running value. The starting
  // 0xFF keeps the first bytes from reading as a value with leading zero bytes. On a match, *pos
  // is set just past the completing byte so a later call resumes there.
  t_zqapi_uint accumulator = 0xFF;
  for (t_zqapi_size k = pos != nullptr ? *pos : 0; k < count; ++k) {
    accumulator = (accumulator << 8) | bytes[k];
    if (filter(accumulator) == 1) {
      if (pos != nullptr) *pos = k + 1;
      return 1;
    }
  }
  return 0;
}

t_zqapi_int zqapi_search_nal_unit_ex(t_zqapi_size *end, t_zqapi_size *pos, const void *data, t_zqapi_size len,
                                     t_zqapi_start_code_filter filter) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  t_zqapi_size k = pos != nullptr ? *pos : 0;
  // zeros counts the run of 00 bytes before the current byte. A 01 after at least two zeros, with
  // one more byte available, offers 0x100 plus that byte to the filter.
  t_zqapi_size zeros = 0;
  while (bytes != nullptr && filter != nullptr && k < len) {
    const std::uint8_t b = bytes[k];
    if (b == 0) {
      ++zeros;
      ++k;
      continue;
    }
    if (b == 1 && zeros >= 2 && k + 1 < len) {
      const t_zqapi_uint header = bytes[k + 1];
      if (filter(0x100 + header) == 1) {
        // *end points at the first zero of the whole run, so 00 00 00 01 65 starting at 0 gives
        // end 0 and pos 5.
        if (end != nullptr) *end = k - zeros;
        if (pos != nullptr) *pos = k + 2;
        return 1;
      }
      // A rejected prefix skips both the 01 and the byte after it.
      k += 2;
      zeros = 0;
      continue;
    }
    zeros = 0;
    ++k;
  }
  // Without a match, both outputs are set to len.
  if (end != nullptr) *end = len;
  if (pos != nullptr) *pos = len;
  return 0;
}

// Accepts any value from 0x100 to 0x1FF, which is every value the NAL search can offer.
t_zqapi_int zqapi_nal_unit_filter_all(t_zqapi_uint value) { return value >= 0x100 && value <= 0x1FF ? 1 : 0; }
// Accepts exactly one start-code value.
t_zqapi_int zqapi_mpeg_header_filter_sh(t_zqapi_uint value) { return value == 0x1B3 ? 1 : 0; }
// Accepts exactly one start-code value.
t_zqapi_int zqapi_vc1_header_filter_eh(t_zqapi_uint value) { return value == 0x10E ? 1 : 0; }
