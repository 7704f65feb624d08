/*
 * Builds MPEG-1 and MPEG-2 program-stream bytes by hand (pack headers, a system header, PES and
 * raw packets) and feeds them to the ts_zqapi_ps demuxer, either whole or through
 * support::push_in_pieces. After each push, drain pulls every queued packet with get_packet,
 * copies it into a comparable record and hands it back with free_packet. The tests check parsed
 * header fields, time stamps, offsets and payloads, and the recovery after damaged structures,
 * checking reports through dmx_peer::report_recorder. They also cover once/no-copy mode, the
 * buffer limit and the start-code search helpers, and compare real samples with what ffmpeg,
 * ffprobe and tshark extract.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "source.zqapi/ps.h"
#include "tests/support/dmx_peer.h"
#include "tests/support/pieces.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Packs a 33-bit time into five bytes: a 4-bit prefix with bits 32..30, then two 15-bit halves,
// each group ending in a marker bit. For example, time_stamp(2, 1) gives 0x21 0x00 0x01 0x00 0x03.
bytes time_stamp(std::uint8_t prefix, std::uint64_t t) {
  return {static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1), static_cast<std::uint8_t>(t >> 22),
          static_cast<std::uint8_t>((((t >> 15) & 0x7F) << 1) | 1), static_cast<std::uint8_t>(t >> 7),
          static_cast<std::uint8_t>(((t & 0x7F) << 1) | 1)};
}

// Builds the MPEG-2 pack layout. The 0x44 byte carries the '01' prefix and a marker bit, followed
// by the 33-bit SCR with markers, the 9-bit extension and the 22-bit mux rate ending in two marker
// bits. The last byte is 0xF8 with a 3-bit stuffing count, and that many 0xFF bytes follow.
bytes pack2(std::uint64_t scr, unsigned ext, unsigned mux, unsigned stuffing = 0) {
  bytes b{0, 0, 1, 0xBA,
          static_cast<std::uint8_t>(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3)),
          static_cast<std::uint8_t>(scr >> 20),
          static_cast<std::uint8_t>((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3)),
          static_cast<std::uint8_t>(scr >> 5),
          static_cast<std::uint8_t>(((scr & 0x1F) << 3) | 0x04 | ((ext >> 7) & 3)),
          static_cast<std::uint8_t>(((ext & 0x7F) << 1) | 1),
          static_cast<std::uint8_t>(mux >> 14),
          static_cast<std::uint8_t>(mux >> 6),
          static_cast<std::uint8_t>(((mux & 0x3F) << 2) | 3),
          static_cast<std::uint8_t>(0xF8 | stuffing)};
  b.insert(b.end(), stuffing, 0xFF);
  return b;
}

// Builds the MPEG-1 pack, which uses the '0010' time-stamp prefix, then a marker, the 22-bit mux
// rate and a final marker.
bytes pack1(std::uint64_t scr, unsigned mux) {
  bytes b{0, 0, 1, 0xBA};
  bytes t = time_stamp(2, scr);
  append(b, t);
  b.push_back(static_cast<std::uint8_t>(0x80 | (mux >> 15)));
  b.push_back(static_cast<std::uint8_t>(mux >> 7));
  b.push_back(static_cast<std::uint8_t>(((mux & 0x7F) << 1) | 1));
  return b;
}

bytes system_header(const bytes &pstd_entries, int declared_extra = 0) {
  // The fixed bytes give rate_bound (1<<15)|(2<<7)|3, audio_bound 1 with CSPS set, both lock
  // flags, video_bound 1 and the packet rate restriction flag, as
  // ParsesEveryStructureOfAnMpeg2Stream asserts.
  bytes b{0, 0, 1, 0xBB, 0, 0, 0x80 | 0x01, 0x02, (0x03 << 1) | 1, (1 << 2) | 0x01, 0xE1, 0xFF};
  append(b, pstd_entries);
  // header_length counts the bytes after the six-byte prefix. declared_extra lets a test declare
  // more or fewer bytes than are present.
  const std::size_t length = b.size() - 6 + static_cast<std::size_t>(declared_extra);
  b[4] = static_cast<std::uint8_t>(length >> 8);
  b[5] = static_cast<std::uint8_t>(length);
  return b;
}

// MPEG-2 PES: optional fields given raw, header data length may be forced.
bytes pes2(std::uint8_t id, std::uint8_t flags, const bytes &fields, const bytes &payload, int header_length = -1,
           std::uint8_t stuffing = 0) {
  // Any stuffing follows the optional fields inside the header. By default, header_data_length
  // counts both; a forced value can disagree with the bytes that are actually there.
  bytes header = fields;
  header.insert(header.end(), stuffing, 0xFF);
  bytes b{0, 0, 1, id, 0, 0, 0x80, flags,
          static_cast<std::uint8_t>(header_length >= 0 ? header_length : static_cast<int>(header.size()))};
  append(b, header);
  append(b, payload);
  // PES_packet_length covers everything after the six-byte prefix. For example, a PTS-only header
  // with a four-byte payload is 9 + 5 + 4 = 18 bytes and declares 12.
  const std::size_t length = b.size() - 6;
  b[4] = static_cast<std::uint8_t>(length >> 8);
  b[5] = static_cast<std::uint8_t>(length);
  return b;
}

// Only the start code, id and 16-bit length are added, and the body is taken as given. This serves
// the MPEG-1 form and the padding, private and stream-map ids.
bytes raw_packet(std::uint8_t id, const bytes &body) {
  bytes b{0, 0, 1, id, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  append(b, body);
  return b;
}

// Holds a flat copy of a packet, so it can still be compared after free_packet. The defaulted ==
// lets whole runs be compared with EXPECT_EQ.
struct record {
  std::uint8_t stream_id;
  std::uint16_t codec_type;
  int pts_valid, dts_valid;
  std::uint64_t pts, dts, entry_offset;
  unsigned es_offset, size;
  bytes es;
  bool operator==(const record &) const = default;
};

std::vector<record> drain(ts_zqapi_ps *ps) {
  std::vector<record> out;
  while (ts_zqapi_ps_packet *p = ps->get_packet(ps)) {
    record r{p->stream_id, p->codec_type, p->pts_valid, p->dts_valid, p->pts, p->dts, p->entry_offset,
             p->es_offset, p->size, {}};
    // In no-copy mode data is null, so es stays empty. The offset check keeps the copy within the
    // packet.
    if (p->data != nullptr && p->es_offset <= p->size) r.es.assign(p->data + p->es_offset, p->data + p->size);
    out.push_back(std::move(r));
    ps->free_packet(p);
  }
  return out;
}

// Pushes the input in pieces of `piece` bytes (0 = whole) and collects records.
std::vector<record> demux_all(const bytes &input, std::size_t piece, ts_zqapi_ps **keep = nullptr) {
  // The caller that asks for keep takes the demuxer and must close it.
  ts_zqapi_ps *ps = zqapi_open_ps();
  std::vector<record> out;
  support::push_in_pieces(input, piece, [&](const unsigned char *data, std::size_t n) {
    ps->push(ps, data, n);
    // Draining after every push collects packets in stream order, however the input was cut.
    auto more = drain(ps);
    out.insert(out.end(), more.begin(), more.end());
  });
  if (keep != nullptr) {
    *keep = ps;
  } else {
    zqapi_close_ps(ps);
  }
  return out;
}

TEST(PsSearch, MpegHeaderAndNalUnits) {
  struct mpeg_case {
    bytes data;
    std::size_t start;
    int result;
    std::size_t pos;
  } mpeg_cases[] = {
      {{0, 0, 1, 0xB3}, 0, 1, 4},
      {{0, 1, 0xB3}, 0, 0, 0},
      {{0xB3, 0, 0, 1, 0xB3, 9}, 0, 1, 5},
      {{0, 0, 1, 0xB3, 0, 0, 1, 0xB3}, 4, 1, 8},
      {{0, 0, 0, 0xB3}, 0, 0, 0},
  };
  for (const auto &c : mpeg_cases) {
    std::size_t pos = c.start;
    // On success, pos moves just past the accepted code byte: in {B3,0,0,1,B3,9} the match at
    // index 1 leaves pos at 5. On failure, pos keeps its starting value, and {0,0,0,B3} fails
    // because it lacks the 01.
    EXPECT_EQ(zqapi_search_mpeg_header(&pos, c.data.data(), c.data.size(), zqapi_mpeg_header_filter_sh), c.result);
    EXPECT_EQ(pos, c.result == 1 ? c.pos : c.start);
  }
  struct nal_case {
    bytes data;
    std::size_t start;
    int result;
    std::size_t end, pos;
  } nal_cases[] = {
      {{0, 0, 0, 1, 0x65}, 0, 1, 0, 5},
      {{0xAA, 0, 0, 1, 0x09, 0xF0}, 0, 1, 1, 5},
      {{0, 0, 1}, 0, 0, 3, 3},
      {{0, 1, 0x65}, 0, 0, 3, 3},
      {{0, 0, 1, 0x09, 0, 0, 1, 0x65}, 4, 1, 4, 8},
  };
  for (const auto &c : nal_cases) {
    std::size_t end = 99, pos = c.start;
    // On success, end marks where the start code's zeros begin (0 for 00 00 00 01, 1 for 0xAA then
    // 00 00 01), and pos is just past the header byte. On failure, both end up at the data size.
    EXPECT_EQ(zqapi_search_nal_unit_ex(&end, &pos, c.data.data(), c.data.size(), zqapi_nal_unit_filter_all), c.result);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(pos, c.pos);
  }
  // Filters look only at their own code.
  EXPECT_EQ(zqapi_vc1_header_filter_eh(0x10E), 1);
  EXPECT_EQ(zqapi_vc1_header_filter_eh(0x10F), 0);
  EXPECT_EQ(zqapi_mpeg_header_filter_sh(0x1B3), 1);
  EXPECT_EQ(zqapi_nal_unit_filter_all(0x200), 0);
  // A filter that refuses an access unit delimiter keeps searching.
  const bytes two{0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88};
  std::size_t end = 0, pos = 0;
  // The filter accepts only NAL type 5 (0x65 & 0x1F), so the delimiter at index 3 is passed over.
  // end lands at the four-byte code at index 5, and pos lands at 10.
  EXPECT_EQ(zqapi_search_nal_unit_ex(&end, &pos, two.data(), two.size(),
                                     [](t_zqapi_uint v) -> t_zqapi_int { return (v & 0x1F) == 5 ? 1 : 0; }),
            1);
  EXPECT_EQ(end, 5u);
  EXPECT_EQ(pos, 10u);
}

// A synthetic MPEG-2 program stream with every structure the parser knows.
bytes synthetic_mpeg2() {
  bytes s;
  // This pack is 14 bytes plus 2 stuffing bytes, and the system header with two P-STD entries is
  // 18 bytes. These give the 34 checked as the first packet's entry_offset.
  append(s, pack2(0x1ABCDEF01ULL, 0x123, 25200, 2));
  append(s, system_header({0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20}));
  // The largest 33-bit value shows that bit 32 of the PTS survives.
  bytes pts_dts = time_stamp(3, 0x1FFFFFFFFULL);
  append(pts_dts, time_stamp(1, 0x12345678));
  // Flags 0xC0 mean PTS and DTS, and three stuffing bytes follow. That makes the payload start at
  // 9 + 10 + 3 = 22.
  append(s, pes2(0xE0, 0xC0, pts_dts, bytes{0, 0, 1, 0xB3, 1, 2, 3}, -1, 3));
  // Id 0xBE is a padding stream, and like 0xBF and 0xBC below it yields no record; only 0xE0, 0xC0
  // and 0xBD come out.
  append(s, raw_packet(0xBE, bytes{0xFF, 0x0F, 0xFF, 0x0F}));
  // PTS, ESCR, ES_rate, trick mode, copy info, CRC and an extension with
  // private data, pack field, sequence counter, P-STD and extension 2.
  bytes fields = time_stamp(2, 900000);
  append(fields, {0x04, 0, 0x04, 0, 0x04, 0x01});  // ESCR
  append(fields, {0x80, 0, 0x01});                 // ES_rate
  append(fields, {0x21});                          // trick mode 001, rep_cntrl 1
  append(fields, {0x80});                          // additional_copy_info
  append(fields, {0xAB, 0xCD});                    // previous CRC
  // 0xF1 sets the flags for private data, pack field, sequence counter and P-STD, plus the
  // extension-2 flag. The 16 bytes of 0x55 are the private data.
  bytes ext{0xF1};
  ext.insert(ext.end(), 16, 0x55);
  append(ext, {2, 0xAA, 0xBB});  // pack field
  append(ext, {0x80, 0x80});     // sequence counter
  append(ext, {0x40, 0x10});     // P-STD
  append(ext, {0x82, 7, 8});     // extension 2, two bytes
  append(fields, ext);
  // Flags 0xBF set PTS only plus every other optional field, matching the bytes appended above.
  append(s, pes2(0xC0, 0xBF, fields, bytes{0xFF, 0xFD, 0x44}));
  append(s, raw_packet(0xBF, bytes{1, 2, 3}));
  append(s, raw_packet(0xBC, bytes{4, 5}));
  append(s, pes2(0xBD, 0x00, {}, bytes{0x80, 1}));
  // This is the program end code.
  append(s, bytes{0, 0, 1, 0xB9});
  return s;
}

TEST(PsDemux, ParsesEveryStructureOfAnMpeg2Stream) {
  dmx_peer::report_recorder reports;
  const bytes input = synthetic_mpeg2();
  ts_zqapi_ps *ps = zqapi_open_ps();
  ASSERT_NE(ps, nullptr);
  // Holding back the four-byte end code lets the pack and system headers be inspected while they
  // are current. The end code clears both, as checked after the second push.
  ps->push(ps, input.data(), input.size() - 4);  // before the end code
  ASSERT_NE(ps->pack_header, nullptr);
  EXPECT_EQ(ps->pack_header->pack_type, 2u);
  // The SCR 0x1ABCDEF01 splits into a 32-bit base of 0xABCDEF01 and a bit32 of 1.
  EXPECT_EQ(ps->pack_header->system_clock_reference_base, 0xABCDEF01u);
  EXPECT_EQ(ps->pack_header->system_clock_reference_base_bit32, 1u);
  EXPECT_EQ(ps->pack_header->system_clock_reference_extension, 0x123u);
  EXPECT_EQ(ps->pack_header->program_mux_rate, 25200u);
  ASSERT_NE(ps->system_header, nullptr);
  EXPECT_EQ(ps->system_header->rate_bound, (1u << 15) | (2u << 7) | 3u);
  EXPECT_EQ(ps->system_header->audio_bound, 1u);
  EXPECT_EQ(ps->system_header->CSPS_flag, 1u);
  EXPECT_EQ(ps->system_header->system_audio_lock_flag, 1u);
  EXPECT_EQ(ps->system_header->system_video_lock_flag, 1u);
  EXPECT_EQ(ps->system_header->video_bound, 1u);
  EXPECT_EQ(ps->system_header->packet_rate_restriction_flag, 1u);
  ps->push(ps, input.data() + input.size() - 4, 4);
  EXPECT_EQ(ps->pack_header, nullptr);
  EXPECT_EQ(ps->system_header, nullptr);
  const auto got = drain(ps);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].stream_id, 0xE0);
  EXPECT_EQ(got[0].codec_type, 1);
  EXPECT_EQ(got[0].pts_valid, 1);
  EXPECT_EQ(got[0].pts, 0x1FFFFFFFFULL);
  EXPECT_EQ(got[0].dts_valid, 1);
  EXPECT_EQ(got[0].dts, 0x12345678u);
  EXPECT_EQ(got[0].es_offset, 9u + 10 + 3);
  EXPECT_EQ(got[0].entry_offset, 16u + 18);
  EXPECT_EQ(got[0].es, (bytes{0, 0, 1, 0xB3, 1, 2, 3}));
  EXPECT_EQ(got[1].stream_id, 0xC0);
  EXPECT_EQ(got[1].codec_type, 2);
  EXPECT_EQ(got[1].pts, 900000u);
  EXPECT_EQ(got[1].dts_valid, 0);
  EXPECT_EQ(got[1].es, (bytes{0xFF, 0xFD, 0x44}));
  EXPECT_EQ(got[2].stream_id, 0xBD);
  EXPECT_EQ(got[2].codec_type, 8);
  EXPECT_EQ(got[2].pts_valid, 0);
  EXPECT_EQ(got[2].es, (bytes{0x80, 1}));
  EXPECT_EQ(ps->skipped, 0u);
  EXPECT_TRUE(reports.reports().empty()) << reports.reports().front();
  zqapi_close_ps(ps);
}

TEST(PsDemux, Mpeg1PackAndHeaderForms) {
  dmx_peer::report_recorder reports;
  bytes s = pack1(0x100000005ULL, 1234);
  // Stuffing, STD buffer, PTS+DTS.
  bytes body{0xFF, 0xFF, 0x60, 0x20};
  append(body, time_stamp(3, 1000));
  append(body, time_stamp(1, 900));
  append(body, {9, 9});
  append(s, raw_packet(0xE0, body));
  // A 0x0F byte means no time stamps, so only the byte 7 that follows is payload.
  append(s, raw_packet(0xC0, bytes{0x0F, 7}));  // no time stamps
  bytes pts_only = time_stamp(2, 77);
  pts_only.push_back(6);
  append(s, raw_packet(0xC1, pts_only));
  ts_zqapi_ps *ps = nullptr;
  const auto got = demux_all(s, 0, &ps);
  ASSERT_NE(ps->pack_header, nullptr);
  EXPECT_EQ(ps->pack_header->pack_type, 1u);
  EXPECT_EQ(ps->pack_header->system_clock_reference_base, 5u);
  EXPECT_EQ(ps->pack_header->system_clock_reference_base_bit32, 1u);
  EXPECT_EQ(ps->pack_header->program_mux_rate, 1234u);
  zqapi_close_ps(ps);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].pts, 1000u);
  EXPECT_EQ(got[0].dts, 900u);
  EXPECT_EQ(got[0].es, (bytes{9, 9}));
  EXPECT_EQ(got[1].pts_valid, 0);
  EXPECT_EQ(got[1].es, (bytes{7}));
  EXPECT_EQ(got[2].pts, 77u);
  EXPECT_EQ(got[2].es, (bytes{6}));
  EXPECT_TRUE(reports.reports().empty());
}

// Damaged structures cost their start code; the next good packet is found.
TEST(PsDemux, DamagedStructuresAreSkippedAndParsingResumes) {
  const bytes good = pes2(0xE0, 0x80, time_stamp(2, 4500), bytes{1, 2, 3, 4});
  bytes bad_marker = pes2(0xE0, 0x80, time_stamp(2, 4500), bytes{5});
  // Index 9 is the first PTS byte, so this clears the marker bit at the end of its third byte.
  bad_marker[9 + 2] &= 0xFE;
  bytes long_header = pes2(0xE0, 0x80, time_stamp(2, 1), bytes{}, 200);  // declared past the packet
  bytes short_header = pes2(0xE0, 0xC0, time_stamp(2, 1), bytes{}, 5);   // PTS+DTS needs 10
  // Flags 0x01 request an extension. Its 0x40 byte sets the pack-field flag, whose length byte
  // 0x7F points past the header.
  bytes ext_overrun = pes2(0xE0, 0x01, bytes{0x40, 0x7F}, bytes{});      // pack field 127 bytes
  bytes bad_padding = raw_packet(0xBE, bytes{0xFF, 0x00});
  bytes bad_pack = pack2(1, 0, 100);
  // This clears the marker bit in byte 6 of the pack header.
  bad_pack[6] &= ~0x04;
  bytes sys_overrun = system_header({0xE0, 0xE0, 0xE8, 0xC0}, 0);  // last entry cut by header_length
  // header_length drops from 10 to 9 and the trailing 0xC0 is removed, leaving one whole
  // three-byte entry after the fixed fields.
  sys_overrun[5] -= 1;
  sys_overrun.pop_back();
  struct row {
    const char *name;
    bytes damaged;
    const char *report;
  } rows[] = {
      {"pts marker", bad_marker, "pts marker bits #3"},
      {"header length past packet", long_header, "pes header data length beyond packet"},
      {"fields past header length", short_header, "s_local_offset[19] != s_pes_header_data_length[5]"},
      {"extension past header", ext_overrun, "s_local_offset"},
      {"padding byte", bad_padding, "not accepted padding bytes [offset=7/8, byte=00H]"},
      {"pack marker", bad_pack, "marker bit #2-2"},
      {"undefined id", bytes{0, 0, 1, 0x20, 9, 9}, "not define stream_id [stream_id=20H"},
      {"garbage", bytes{0x47, 0x11, 0, 0, 2}, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    dmx_peer::report_recorder reports;
    bytes input = r.damaged;
    append(input, good);
    // Every case is pushed whole and then one byte at a time. Either way, only the good packet
    // comes out, and its entry_offset equals the damaged prefix's length.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      const auto got = demux_all(input, piece);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].es, (bytes{1, 2, 3, 4}));
      EXPECT_EQ(got[0].pts, 4500u);
      EXPECT_EQ(got[0].entry_offset, r.damaged.size());
    }
    // The garbage row only has to be skipped, so it names no report.
    if (r.report != nullptr) {
      EXPECT_TRUE(reports.saw(r.report)) << (reports.reports().empty() ? "" : reports.reports().front());
    }
  }
  // The P-STD loop stops at header_length instead of reading what follows.
  dmx_peer::report_recorder reports;
  bytes input = pack2(0, 0, 10);
  append(input, sys_overrun);
  append(input, good);
  const auto got = demux_all(input, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(reports.reports().empty());
}

TEST(PsDemux, ZeroMuxRateEndsTheRunAndLaterPushesGoOn) {
  dmx_peer::report_recorder reports;
  ts_zqapi_ps *ps = zqapi_open_ps();
  bytes input = pack2(5, 0, 0);
  const bytes good = pes2(0xE0, 0x80, time_stamp(2, 3), bytes{7});
  append(input, good);
  // A zero mux rate makes the push return -1 and queue nothing. Empty pushes still return 1.
  EXPECT_EQ(ps->push(ps, input.data(), input.size()), -1);
  EXPECT_TRUE(reports.saw("s_mux_rate != ((__t_zqapi_dword__)0)"));
  EXPECT_TRUE(reports.saw("demux_pack_header"));
  EXPECT_EQ(ps->get_packet(ps), nullptr);
  EXPECT_EQ(ps->push(ps, nullptr, 0), 1);
  EXPECT_EQ(ps->push(ps, good.data(), 0), 1);
  ps->push(ps, good.data(), good.size());
  const auto got = drain(ps);
  ASSERT_EQ(got.size(), 2u);
  // The first record is the good packet from the refused push, after the 14-byte pack, and the
  // second comes from the later push.
  EXPECT_EQ(got[0].entry_offset, 14u);
  zqapi_close_ps(ps);
}

TEST(PsDemux, OnceModeTakesOnePushAndKeepsNoCopy) {
  ts_zqapi_ps *ps = zqapi_open_ps();
  ps->once = 1;
  ps->copy = 0;
  bytes input = pes2(0xE0, 0x80, time_stamp(2, 42), bytes{1, 2, 3});
  input.push_back(0);  // a tail that would wait in streaming mode
  input.push_back(0);
  // In once mode the whole push is parsed at once: the two trailing zeros are counted as skipped
  // rather than kept in the fifo. With copy off, the packet's data is null, while es_offset is
  // still 9 + 5 = 14.
  EXPECT_EQ(ps->push(ps, input.data(), input.size()), 1);
  EXPECT_EQ(ps->fifo->size(), 0u);
  EXPECT_EQ(ps->skipped, 2u);
  ts_zqapi_ps_packet *p = ps->get_packet(ps);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data, nullptr);
  EXPECT_EQ(p->pts, 42u);
  EXPECT_EQ(p->es_offset, 14u);
  ps->free_packet(p);
  // An unbounded packet takes the whole push.
  bytes open_ended = pes2(0xE0, 0x80, time_stamp(2, 43), bytes(500, 0x11));
  // A zero PES length leaves the packet unbounded, so it ends with the push and its size is the
  // whole input.
  open_ended[4] = open_ended[5] = 0;
  ps->push(ps, open_ended.data(), open_ended.size());
  p = ps->get_packet(ps);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size, open_ended.size());
  ps->free_packet(p);
  zqapi_close_ps(ps);
}

TEST(PsDemux, FullQueueRefusesBytes) {
  dmx_peer::report_recorder reports;
  ts_zqapi_ps *ps = zqapi_open_ps();
  ps->max_buffer_size = 16;
  // The packet announces 0x1000 bytes, so everything after it stays buffered.
  const bytes waiting{0, 0, 1, 0xE0, 0x10, 0};  // announces 4096 bytes
  bytes filler(100, 0x33);
  ps->push(ps, waiting.data(), waiting.size());
  // The first filler push still returns 1 and brings the buffer to 106 bytes. The next push
  // returns 0, and the report names that size.
  EXPECT_EQ(ps->push(ps, filler.data(), filler.size()), 1);
  EXPECT_EQ(ps->push(ps, filler.data(), filler.size()), 0);
  EXPECT_TRUE(reports.saw("buffer overflow [buffer_size=106, max_buffer_size=16]"));
  zqapi_close_ps(ps);
}

// The ffmpeg-made samples against ffmpeg's own elementary-stream copy and
// ffprobe's time stamps; the same records whatever the push size.
TEST(PsDemux, SamplesMatchFfmpeg) {
  DMX_REQUIRE_PEER("ffmpeg");
  DMX_REQUIRE_PEER("ffprobe");
  struct sample_case {
    const char *file;
    const char *video_format;
    int pack_type;
  } cases[] = {{"ps_mpeg2.vob", "mpeg2video", 2}, {"ps_mpeg1.mpg", "mpeg1video", 1}};
  const std::string dir = dmx_peer::temp_dir();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dmx_peer::sample(c.file);
    const bytes input = dmx_peer::read_file(path);
    ASSERT_FALSE(input.empty());
    dmx_peer::report_recorder reports;
    ts_zqapi_ps *ps = nullptr;
    const auto whole = demux_all(input, 0, &ps);
    EXPECT_EQ(ps->skipped, 0u);
    zqapi_close_ps(ps);
    EXPECT_TRUE(reports.reports().empty()) << reports.reports().front();
    // Push sizes of 1, 188, 1316 and 65536 bytes must each give exactly the records of the whole
    // push.
    EXPECT_EQ(demux_all(input, 1), whole);
    EXPECT_EQ(demux_all(input, 188), whole);
    EXPECT_EQ(demux_all(input, 1316), whole);
    EXPECT_EQ(demux_all(input, 65536), whole);

    bytes video, audio;
    std::vector<std::string> video_pts, audio_pts;
    for (const auto &r : whole) {
      // Stream 0xE0 is video, and every other stream id is added to the audio bytes.
      bytes &es = r.stream_id == 0xE0 ? video : audio;
      es.insert(es.end(), r.es.begin(), r.es.end());
      if (r.pts_valid != 0) (r.stream_id == 0xE0 ? video_pts : audio_pts).push_back(std::to_string(r.pts));
    }
    const std::string v = dir + "/v.es", a = dir + "/a.mp2";
    int status = -1;
    // ffmpeg copies each stream unchanged into an elementary-stream file. The payloads we
    // concatenated must match those files byte for byte.
    dmx_peer::run("ffmpeg -v error -y -i " + path + " -map 0:v -c copy -f " + c.video_format + " " + v +
                      " -map 0:a -c copy -f mp2 " + a,
                  &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(video, dmx_peer::read_file(v));
    EXPECT_EQ(audio, dmx_peer::read_file(a));
    // tshark dissects every PES header independently of ffmpeg.
    // Each PES time stamp is the time stamp of a frame ffprobe lists.
    for (const char *kind : {"v", "a"}) {
      const auto probe = dmx_peer::lines(dmx_peer::run(std::string("ffprobe -v error -select_streams ") + kind +
                                                       " -show_entries packet=pts -of csv=p=0 " + path));
      // Each of our PTS values must appear among ffprobe's packet pts values for that stream.
      for (const auto &pts : kind[0] == 'v' ? video_pts : audio_pts) {
        EXPECT_NE(std::find(probe.begin(), probe.end(), pts), probe.end()) << kind << " " << pts;
      }
    }
    // tshark reads the MPEG-2 form only.
    if (c.pack_type == 2 && dmx_peer::have_tool("tshark")) {
      std::vector<std::string> shark;
      for (const auto &line : dmx_peer::lines(dmx_peer::run(
               "tshark -r " + path + " -Y mpeg-pes.pts -T fields -e mpeg-pes.stream -e mpeg-pes.pts 2>/dev/null"))) {
        const auto tab = line.find('\t');
        // tshark prints the stream id, possibly followed by a comma and more, then a tab and the
        // PTS in seconds. Multiplying by 90000 and rounding gives ticks, so 0.5 s becomes 45000.
        const std::string id = line.substr(0, std::min(line.find(','), tab));
        const long long ticks = std::llround(std::stod(line.substr(tab + 1)) * 90000.0);
        shark.push_back(id + " " + std::to_string(ticks));
      }
      std::vector<std::string> ours;
      char id[8];
      for (const auto &r : whole) {
        // This formats the id as "0xe0", the form tshark prints, so the two lists compare as
        // strings.
        std::snprintf(id, sizeof id, "0x%02x", r.stream_id);
        if (r.pts_valid != 0) ours.push_back(std::string(id) + " " + std::to_string(r.pts));
      }
      EXPECT_EQ(ours, shark);
    } else if (c.pack_type == 2 && dmx_peer::in_ci()) {
      ADD_FAILURE() << "peer missing in CI: tshark";
    }
    EXPECT_FALSE(video_pts.empty());
    EXPECT_FALSE(audio_pts.empty());
  }
}

}  // namespace
