/*
 * Tests the MPEG transport-stream demultiplexer. It covers packet-size probing, adaptation-field
 * parsing, PES unit assembly, PAT and PMT tracking, continuity handling, flushing, oversized
 * units, callbacks and recovery from corrupted input. It also compares results with ffmpeg,
 * ffprobe and tshark on sample files. The mux struct and the section, pat, pmt and pes builders
 * make streams byte by byte. demux_all pushes the input in pieces of a chosen size and collects
 * each payload as a comparable `unit`, and can keep the demuxer open for inspection. A demuxer is
 * opened with zqapi_open_ts, fed with push and drained with get_payload or pop_packet. Each result
 * goes back through free_payload or free_packet, and the demuxer is closed with zqapi_close_ts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "source.zqapi/ts.h"
#include "tests/support/dmx_peer.h"
#include "tests/support/pieces.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- a small multiplexer for hand-made streams --------------------------------
struct mux {
  // Next continuity counter per PID, kept between packets and copied by tests that go on writing a
  // stream.
  std::map<unsigned, unsigned> cc;
  bytes out;

  // One 188-byte packet; af_body is the adaptation field after its length.
  void packet(unsigned pid, bool pusi, const bytes &payload, const bytes &af_body = {}, bool force_af = false,
              int cc_override = -1) {
    // A short payload needs an adaptation field to fill the 188 bytes. af_length = 183 - payload
    // size: a 100-byte payload gives 83, and 4 + 1 + 83 + 100 = 188.
    const bool with_af = force_af || !af_body.empty() || payload.size() < 184;
    std::size_t af_length = 0;
    if (with_af) af_length = 183 - payload.size();
    bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid);
    // The counter advances only when the packet has a payload; adaptation-only packets repeat it.
    // cc_override replaces it to make gaps.
    const unsigned counter = cc_override >= 0 ? static_cast<unsigned>(cc_override) : (payload.empty() ? cc[pid] : cc[pid]++);
    // Adaptation field control: 0x10 for payload only, 0x20 for adaptation field only, 0x30 for
    // both.
    p[3] = static_cast<std::uint8_t>((with_af ? (payload.empty() ? 0x20 : 0x30) : 0x10) | (counter & 0xF));
    std::size_t at = 4;
    if (with_af) {
      p[4] = static_cast<std::uint8_t>(af_length);
      if (af_length > 0) {
        // The flags byte is zero unless af_body, copied from the same position, supplies it.
        // Unwritten field bytes stay 0xFF stuffing.
        p[5] = 0;
        std::copy(af_body.begin(), af_body.end(), p.begin() + 5);
      }
      at = 5 + af_length;
    }
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), p.begin(), p.end());
    // Wraps the post-incremented counter: 15 becomes 16 and then 0.
    cc[pid] &= 0xF;
  }

  // A section in one packet with unit start set, after a pointer field of 0; sections longer than
  // 183 bytes do not fit.
  void section(unsigned pid, const bytes &sec) {
    bytes payload{0};
    payload.insert(payload.end(), sec.begin(), sec.end());
    packet(pid, true, payload);
  }

  // PES split over packets; pcr (27 MHz base units of 90 kHz) on the first.
  void pes(unsigned pid, const bytes &unit, long long pcr_base = -1) {
    for (std::size_t at = 0; at < unit.size();) {
      bytes af;
      // A PCR goes on the first packet only: flags 0x10, the 33-bit base in the next five bytes
      // with its lowest bit at the top of the sixth, six reserved one bits (0x7E), and extension
      // 0.
      if (at == 0 && pcr_base >= 0) {
        const auto b = static_cast<std::uint64_t>(pcr_base);
        af = {0x10, static_cast<std::uint8_t>(b >> 25), static_cast<std::uint8_t>(b >> 17),
              static_cast<std::uint8_t>(b >> 9), static_cast<std::uint8_t>(b >> 1),
              static_cast<std::uint8_t>(((b & 1) << 7) | 0x7E), 0x00};
      }
      // The 7-byte field plus its length byte leaves 176 bytes on the first packet. A 414-byte
      // unit then splits as 176, 184 and 54.
      const std::size_t room = af.empty() ? 184 : 184 - 1 - af.size();
      const std::size_t n = std::min(room, unit.size() - at);
      packet(pid, at == 0, bytes(unit.begin() + static_cast<std::ptrdiff_t>(at),
                                 unit.begin() + static_cast<std::ptrdiff_t>(at + n)),
             af);
      at += n;
    }
  }
};

// Builds a long-form section. The length covers the 5 bytes after the length field, the body and
// the 4-byte CRC; a 4-byte body gives 13. 0xC1 | version << 1 sets current_next and leaves section
// numbers 0.
bytes section(std::uint8_t table_id, unsigned id, unsigned version, const bytes &body) {
  const std::size_t length = 5 + body.size() + 4;
  bytes s{table_id, static_cast<std::uint8_t>(0xB0 | (length >> 8)), static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(0xC1 | (version << 1)), 0, 0};
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), {0, 0, 0, 0});  // CRC, not checked
  return s;
}

// Four bytes per program: the program number, then 3 reserved bits and the 13-bit PMT PID, in a
// PAT with transport stream id 1.
bytes pat(unsigned version, const std::vector<std::pair<unsigned, unsigned>> &programs) {
  bytes body;
  for (auto [number, pid] : programs) {
    body.insert(body.end(), {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                             static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid)});
  }
  return section(0, 1, version, body);
}

bytes pmt(unsigned number, unsigned version, unsigned pcr_pid,
          const std::vector<std::pair<std::uint8_t, unsigned>> &streams) {
  // PCR PID and an empty program info loop, then five bytes per stream: type, PID and an empty
  // descriptor loop.
  bytes body{static_cast<std::uint8_t>(0xE0 | (pcr_pid >> 8)), static_cast<std::uint8_t>(pcr_pid), 0xF0, 0};
  for (auto [type, pid] : streams) {
    body.insert(body.end(), {type, static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid), 0xF0,
                             0});
  }
  return section(2, number, version, body);
}

bytes pes(std::uint8_t id, std::uint64_t pts, const bytes &es, bool bounded = true) {
  // A PES header with a PTS only (flags 0x80, header length 5). The 33-bit PTS is spread over five
  // bytes with marker bits, under the 0x21 prefix.
  bytes b{0, 0, 1, id, 0, 0, 0x80, 0x80, 5,
          static_cast<std::uint8_t>(0x21 | (((pts >> 30) & 7) << 1)), static_cast<std::uint8_t>(pts >> 22),
          static_cast<std::uint8_t>((((pts >> 15) & 0x7F) << 1) | 1), static_cast<std::uint8_t>(pts >> 7),
          static_cast<std::uint8_t>(((pts & 0x7F) << 1) | 1)};
  b.insert(b.end(), es.begin(), es.end());
  // The length field counts everything after its own six bytes: 150 elementary bytes give 14 + 150
  // - 6 = 158. Unbounded units keep 0.
  if (bounded) {
    b[4] = static_cast<std::uint8_t>((b.size() - 6) >> 8);
    b[5] = static_cast<std::uint8_t>(b.size() - 6);
  }
  return b;
}

// Byte k is seed + 7k modulo 256.
bytes fill(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(seed + k * 7);
  return b;
}

// Re-frames 188-byte packets into 192 (4 bytes before each) or 204 (16 after).
bytes reslot(const bytes &ts188, unsigned size) {
  bytes out;
  // A trailing partial packet is left out.
  for (std::size_t at = 0; at + 188 <= ts188.size(); at += 188) {
    if (size == 192) out.insert(out.end(), {0x12, 0x34, 0x56, 0x78});
    out.insert(out.end(), ts188.begin() + static_cast<std::ptrdiff_t>(at), ts188.begin() + static_cast<std::ptrdiff_t>(at + 188));
    if (size == 204) out.insert(out.end(), 16, 0xAA);
  }
  return out;
}

// One assembled payload in a form that can be compared, with the offset of its first packet.
struct unit {
  unsigned pid, program;
  std::uint8_t stream_id;
  int pts_valid;
  std::uint64_t pts, offset;
  bytes es;
  bool operator==(const unit &) const = default;
};

std::vector<unit> take(ts_zqapi_ts *ts) {
  std::vector<unit> out;
  while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) {
    // The offset comes from the payload's first packet, and `es` runs from es_offset to the end of
    // the payload data.
    out.push_back({p->pid, p->program_number, p->stream_id, p->pts_valid, p->pts, p->packets->stream_offset,
                   bytes(p->data + p->es_offset, p->data + p->size)});
    ts->free_payload(p);
  }
  return out;
}

// `piece` selects the push size. Payloads are collected after every push, so splitting must not
// change the result. With `keep` the caller gets the demuxer and must close it.
std::vector<unit> demux_all(const bytes &input, std::size_t piece, ts_zqapi_ts **keep = nullptr) {
  ts_zqapi_ts *ts = zqapi_open_ts();
  std::vector<unit> out;
  support::push_in_pieces(input, piece, [&](const unsigned char *data, std::size_t n) {
    ts->push(ts, data, n);
    auto more = take(ts);
    out.insert(out.end(), more.begin(), more.end());
  });
  if (keep != nullptr) *keep = ts;
  else zqapi_close_ts(ts);
  return out;
}

// PAT, PMT with video 0x100 (MPEG-2) and audio 0x101, and a few units.
bytes simple_stream(unsigned units = 3, bool bounded = true) {
  // Program 1 has its PMT on 0x1000 and its PCR on 0x100. Unit k is a video unit with PTS 9000k,
  // 400 + 50k bytes and PCR base 1000 + k, then an audio unit with PTS 9000k + 10 and 150 bytes.
  // This gives 2 × units payloads.
  mux m;
  m.section(0, pat(0, {{1, 0x1000}}));
  m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}, {0x03, 0x101}}));
  for (unsigned k = 0; k < units; ++k) {
    m.pes(0x100, pes(0xE0, 9000 * k, fill(400 + 50 * k, static_cast<std::uint8_t>(k)), bounded), 1000 + k);
    m.pes(0x101, pes(0xC0, 9000 * k + 10, fill(150, static_cast<std::uint8_t>(100 + k))));
  }
  return m.out;
}

TEST(TsStreamTypes, TableRowsAndUnknownTypes) {
  struct row {
    std::uint8_t type;
    const char *name;
    unsigned codec_type, codec_id, format;
  } rows[] = {
      {0x00, "RESERVED", 0xFFFF, 0, 0},           {0x02, "VIDEO", 1, 0x10000200, 0x60000003},
      {0x0F, "AUDIO", 2, 0x20000204, 0x60000003}, {0x12, "SUB", 7, 0, 0},
      {0x1B, "VIDEO", 1, 0x1000040A, 0x60000003}, {0x84, "AUDIO", 2, 0, 0x60000003},
      {0xE6, "AUDIO", 2, 0x20001000, 0},          {0xEA, "VIDEO", 1, 0x10001010, 0},
      {0x08, "UNKNOWN", 0xFFFF, 0, 0},            {0x0A, "UNKNOWN", 0xFFFF, 0, 0},
      {0x42, "UNKNOWN", 0xFFFF, 0, 0},            {0xFF, "UNKNOWN", 0xFFFF, 0, 0},
  };
  // Maps stream-type bytes to the table entry; types outside the table give UNKNOWN with codec
  // type 0xFFFF.
  for (const auto &r : rows) {
    const auto &t = zqapi_ts_stream_type(r.type);
    EXPECT_STREQ(t.class_name, r.name) << int(r.type);
    EXPECT_EQ(t.codec_type, r.codec_type) << int(r.type);
    EXPECT_EQ(t.codec_id, r.codec_id) << int(r.type);
    EXPECT_EQ(t.codec_format, r.format) << int(r.type);
  }
}

// Header and adaptation-field forms: which are queued and what they carry.
TEST(TsPacketizer, HeaderAndAdaptationFieldForms) {
  // Each case is a single packet between known good null packets. The count of packets popped
  // shows whether the case was queued or dropped.
  struct row {
    const char *name;
    bytes packet;  // first bytes; the rest of 188 is 0xFF
    bool valid;
  } rows[] = {
      {"null packet", {0x47, 0x1F, 0xFF, 0x10}, true},
      {"null packet with unit start", {0x47, 0x5F, 0xFF, 0x10}, false},
      {"null packet with adaptation", {0x47, 0x1F, 0xFF, 0x30, 0}, false},
      {"adaptation only, 183", {0x47, 0x01, 0x00, 0x20, 183, 0}, true},
      {"adaptation only, 182", {0x47, 0x01, 0x00, 0x20, 182, 0}, false},
      {"adaptation and payload, 183", {0x47, 0x01, 0x00, 0x30, 183, 0}, false},
      {"adaptation and payload, empty field", {0x47, 0x01, 0x00, 0x30, 0}, true},
      {"pcr past the field", {0x47, 0x01, 0x00, 0x30, 3, 0x10}, false},
      {"extension past the field", {0x47, 0x01, 0x00, 0x30, 4, 0x01, 9, 0}, false},
      {"seamless splice without marker", {0x47, 0x01, 0x00, 0x30, 10, 0x01, 6, 0x20, 0x20, 0, 1, 0, 1}, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    dmx_peer::report_recorder reports;
    bytes one(188, 0xFF);
    std::copy(r.packet.begin(), r.packet.end(), one.begin());
    bytes input;
    for (int k = 0; k < 4; ++k) input.insert(input.end(), one.begin(), one.end());
    // Three good packets first so the size is known.
    bytes good(188, 0xFF);
    good[0] = 0x47;
    good[1] = 0x1F;
    good[2] = 0xFF;
    good[3] = 0x10;
    bytes all;
    for (int k = 0; k < 4; ++k) all.insert(all.end(), good.begin(), good.end());
    // Layout is good ×4, case, good. The final good packet sits at offset 5 × 188 = 940 either
    // way, so a bad packet is dropped without losing sync.
    all.insert(all.end(), one.begin(), one.end());
    all.insert(all.end(), good.begin(), good.end());
    ts_zqapi_ts *ts = zqapi_open_ts();
    ts->push(ts, all.data(), all.size());
    unsigned count = 0;
    std::uint64_t last_offset = 0;
    while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) {
      ++count;
      last_offset = p->stream_offset;
      ts->free_packet(p);
    }
    // A valid case yields six packets and an invalid one five.
    EXPECT_EQ(count, r.valid ? 6u : 5u);
    EXPECT_EQ(last_offset, 5u * 188);
    zqapi_close_ts(ts);
  }
}

TEST(TsPacketizer, AdaptationFieldValues) {
  bytes p(188, 0xFF);
  // Four identical copies give the size probe enough packets. 0x41 0x00 means unit start plus PID
  // 0x100, and 0x35 means adaptation field plus payload with counter 5.
  const bytes head{0x47, 0x41, 0x00, 0x35, 40,
                   0xDF,                                // every flag
                   0x80, 0x00, 0x00, 0x00, 0x80, 0x01,  // PCR base 2^32 + 1, ext 1
                   0x00, 0x00, 0x00, 0x01, 0x7E, 0x05,  // OPCR base 2, ext 5
                   0xFD,                                // splice_countdown -3
                   2, 0xAB, 0xCD,                       // private data
                   11, 0xE0,                            // extension flags ltw, piecewise, seamless
                   0x81, 0x23,                          // ltw valid, offset 0x123
                   0xC0, 0x12, 0x34,                    // piecewise 0x1234
                   0x33, 0x00, 0x01, 0x00, 0x03};       // splice_type 3, DTS_next_AU
  std::copy(head.begin(), head.end(), p.begin());
  bytes input;
  for (int k = 0; k < 4; ++k) input.insert(input.end(), p.begin(), p.end());
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->push(ts, input.data(), input.size());
  ts_zqapi_ts_packet *packet = ts->pop_packet(ts);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->pid, 0x100);
  EXPECT_EQ(packet->payload_unit_start_indicator, 1);
  EXPECT_EQ(packet->continuity_counter, 5);
  // The payload starts after 4 header bytes, 1 length byte and 40 field bytes, at 45, and fills
  // the remaining 188 - 45 = 143.
  EXPECT_EQ(packet->payload_offset, 45u);
  EXPECT_EQ(packet->payload_size, 143u);
  const ts_zqapi_ts_adaptation_field *af = packet->adaptation_field;
  ASSERT_NE(af, nullptr);
  EXPECT_EQ(af->discontinuity_indicator, 1);
  EXPECT_EQ(af->random_access_indicator, 1);
  EXPECT_EQ(af->PCR_flag, 1);
  // The 33-bit PCR base 2^32 + 1 is split into its low 32 bits (1) and bit 32 (1).
  EXPECT_EQ(af->program_clock_reference_base, 1u);
  EXPECT_EQ(af->program_clock_reference_base_bit32, 1);
  EXPECT_EQ(af->program_clock_reference_extension, 1);
  EXPECT_EQ(af->original_program_clock_reference_base, 2u);
  EXPECT_EQ(af->original_program_clock_reference_extension, 5);
  EXPECT_EQ(af->splice_countdown, -3);
  ASSERT_EQ(af->transport_private_data_length, 2);
  // Private data starts at 20: 4 header bytes, the length, the flags, 6 PCR bytes, 6 OPCR bytes
  // and the splice countdown make 19, and the private length byte is at 19.
  EXPECT_EQ(af->transport_private_data, packet->data + 20);
  EXPECT_EQ(af->transport_private_data[1], 0xCD);
  EXPECT_EQ(af->ltw_valid_flag, 1);
  EXPECT_EQ(af->ltw_offset, 0x123);
  EXPECT_EQ(af->piecewise_rate, 0x1234u);
  EXPECT_EQ(af->splice_type, 3);
  // DTS_next_AU is 2^30 + 1, rebuilt from its marker-separated fields.
  EXPECT_EQ(af->DTS_next_AU, (1ull << 30) | 1);
  ts->free_packet(packet);
  zqapi_close_ts(ts);
}

// Packet sizes are found after leading garbage; the extra bytes of 192- and
// 204-byte slots never reach the payloads.
TEST(TsPacketizer, ProbesSizesAndKeepsExtraBytesOutOfPayloads) {
  const bytes base = simple_stream(3);
  const auto expected = demux_all(base, 0);
  ASSERT_EQ(expected.size(), 6u);
  for (unsigned size : {188u, 192u, 204u}) {
    SCOPED_TRACE(size);
    // Four leading bytes include two 0x47s that could be taken for sync bytes, so the probe must
    // look past them.
    bytes input{0x47, 0x00, 0x47, 0x12};
    const bytes framed = size == 188 ? base : reslot(base, size);
    input.insert(input.end(), framed.begin(), framed.end());
    ts_zqapi_ts *ts = nullptr;
    const auto got = demux_all(input, 7, &ts);
    // The probed size must match the framing.
    EXPECT_EQ(ts->ts_packet_size, size);
    zqapi_close_ts(ts);
    // Packets copied out carry their whole slot.
    ts = zqapi_open_ts();
    ts->push(ts, input.data(), input.size());
    unsigned count = 0;
    // Every popped packet points data at its sync byte, and `slot` covers the whole 188-, 192- or
    // 204-byte slot.
    while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) {
      EXPECT_EQ(p->data[0], 0x47);
      // The first slot's prefix came before the first sync byte: kept too.
      if (count == 0 && size == 192) {
        EXPECT_EQ(bytes(p->slot, p->slot + 4), bytes({0x12, 0x34, 0x56, 0x78}));
      }
      if (count++ == 1) {
        EXPECT_EQ(p->slot[0], size == 192 ? 0x12 : 0x47);
        EXPECT_EQ(p->slot[size - 1], size == 204 ? 0xAA : p->data[187]);
      }
      ts->free_packet(p);
    }
    // The garbage prefix yields no packet: there are exactly as many packets as in the unframed
    // stream.
    EXPECT_EQ(count, base.size() / 188);
    zqapi_close_ts(ts);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].es, expected[k].es);
      EXPECT_EQ(got[k].pts, expected[k].pts);
      const std::uint64_t index = expected[k].offset / 188;
      // Offsets count from the start of input and point at the sync byte. In 192 framing, packet
      // index 2 lies at 4 + 2 × 192 + 4 = 392.
      EXPECT_EQ(got[k].offset, 4 + index * size + (size == 192 ? 4 : 0));
    }
  }
}

TEST(TsDemux, AssemblesUnitsWithTimeStampsAndPcr) {
  dmx_peer::report_recorder reports;
  ts_zqapi_ts *ts = nullptr;
  const bytes input = simple_stream(3);
  const auto got = demux_all(input, 0, &ts);
  ASSERT_EQ(got.size(), 6u);
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(got[2 * k].pid, 0x100u);
    EXPECT_EQ(got[2 * k].stream_id, 0xE0);
    EXPECT_EQ(got[2 * k].pts, 9000u * k);
    EXPECT_EQ(got[2 * k].es, fill(400 + 50 * k, static_cast<std::uint8_t>(k)));
    EXPECT_EQ(got[2 * k + 1].pid, 0x101u);
    EXPECT_EQ(got[2 * k + 1].es, fill(150, static_cast<std::uint8_t>(100 + k)));
  }
  EXPECT_EQ(ts->video_pid, 0x100);
  EXPECT_EQ(ts->audio_pid, 0x101);
  ASSERT_NE(ts->pat, nullptr);
  EXPECT_EQ(ts->pat->program_number, 1);
  EXPECT_EQ(ts->pat->pid, 0x1000);
  ASSERT_NE(ts->pmt, nullptr);
  EXPECT_EQ(ts->pmt->pcr_pid, 0x100);
  ASSERT_NE(ts->pmt->streams, nullptr);
  EXPECT_STREQ(ts->pmt->streams->class_name, "VIDEO");
  // test_pid is 1 for the PAT PID, the PMT PID and elementary PIDs from the PMT, and 0 for a PID
  // listed nowhere.
  EXPECT_EQ(ts->test_pid(ts, 0), 1);
  EXPECT_EQ(ts->test_pid(ts, 0x1000), 1);
  EXPECT_EQ(ts->test_pid(ts, 0x101), 1);
  EXPECT_EQ(ts->test_pid(ts, 0x102), 0);
  EXPECT_NE(ts->pat_packets, nullptr);
  EXPECT_NE(ts->pmt_packets, nullptr);
  EXPECT_TRUE(reports.reports().empty()) << reports.reports().front();
  zqapi_close_ts(ts);
  // PCR of the program's PCR PID travels with each payload.
  ts = zqapi_open_ts();
  ts->push(ts, input.data(), input.size());
  ts_zqapi_ts_payload *p = ts->get_payload(ts);
  ASSERT_NE(p, nullptr);
  // The first payload carries the PCR from the first video packet, base 1000.
  EXPECT_EQ(p->pcr_valid, 1);
  EXPECT_EQ(p->pcr, 1000u);
  ts->free_payload(p);
  zqapi_close_ts(ts);
}

TEST(TsDemux, SameRecordsWhateverThePushSize) {
  // Three garbage bytes first, then five unbounded units, so the records must not depend on the
  // push size from 1 byte upward.
  bytes input{0x00, 0x47, 0x33};
  const bytes body = simple_stream(5, false);
  input.insert(input.end(), body.begin(), body.end());
  const auto whole = demux_all(input, 0);
  EXPECT_EQ(whole.size(), 9u);  // the last open-ended video unit waits
  EXPECT_EQ(demux_all(input, 1), whole);
  EXPECT_EQ(demux_all(input, 188), whole);
  EXPECT_EQ(demux_all(input, 1316), whole);
  EXPECT_EQ(demux_all(input, 65536), whole);
}

TEST(TsDemux, OpenEndedVideoUnitEndsAtTheNextUnitStart) {
  mux m;
  m.section(0, pat(0, {{1, 0x1000}}));
  m.section(0x1000, pmt(1, 0, 0x100, {{0x1B, 0x100}, {0xEA, 0x102}}));
  m.pes(0x100, pes(0xE0, 1, fill(1000, 1), false));
  m.pes(0x102, pes(0xE0, 1, fill(100, 2)));  // listed, never assembled
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->push(ts, m.out.data(), m.out.size());
  // An open-ended video unit stays in the demuxer until its PID starts another unit.
  EXPECT_TRUE(take(ts).empty());
  m.out.clear();
  // The new unit start on 0x100 completes the 1000-byte unit; the 10-byte one is still open.
  m.pes(0x100, pes(0xE0, 2, fill(10, 3), false));
  ts->push(ts, m.out.data(), m.out.size());
  const auto got = take(ts);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].es, fill(1000, 1));
  zqapi_close_ts(ts);
}

// At the end of the input the open units come out, oldest first, whatever
// the push size; a bounded unit cut short is dropped, and the record goes on.
TEST(TsDemux, FlushAtTheEndCompletesOpenUnits) {
  // Three units are left open: unbounded video on 0x102 and on 0x100, and audio whose length field
  // promises 500 bytes but whose unit is cut to 200.
  mux m;
  m.section(0, pat(0, {{1, 0x1000}}));
  m.section(0x1000, pmt(1, 0, 0x100, {{0x1B, 0x100}, {0x1B, 0x102}, {0x03, 0x101}}));
  m.pes(0x102, pes(0xE0, 5, fill(300, 4), false));
  m.pes(0x100, pes(0xE0, 1, fill(1000, 1), false));
  bytes cut_audio = pes(0xC0, 7, fill(500, 9));
  cut_audio.resize(200);  // states 500 bytes, carries fewer
  m.pes(0x101, cut_audio);
  const bytes input = m.out;
  for (std::size_t piece : support::k_piece_sizes) {
    SCOPED_TRACE(piece);
    ts_zqapi_ts *ts = nullptr;
    EXPECT_TRUE(demux_all(input, piece, &ts).empty());
    // Flushing returns 1 and releases the two open video units in stream order, 0x102 before
    // 0x100; the short audio unit is dropped.
    EXPECT_EQ(zqapi_flush_ts(ts), 1);
    const auto got = take(ts);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pid, 0x102u);
    EXPECT_EQ(got[0].es, fill(300, 4));
    EXPECT_EQ(got[1].pid, 0x100u);
    EXPECT_EQ(got[1].es, fill(1000, 1));
    // Nothing is left to flush, and the stream can go on.
    EXPECT_EQ(zqapi_flush_ts(ts), 1);
    EXPECT_TRUE(take(ts).empty());
    mux more;
    // Copying the counters lets the next packets continue without a jump that would count as loss.
    more.cc = m.cc;
    more.pes(0x101, pes(0xC0, 8, fill(50, 5)));
    ts->push(ts, more.out.data(), more.out.size());
    const auto after = take(ts);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].es, fill(50, 5));
    zqapi_close_ts(ts);
  }
  // A null demuxer makes flush return -1.
  EXPECT_EQ(zqapi_flush_ts(nullptr), -1);
}

TEST(TsDemux, ContinuityDuplicatesLossesAndDiscontinuities) {
  // A repeated packet is not appended a second time.
  {
    mux m;
    m.section(0, pat(0, {{1, 0x1000}}));
    m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}}));
    const bytes unit = pes(0xE0, 5, fill(500, 9));
    m.pes(0x100, unit);
    // Repeat the first and the second packet of the unit.
    const std::size_t first = 2 * 188;
    bytes input(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(first + 188));
    input.insert(input.end(), m.out.begin() + static_cast<std::ptrdiff_t>(first), m.out.begin() + static_cast<std::ptrdiff_t>(first + 376));
    input.insert(input.end(), m.out.begin() + static_cast<std::ptrdiff_t>(first + 188), m.out.end());
    ts_zqapi_ts *ts = nullptr;
    const auto got = demux_all(input, 0, &ts);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].es, fill(500, 9));
    EXPECT_EQ(ts->loss_count, 0u);
    zqapi_close_ts(ts);
  }
  // A missing packet drops every partial unit; with the discontinuity flag
  // nothing is dropped.
  for (bool flagged : {false, true}) {
    // Without the flag the jump drops every partial unit, including the open audio unit. With it,
    // the next audio start completes the audio unit, which comes out third.
    SCOPED_TRACE(flagged);
    dmx_peer::report_recorder reports;
    mux m;
    m.section(0, pat(0, {{1, 0x1000}}));
    m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}, {0x03, 0x101}}));
    m.pes(0x101, pes(0xC0, 1, fill(150, 4), false));  // open on the audio PID
    m.pes(0x100, pes(0xE0, 1, fill(100, 5)));
    // The first video unit is one packet with counter 0, so the next counter is 1; adding 3 makes
    // it 4, which gives the diff_cc of 4 in the report.
    m.cc[0x100] += 3;
    // A forced adaptation field with flags 0x80 sets discontinuity_indicator; an empty body gives
    // a zero flags byte.
    m.packet(0x100, true, pes(0xE0, 2, fill(100, 6)), flagged ? bytes{0x80} : bytes{}, true);
    m.pes(0x101, pes(0xC0, 2, fill(10, 7), false));
    ts_zqapi_ts *ts = nullptr;
    const auto got = demux_all(m.out, 0, &ts);
    std::vector<unsigned> pids;
    for (const auto &u : got) pids.push_back(u.pid);
    if (flagged) {
      EXPECT_EQ(pids, (std::vector<unsigned>{0x100, 0x100, 0x101}));
      EXPECT_EQ(ts->loss_count, 0u);
    } else {
      EXPECT_EQ(pids, (std::vector<unsigned>{0x100, 0x100}));
      EXPECT_EQ(ts->loss_count, 1u);
      EXPECT_TRUE(reports.saw("packet loss [have_payload=YES, pid=0100H, cc=4, last_cc=0, diff_cc=4"));
    }
    zqapi_close_ts(ts);
  }
  // A lost datagram took the tail of an open video unit and an audio packet;
  // the audio PID shows the jump first.  The cut video unit must not come
  // out as if it were whole when its PID starts the next one.
  {
    mux m;
    m.section(0, pat(0, {{1, 0x1000}}));
    m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}, {0x03, 0x101}}));
    m.pes(0x101, pes(0xC0, 1, fill(150, 4), false));
    m.pes(0x100, pes(0xE0, 1, fill(500, 5), false));
    const std::size_t lost_from = m.out.size() - 188;  // the video unit's last packet
    m.pes(0x101, pes(0xC0, 2, fill(150, 7), false));
    const std::size_t lost_to = m.out.size();
    m.pes(0x101, pes(0xC0, 3, fill(150, 8), false));
    m.pes(0x100, pes(0xE0, 2, fill(100, 6), false));
    m.pes(0x101, pes(0xC0, 4, fill(10, 9), false));
    bytes input(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(lost_from));
    input.insert(input.end(), m.out.begin() + static_cast<std::ptrdiff_t>(lost_to), m.out.end());
    ts_zqapi_ts *ts = nullptr;
    const auto got = demux_all(input, 0, &ts);
    // Any video unit that comes out must be the later 100-byte unit, never the cut 500-byte one.
    for (const auto &u : got) {
      if (u.pid == 0x100) {
        EXPECT_TRUE(u.es == fill(100, 6)) << "a video unit of " << u.es.size() << " bytes";
      }
    }
    EXPECT_GE(ts->loss_count, 1u);
    zqapi_close_ts(ts);
  }
}

// Each program keeps its own table version: two programs with different
// versions do not wipe each other's maps.
TEST(TsDemux, TableVersionsPerProgramAndPatChange) {
  dmx_peer::report_recorder reports;
  mux m;
  // The tail of a section joined in its middle is not read as a table.
  bytes stray{0};
  const bytes bogus = pat(3, {{9, 0x1500}});
  stray.insert(stray.end(), bogus.begin(), bogus.end());
  // A packet without unit start carrying a whole PAT: the demuxer has not seen the section's
  // start, so program 9 and PID 0x1500 must stay unknown.
  m.packet(0, false, stray);
  m.section(0, pat(0, {{1, 0x1000}, {2, 0x1001}}));
  // Three rounds repeat the same PMT versions: program 1 at 0 and program 2 at 7. No change may be
  // counted.
  for (unsigned round = 0; round < 3; ++round) {
    m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}}));
    m.section(0x1001, pmt(2, 7, 0x200, {{0x1B, 0x200}}));
    m.pes(0x100, pes(0xE0, round, fill(200, 1)));
    m.pes(0x200, pes(0xE0, round, fill(200, 2)));
  }
  ts_zqapi_ts *ts = nullptr;
  auto got = demux_all(m.out, 0, &ts);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(ts->pat_change_count, 0u);
  EXPECT_EQ(ts->test_pid(ts, 0x1500), 0);
  EXPECT_FALSE(reports.saw("pmt changed"));
  EXPECT_EQ(ts->pmt_change_count, 0u);
  // A new version of program 1 replaces only program 1's map.
  m.out.clear();
  // Program 1 version 1 moves its video to 0x101. Program 2 keeps its map, so 0x200 still comes
  // out under program 2.
  m.section(0x1000, pmt(1, 1, 0x100, {{0x02, 0x101}}));
  m.pes(0x101, pes(0xE0, 9, fill(30, 3)));
  m.pes(0x200, pes(0xE0, 9, fill(30, 4)));
  ts->push(ts, m.out.data(), m.out.size());
  got = take(ts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 0x101u);
  EXPECT_EQ(got[1].pid, 0x200u);
  EXPECT_EQ(got[1].program, 2u);
  EXPECT_EQ(ts->pmt_change_count, 1u);
  EXPECT_TRUE(reports.saw("pmt changed"));
  // A new PAT version empties the maps until the PMTs come again.
  m.out.clear();
  // PAT version 1 keeps only program 2. The unit with PTS 10 arrives before program 2's PMT
  // returns and is dropped; the unit with PTS 11 arrives after it.
  m.section(0, pat(1, {{2, 0x1001}}));
  m.pes(0x200, pes(0xE0, 10, fill(30, 5)));
  m.section(0x1001, pmt(2, 7, 0x200, {{0x1B, 0x200}}));
  m.pes(0x200, pes(0xE0, 11, fill(30, 6)));
  ts->push(ts, m.out.data(), m.out.size());
  got = take(ts);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pts, 11u);
  EXPECT_EQ(ts->pat_change_count, 1u);
  EXPECT_EQ(ts->test_pid(ts, 0x1000), 0);
  EXPECT_EQ(ts->test_pid(ts, 0x200), 1);
  zqapi_close_ts(ts);
}

// A unit above 1 MiB is dropped and its packets are not kept.
TEST(TsDemux, OversizedUnitIsDroppedUntilTheNextUnitStart) {
  // 1,100,000 bytes goes beyond 1 MiB (1,048,576).
  dmx_peer::report_recorder reports;
  mux m;
  m.section(0, pat(0, {{1, 0x1000}}));
  m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}}));
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->push(ts, m.out.data(), m.out.size());
  m.out.clear();
  m.pes(0x100, pes(0xE0, 1, fill(1100000, 1), false));
  // 64 KiB pushes; after each one the PID's queued size must stay within
  // def_zqapi_ts_max_stack_size and no payload may appear.
  for (std::size_t at = 0; at < m.out.size(); at += 65536) {
    ts->push(ts, m.out.data() + at, std::min<std::size_t>(65536, m.out.size() - at));
    EXPECT_TRUE(take(ts).empty());
    EXPECT_LE(ts->stack[0x100].fifo_size, def_zqapi_ts_max_stack_size);
  }
  EXPECT_TRUE(reports.saw("overflow ts stack"));
  // After the overflow the PID keeps no packets.
  EXPECT_EQ(ts->stack[0x100].head, nullptr);
  m.out.clear();
  // The next unit start ends the dropping, so the first of the two bounded units (PTS 2) comes
  // out.
  m.pes(0x100, pes(0xE0, 2, fill(100, 2)));
  m.pes(0x100, pes(0xE0, 3, fill(100, 3)));
  ts->push(ts, m.out.data(), m.out.size());
  const auto got = take(ts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pts, 2u);
  zqapi_close_ts(ts);
}

struct callback_log {
  int packets = 0, payloads = 0, null_calls = 0;
};

TEST(TsDemux, CallbacksFiltersResetAndClose) {
  // Static because the callbacks are lambdas without captures, which convert to the function
  // pointers the demuxer stores.
  static callback_log log;
  log = {};
  ts_zqapi_ts *ts = zqapi_open_ts();
  // Counts every packet; a null packet marks a reset or close.
  ts->packet_callback = [](ts_zqapi_ts *, ts_zqapi_ts_packet *p) -> t_zqapi_int {
    if (p == nullptr) {
      ++log.null_calls;
      return 0;
    }
    ++log.packets;
    return 1;
  };
  // Returning 0 for audio keeps it from the queue, so take sees only the two video units although
  // four payloads passed through.
  ts->payload_callback = [](ts_zqapi_ts *, ts_zqapi_ts_payload *p) -> t_zqapi_int {
    if (p == nullptr) {
      ++log.null_calls;
      return 0;
    }
    ++log.payloads;
    return p->pid == 0x101 ? 0 : 1;  // consumes the audio
  };
  const bytes input = simple_stream(2);
  ts->push(ts, input.data(), input.size());
  const auto got = take(ts);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(log.payloads, 4);
  // Every 188-byte packet of the input reaches the packet callback.
  EXPECT_EQ(log.packets, static_cast<int>(input.size() / 188));
  // video_only drops video of any PID but the selected one.
  mux m;
  m.section(0, pat(0, {{1, 0x1000}}));
  m.section(0x1000, pmt(1, 0, 0x100, {{0x02, 0x100}, {0x02, 0x102}}));
  m.pes(0x100, pes(0xE0, 1, fill(10, 1)));
  m.pes(0x102, pes(0xE0, 1, fill(10, 1)));
  // Reset calls each callback once with null, clears the PMT, and still knows PID 0.
  ts->reset(ts);
  EXPECT_EQ(log.null_calls, 2);
  EXPECT_EQ(ts->pmt, nullptr);
  EXPECT_EQ(ts->test_pid(ts, 0), 1);
  // With video_only, the video on 0x102 is dropped and only 0x100 comes out.
  ts->video_only = 1;
  ts->push(ts, m.out.data(), m.out.size());
  const auto filtered = take(ts);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].pid, 0x100u);
  zqapi_close_ts(ts);
  // Closing makes one more null call per callback, for 4 in total.
  EXPECT_EQ(log.null_calls, 4);
}

// Bytes flipped, packets cut or dropped: never a crash, and the demultiplexer
// finds its way back.
TEST(TsDemux, CorruptedInputResynchronises) {
  const bytes clean = simple_stream(20);
  std::uint32_t seed = 12345;
  // A fixed linear congruential generator, so every run corrupts the same bytes.
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (int round = 0; round < 30; ++round) {
    bytes input = clean;
    // Overwrites 20 random bytes, then erases a run of up to 399 bytes from a random position, and
    // pushes in pieces of 1 to 3000 bytes.
    for (int k = 0; k < 20; ++k) input[next() % input.size()] = static_cast<std::uint8_t>(next());
    const std::size_t cut = next() % input.size();
    input.erase(input.begin() + static_cast<std::ptrdiff_t>(cut),
                input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), cut + next() % 400)));
    // Mutes assertion output only while the corrupted input is demultiplexed.
    g_zqapi_mute_assert = 1;
    dmx_peer::report_recorder reports;
    const auto got = demux_all(input, 1 + next() % 3000);
    g_zqapi_mute_assert = 0;
    // The clean stream has 40 payloads (20 video and 20 audio units), so corruption may lose units
    // but must not invent more.
    EXPECT_LE(got.size(), 40u);
  }
  // After garbage the clean tail is read in full.
  bytes input = fill(5000, 0x47);
  // The garbage is fill(5000, 0x47): 0x47 recurs only every 256 bytes (7k ≡ 0 mod 256), which
  // never gives a 188-byte pattern. All 4 units of the tail must come out.
  const bytes tail = simple_stream(2);
  input.insert(input.end(), tail.begin(), tail.end());
  g_zqapi_mute_assert = 1;
  const auto got = demux_all(input, 100);
  g_zqapi_mute_assert = 0;
  EXPECT_EQ(got.size(), 4u);
}

// ---- peers ----------------------------------------------------------------------
std::string hex_pid(unsigned pid) {
  char text[16];
  // PIDs are written the way tshark prints mp2t.pid, so the maps compare as strings.
  std::snprintf(text, sizeof text, "0x%08x", pid);
  return text;
}

struct sample_view {
  std::vector<unit> units;
  std::map<std::string, int> packets, starts;
  std::vector<std::string> pcrs;
};

sample_view demux_sample(const bytes &input) {
  // The packet callback cannot capture, so it reaches the current view through this static
  // pointer.
  static sample_view *current = nullptr;
  sample_view view;
  current = &view;
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->packet_callback = [](ts_zqapi_ts *, ts_zqapi_ts_packet *p) -> t_zqapi_int {
    if (p == nullptr) return 0;
    const std::string pid = hex_pid(p->pid);
    ++current->packets[pid];
    if (p->payload_unit_start_indicator != 0) ++current->starts[pid];
    if (p->adaptation_field != nullptr && p->adaptation_field->PCR_flag != 0) {
      const auto *af = p->adaptation_field;
      // The full 33-bit base × 300 + extension gives the PCR in 27 MHz ticks, printed after the
      // PID as the lines tshark prints.
      const std::uint64_t base = (std::uint64_t(af->program_clock_reference_base_bit32) << 32) |
                                 af->program_clock_reference_base;
      char text[64];
      std::snprintf(text, sizeof text, "%s 0x%016llx", pid.c_str(),
                    static_cast<unsigned long long>(base * 300 + af->program_clock_reference_extension));
      current->pcrs.push_back(text);
    }
    return 1;
  };
  // Pushes 1316 bytes at a time, seven 188-byte packets per push.
  support::push_in_pieces(input, 1316, [&](const unsigned char *data, std::size_t n) {
    ts->push(ts, data, n);
    auto more = take(ts);
    view.units.insert(view.units.end(), more.begin(), more.end());
  });
  zqapi_close_ts(ts);
  return view;
}

TEST(TsDemux, SamplesMatchFfmpegAndTshark) {
  DMX_REQUIRE_PEER("ffmpeg");
  DMX_REQUIRE_PEER("ffprobe");
  DMX_REQUIRE_PEER("tshark");
  const std::string dir = dmx_peer::temp_dir();
  const std::string m2v = dmx_peer::sample("ts_m2v.ts"), two = dmx_peer::sample("ts_two.ts");
  int status = -1;
  // Made here from the committed samples: 192-byte packets, bounded video
  // units, and a table version change in the middle.
  dmx_peer::run("ffmpeg -v error -y -i " + m2v + " -map 0 -c copy -mpegts_m2ts_mode 1 -f mpegts " + dir + "/m2ts.ts", &status);
  ASSERT_EQ(status, 0);
  // Builds a copy whose video units carry a PES length.
  dmx_peer::run("ffmpeg -v error -y -i " + m2v + " -map 0 -c copy -omit_video_pes_length 0 -f mpegts " + dir + "/bounded.ts", &status);
  ASSERT_EQ(status, 0);
  // Rewrites the sample with table version 5 and appends it to the original, so the PAT and PMT
  // versions change halfway through.
  dmx_peer::run("ffmpeg -v error -y -i " + m2v + " -map 0 -c copy -tables_version 5 -f mpegts " + dir + "/v5.ts && cat " + m2v +
                    " " + dir + "/v5.ts > " + dir + "/versions.ts",
                &status);
  ASSERT_EQ(status, 0);
  struct sample_case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> streams;  // ffmpeg map, format
  } cases[] = {
      {m2v, {{"0:v:0", "mpeg2video"}, {"0:a:0", "mp2"}}},
      {two, {{"0:v:0", "h264"}, {"0:a:0", "adts"}, {"0:v:1", "mpeg2video"}, {"0:a:1", "mp2"}}},
      {dir + "/m2ts.ts", {{"0:v:0", "mpeg2video"}, {"0:a:0", "mp2"}}},
      {dir + "/bounded.ts", {{"0:v:0", "mpeg2video"}, {"0:a:0", "mp2"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const bytes input = dmx_peer::read_file(c.path);
    ASSERT_FALSE(input.empty());
    dmx_peer::report_recorder reports;
    const sample_view view = demux_sample(input);
    EXPECT_TRUE(reports.reports().empty()) << reports.reports().front();
    // Pushing 1 byte at a time must give the same units as the view built with 1316-byte pushes.
    EXPECT_EQ(demux_all(input, 1), view.units);
    EXPECT_EQ(demux_all(input, 0), view.units);

    // Elementary streams equal ffmpeg's stream copy (the open-ended last video
    // unit of each PID is still waiting, so compare up to our length).
    std::map<unsigned, bytes> es;
    // PIDs are sorted so that the index in an ffmpeg map such as 0:v:1 selects the second video
    // PID.
    std::vector<unsigned> order;
    for (const auto &u : view.units) {
      if (es.find(u.pid) == es.end()) order.push_back(u.pid);
      es[u.pid].insert(es[u.pid].end(), u.es.begin(), u.es.end());
    }
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), c.streams.size());
    const bool m2ts = c.path.find("m2ts") != std::string::npos;
    // ffmpeg orders streams by PID within a program; our PIDs sort the same way.
    std::vector<unsigned> video, audio;
    for (unsigned pid : order) {
      bool is_video = false;
      for (const auto &u : view.units) {
        if (u.pid == pid) {
          // Stream ids 0xE0 to 0xEF are video; any other counts as audio here.
          is_video = (u.stream_id & 0xF0) == 0xE0;
          break;
        }
      }
      (is_video ? video : audio).push_back(pid);
    }
    for (const auto &[map, format] : c.streams) {
      const bool is_video = map.find(":v:") != std::string::npos;
      // The last character of the map is the stream index within its kind.
      const std::size_t index = static_cast<std::size_t>(map.back() - '0');
      const unsigned pid = is_video ? video.at(index) : audio.at(index);
      const std::string out = dir + "/es." + format;
      dmx_peer::run("ffmpeg -v error -y -i " + c.path + " -map " + map + " -c copy -f " + format + " " + out, &status);
      ASSERT_EQ(status, 0);
      const bytes expected = dmx_peer::read_file(out);
      const bytes &ours = es[pid];
      // Ours must be a prefix of ffmpeg's copy and cover more than 80% of it, because the last
      // unit of each PID may still be waiting.
      ASSERT_LE(ours.size(), expected.size()) << map;
      EXPECT_TRUE(std::equal(ours.begin(), ours.end(), expected.begin())) << map;
      EXPECT_GT(ours.size(), expected.size() * 8 / 10) << map;
    }

    // Per-PID packet and unit-start counts, PCRs and PES time stamps from tshark.
    if (!m2ts) {
      // tshark counts are checked for 188-byte files only; the m2ts copy is left out.
      std::map<std::string, int> packets, starts;
      for (const auto &line : dmx_peer::lines(dmx_peer::run("tshark -r " + c.path + " -T fields -e mp2t.pid -e mp2t.pusi 2>/dev/null"))) {
        const auto tab = line.find('\t');
        const std::string pid = line.substr(0, tab);
        ++packets[pid];
        if (line.substr(tab + 1) == "1") ++starts[pid];
      }
      EXPECT_EQ(view.packets, packets);
      EXPECT_EQ(view.starts, starts);
      EXPECT_EQ(view.pcrs, dmx_peer::lines(dmx_peer::run("tshark -r " + c.path +
                                                         " -Y mp2t.af.pcr -T fields -e mp2t.pid -E separator=/s -e mp2t.af.pcr 2>/dev/null")));
      // tshark must find no continuity-counter drops in the sample.
      EXPECT_TRUE(dmx_peer::run("tshark -r " + c.path + " -Y mp2t.cc.drop 2>/dev/null").empty());
    }
    std::map<std::string, std::vector<long long>> shark_pts, our_pts;
    for (const auto &line : dmx_peer::lines(dmx_peer::run(
             "tshark -r " + c.path + " -Y mpeg-pes.pts -T fields -e mp2t.pid -e mpeg-pes.pts 2>/dev/null"))) {
      const auto tab = line.find('\t');
      // The PID ends at the first comma or tab, whichever comes first.
      const std::string pid = line.substr(0, std::min(line.find(','), tab));
      // tshark prints the PTS in seconds; multiplying by 90000 and rounding gives 90 kHz ticks.
      shark_pts[pid].push_back(std::llround(std::stod(line.substr(tab + 1)) * 90000.0));
    }
    for (const auto &u : view.units) {
      if (u.pts_valid != 0) our_pts[hex_pid(u.pid)].push_back(static_cast<long long>(u.pts));
    }
    if (!m2ts) {
      for (auto &[pid, list] : our_pts) {
        SCOPED_TRACE(pid);
        const auto &theirs = shark_pts[pid];
        // Ours must match tshark from the start and lack at most the final time stamp, from the
        // unit that is still waiting.
        ASSERT_LE(list.size(), theirs.size());
        EXPECT_TRUE(std::equal(list.begin(), list.end(), theirs.begin()));
        EXPECT_GE(list.size() + 1, theirs.size());
      }
    }
    // Video unit starts and time stamps equal ffprobe's packet pos and pts.
    const auto probe = dmx_peer::lines(dmx_peer::run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,pts -of csv=p=0 " + c.path));
    // Compares "pts,offset" pairs for the first video PID against ffprobe's packet lines, in
    // order.
    std::vector<std::string> ours;
    for (const auto &u : view.units) {
      // ffprobe counts a 192-byte slot from its 4-byte prefix.
      if (u.pid == video.at(0)) ours.push_back(std::to_string(u.pts) + "," + std::to_string(u.offset - (m2ts ? 4 : 0)));
    }
    ASSERT_FALSE(ours.empty());
    ASSERT_LE(ours.size(), probe.size());
    for (std::size_t k = 0; k < ours.size(); ++k) {
      // Trailing commas, which ffprobe prints for empty fields, are removed before comparing.
      std::string line = probe[k];
      while (!line.empty() && line.back() == ',') line.pop_back();
      EXPECT_EQ(line, ours[k]) << k;
    }
  }
  // Program tables equal ffprobe's (PAT programs with their PMT PIDs, PCR
  // PIDs and elementary PIDs in table order).
  {
    const bytes input = dmx_peer::read_file(two);
    ts_zqapi_ts *ts = nullptr;
    demux_all(input, 1316, &ts);
    std::vector<std::string> ours;
    unsigned index = 0;
    // Walks the programs in table order and takes each program's PMT PID from the PAT entry with
    // the same number.
    for (const ts_zqapi_ts_pmt *program = ts->pmt; program != nullptr; program = program->next, ++index) {
      const std::string key = "programs.program." + std::to_string(index) + ".";
      unsigned pmt_pid = 0;
      for (const ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) {
        if (p->program_number == program->program_number) pmt_pid = p->pid;
      }
      ours.push_back(key + "program_num=" + std::to_string(program->program_number));
      ours.push_back(key + "pmt_pid=" + std::to_string(pmt_pid));
      ours.push_back(key + "pcr_pid=" + std::to_string(program->pcr_pid));
      unsigned k = 0;
      for (const ts_zqapi_ts_stream *st = program->streams; st != nullptr; st = st->next, ++k) {
        char id[16];
        // Quoted hex, as ffprobe's flat output writes stream ids.
        std::snprintf(id, sizeof id, "\"0x%x\"", st->elementary_pid);
        ours.push_back(key + "streams.stream." + std::to_string(k) + ".id=" + id);
      }
    }
    zqapi_close_ts(ts);
    EXPECT_EQ(ours, dmx_peer::lines(dmx_peer::run(
                        "ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:program_stream=id -of flat " +
                        two)));
  }
  // The version change: the second file's tables replace the first's and
  // both halves are read in full.
  const bytes input = dmx_peer::read_file(dir + "/versions.ts");
  ts_zqapi_ts *ts = nullptr;
  dmx_peer::report_recorder reports;
  const auto got = demux_all(input, 1316, &ts);
  const auto half = demux_all(dmx_peer::read_file(m2v), 1316);
  // The versions file must count exactly one PAT change, and each half must be read in full,
  // giving at least twice one half's units.
  EXPECT_EQ(ts->pat_change_count, 1u);
  EXPECT_GE(got.size(), 2 * half.size());
  zqapi_close_ts(ts);
}

}  // namespace
