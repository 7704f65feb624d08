/*
 * Drives the ASF demuxer through its function-pointer interface: bytes are pushed, demux is
 * called, and records are taken off either as whole data packets, freed after reading, or one
 * payload at a time. Each record is flattened to a string, so runs over differently cut input can
 * be compared as whole vectors. finish signals end of input, drains what is left, keeps the error,
 * the lost count and the data size, and closes the parser. The tests cover independence from piece
 * sizes, field decoding, agreement with an external probe, the preroll gate, station mode with one
 * datagram per push and a header from a station file, and hostile inputs.
 */
#include "source.zqapi/asf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "tests/support/asf_builder.h"
#include "tests/support/files.h"
#include "tests/support/nsc_encoder.h"
#include "tests/support/peer_tools.h"
#include "tests/support/pieces.h"

namespace {

using namespace asf_builder;

// Sets g_zqapi_mute_assert for the rest of the enclosing test and clears it on destruction; used
// where a failing input is expected.
struct mute {
  mute() { g_zqapi_mute_assert = 1; }
  ~mute() { g_zqapi_mute_assert = 0; }
};

// Puts every payload field the tests compare into one line; a payload without a presentation time
// shows "-", and the payload bytes are appended raw, so two runs match only if their data bytes
// match too.
std::string describe(const ts_zqapi_asf_payload &p) {
  return std::to_string(p.index) + " sn=" + std::to_string(p.stream_number) + " key=" + std::to_string(p.key_frame) +
         " mon=" + std::to_string(p.media_object_number) + " off=" + std::to_string(p.offset_into_media_object) +
         " rep=" + std::to_string(p.replicated_data_length) + " pts=" +
         (p.has_presentation_time != 0 ? std::to_string(p.presentation_time) : std::string("-")) +
         " delta=" + std::to_string(p.presentation_time_delta) + " data=" +
         std::string(reinterpret_cast<const char *>(p.payload_data), p.payload_data_length);
}

// Packet-level fields only; take lists the payloads on the lines that follow.
std::string describe(const ts_zqapi_asf_data_packet &p) {
  return "len=" + std::to_string(p.packet_length) + " pad=" + std::to_string(p.padding_length) +
         " n=" + std::to_string(p.number_of_payloads) + " send=" + std::to_string(p.send_time) +
         " id=" + std::to_string(p.packet_id);
}

// Holds what one run produced: results keeps every demux return so failed() can spot a -1, and
// data_size starts at all ones so that a run without a data object differs from one whose data
// size is 0.
struct outcome {
  std::vector<std::string> records;
  std::vector<t_zqapi_int> results;
  bool header = false;
  t_zqapi_int error = 0;
  t_zqapi_uint64 lost = 0;
  t_zqapi_uint64 data_size = ~0ULL;
  bool failed() const {
    for (t_zqapi_int r : results)
      if (r == -1) return true;
    return false;
  }
};

// Both modes yield the same sequence. In payload mode a payload with index 0 is preceded by its
// packet's line. In packet mode each packet's line is followed by its payload chain, and the
// packet is freed once it has been read.
void take(ts_zqapi_asf *asf, outcome &out, bool payloads) {
  if (payloads) {
    while (ts_zqapi_asf_payload *p = asf->get_payload(asf)) {
      if (p->index == 0) out.records.push_back(describe(*p->data_packet));
      out.records.push_back(describe(*p));
    }
    return;
  }
  while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
    out.records.push_back(describe(*p));
    for (const ts_zqapi_asf_payload *pl = p->payload; pl != nullptr; pl = pl->next) out.records.push_back(describe(*pl));
    asf->free_data_packet(p);
  }
}

// End of input is signalled before the last take so that anything still held back, such as packets
// behind an unopened preroll gate, is released; every field is read before zqapi_close_asf, and
// asf is not touched after that.
outcome finish(ts_zqapi_asf *asf, outcome out, bool payloads) {
  zqapi_asf_end_of_input(asf);
  take(asf, out, payloads);
  out.header = asf->header_object != nullptr;
  out.error = asf->error;
  out.lost = asf->lost_packet_count;
  if (asf->data_object != nullptr) out.data_size = asf->data_object->data_size;
  zqapi_close_asf(asf);
  return out;
}

// Plain mode: the bytes pushed in pieces, demux after each, records taken
// as they come.
outcome run(const std::string &bytes, support::cut how = {}, bool payloads = false,
            const std::function<void(ts_zqapi_asf *)> &setup = {}) {
  // setup runs before any byte is pushed, so it can change the parser's configuration or mode.
  ts_zqapi_asf *asf = zqapi_open_asf();
  if (setup) setup(asf);
  outcome out;
  support::push_in_pieces(bytes, how, [&](const char *d, std::size_t n) {
    // Each push must succeed; each demux return is kept for failed().
    EXPECT_EQ(asf->push(asf, d, n), 1);
    out.results.push_back(asf->demux(asf));
    take(asf, out, payloads);
  });
  return finish(asf, std::move(out), payloads);
}

// Station mode: the header, then one datagram per push.
std::string datagram(std::uint32_t sequence, std::uint16_t id, const std::string &packet) {
  return le32(sequence) + le16(id) + le16(packet.size()) + packet;
}

outcome run_station(const std::string &header_bytes, const std::vector<std::string> &datagrams, bool payloads = false) {
  ts_zqapi_asf *asf = zqapi_open_asf();
  // nsc_mode is set before the first push so that everything after the header is read as
  // datagrams.
  asf->nsc_mode = 1;
  outcome out;
  asf->push(asf, header_bytes.data(), header_bytes.size());
  out.results.push_back(asf->demux(asf));
  for (const std::string &d : datagrams) {
    // Push results are not checked here, so junk such as a 4-byte datagram can be fed to see how
    // demux handles it.
    asf->push(asf, d.data(), d.size());
    out.results.push_back(asf->demux(asf));
    take(asf, out, payloads);
  }
  return finish(asf, std::move(out), payloads);
}

// Packet k carries time k*pts_step as both send time and presentation time. Even packets carry one
// key-frame video payload. Odd packets carry three: video, audio, and a compressed payload at t+5
// with delta 9. So 40 packets give 40 packet lines, 20 single-payload lines and 60 more from the
// odd packets.
std::vector<std::string> some_packets(std::size_t count, std::size_t size, std::uint32_t pts_step = 100) {
  std::vector<std::string> packets;
  for (std::size_t k = 0; k < count; ++k) {
    const auto t = static_cast<std::uint32_t>(k * pts_step);
    packet_shape shape;
    shape.size = size;
    shape.send_time = t;
    if (k % 2 == 0) {
      packets.push_back(packet({{1, true, static_cast<std::uint32_t>(k), 0, t, "video" + std::to_string(k)}}, shape));
    } else {
      packets.push_back(packet({{1, false, static_cast<std::uint32_t>(k), 0, t, "v" + std::to_string(k)},
                                {2, false, static_cast<std::uint32_t>(k), 0, t, "audio"},
                                {2, false, 0, 0, t + 5, "cc", true, 9}},
                               shape));
    }
  }
  return packets;
}

// The same records whatever the cut, in both take modes, with bytes before
// the header and an index object after the data.
TEST(AsfParser, SameRecordsWhateverThePieces) {
  // 100 junk bytes sit before the header and must be skipped; the Simple_Index object after the
  // data must add no records.
  const std::string bytes = std::string(100, '\x75') + file(some_packets(40, 600), 600, 1000) +
                            object(def_zqapi_asf_guid_Simple_Index_Object, std::string(64, 'i'));
  for (const bool payloads : {false, true}) {
    const outcome whole = run(bytes, support::cut(0), payloads);
    ASSERT_TRUE(whole.header);
    EXPECT_FALSE(whole.failed());
    EXPECT_EQ(whole.error, 0);
    EXPECT_EQ(whole.records.size(), 40U + 20 + 20 * 3);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1316}, std::size_t{65536}}) {
      SCOPED_TRACE(piece);
      const outcome cut = run(bytes, support::cut(piece), payloads);
      EXPECT_EQ(cut.records, whole.records);
      EXPECT_EQ(cut.error, 0);
    }
    // A varying cut, so piece boundaries fall at different places within packets.
    const outcome random = run(bytes, support::cut(0, 5, 900), payloads);
    EXPECT_EQ(random.records, whole.records);
  }
}

// The same on files ffmpeg writes: its default 3200-byte packets (with
// Audio_Spread and an index after the data) and 1000-byte packets.
TEST(AsfParser, SameRecordsOnEncoderFilesWhateverThePieces) {
  // The test is skipped when the external tool cannot run.
  REQUIRE_PEER("ffmpeg -version");
  support::scratch_dir dir;
  const std::string inputs = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                             "sine=sample_rate=22050 -t 2 -c:v wmv2 -c:a wmav2 ";
  ASSERT_EQ(std::system((inputs + "-f asf '" + dir / "a.wmv'").c_str()), 0);
  // The same input is encoded twice, once with the default packet size and once with 1000-byte
  // packets, so both packet layouts are read.
  ASSERT_EQ(std::system((inputs + "-packet_size 1000 -f asf '" + dir / "p.wmv'").c_str()), 0);
  for (const char *name : {"a.wmv", "p.wmv"}) {
    SCOPED_TRACE(name);
    const std::string bytes = support::read_file(dir / name);
    const outcome whole = run(bytes, support::cut(0), true);
    EXPECT_GT(whole.records.size(), 20U);
    EXPECT_EQ(whole.error, 0);
    EXPECT_FALSE(whole.failed());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1316}, std::size_t{65536}})
      EXPECT_EQ(run(bytes, support::cut(piece), true).records, whole.records) << piece;
  }
}

TEST(AsfParser, PacketAndPayloadFields) {
  const outcome out = run(file(some_packets(2, 600), 600));
  // The first packet has one payload and the second has three: 2 packet lines + 1 + 3 payload
  // lines = 6.
  ASSERT_EQ(out.records.size(), 6U);
  // The padding of 564 is the 600-byte packet size minus the 36 bytes the headers and data of this
  // packet take up.
  EXPECT_EQ(out.records[0], "len=600 pad=564 n=1 send=0 id=0");
  EXPECT_EQ(out.records[1], "0 sn=1 key=1 mon=0 off=0 rep=8 pts=0 delta=0 data=video0");
  EXPECT_EQ(out.records[3], "0 sn=1 key=0 mon=1 off=0 rep=8 pts=100 delta=0 data=v1");
  // A compressed payload: its presentation time sits in the offset field,
  // the delta byte is kept and the sub-payloads are left whole.
  EXPECT_EQ(out.records[5], "2 sn=2 key=0 mon=0 off=105 rep=1 pts=105 delta=9 data=cc");
}

// Hand-made packets with multiple and compressed payloads, read by ffprobe
// too: the same packet sizes and paddings, the same payloads (a compressed
// one is one payload here, its time in the offset field there).
TEST(AsfParser, HandMadePacketsAgreeWithFfprobe) {
  REQUIRE_PEER("ffprobe -version");
  packet_shape shape;
  shape.size = 300;
  std::string data;
  std::vector<std::string> packets = {
      packet({{1, true, 1, 0, 3100, "first-payload"}}, shape),
      packet({{1, false, 2, 0, 3300, "v3"}, {2, false, 1, 0, 3300, "audio"},
              {2, false, 2, 0, 3400, std::string("\x02xy\x03zzz", 7), true, 20}},
             shape),
      packet({{2, false, 3, 0, 3500, std::string("\x04", 1) + "abcd", true, 40}}, shape)};
  for (const std::string &p : packets) data += p;
  const std::string bytes = header({file_properties(3100, 300, 300),
                                    stream_properties(def_zqapi_asf_guid_Video_Media, 1, video_format(0x32564D57, "abcd")),
                                    audio_stream()}) +
                            data_object(data, packets.size());
  support::scratch_dir dir;
  support::write_file(dir / "hand.wmv", bytes);
  const std::string trace = peer_tools::shell("ffprobe -v trace -show_packets '" + dir / "hand.wmv" + "' 2>&1");
  std::vector<std::string> theirs;
  // These patterns pick out the probe's packet lines and payload lines from its trace and rebuild
  // them in the same shape as ours.
  const std::regex packet_re(R"(packet: size=(\d+) padsize=(\d+))");
  const std::regex payload_re(R"(\] key:(\d+) stream:(\d+) seq:(\d+) offset:(\d+) replic_size:(\d+))");
  std::istringstream lines(trace);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, packet_re))
      theirs.push_back("len=" + std::string(m[1]) + " pad=" + std::string(m[2]));
    else if (std::regex_search(line, m, payload_re))
      theirs.push_back("key=" + std::string(m[1]) + " sn=" + std::to_string(std::stoi(m[2]) + 1) + " mon=" +
                       std::string(m[3]) + " off=" + std::string(m[4]) + " rep=" + std::string(m[5]));
  }
  std::vector<std::string> ours;
  ts_zqapi_asf *asf = zqapi_open_asf();
  asf->push(asf, bytes.data(), bytes.size());
  asf->demux(asf);
  while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
    ours.push_back("len=" + std::to_string(p->packet_length) + " pad=" + std::to_string(p->padding_length));
    for (const ts_zqapi_asf_payload *pl = p->payload; pl != nullptr; pl = pl->next)
      ours.push_back("key=" + std::to_string(pl->key_frame) + " sn=" + std::to_string(pl->stream_number) +
                     " mon=" + std::to_string(pl->media_object_number) +
                     " off=" + std::to_string(pl->offset_into_media_object) +
                     " rep=" + std::to_string(pl->replicated_data_length));
    asf->free_data_packet(p);
  }
  EXPECT_EQ(asf->error, 0);
  zqapi_close_asf(asf);
  EXPECT_EQ(ours, theirs);
  // Three packet lines and 1 + 3 + 1 payload lines, the compressed one counted once.
  EXPECT_EQ(ours.size(), 3U + 5);
}

// Error correction flags: 82 00 00 (two bytes), 80 (none), no error
// correction at all (the first byte is the length type byte), 90 (opaque).
TEST(AsfParser, ErrorCorrectionVariants) {
  mute m;
  packet_shape with;
  with.size = 200;
  packet_shape without = with;
  without.error_correction = false;
  const std::string a = packet({{1, true, 1, 0, 0, "first"}}, with);
  const std::string b = packet({{1, true, 2, 0, 0, "third"}}, without);
  // none is a copy of a with the two bytes after the flag byte removed and the flag set to the
  // no-data form; two zero bytes are appended to bring it back to the 200-byte packet size.
  std::string none = a;
  none.erase(1, 2);
  none[0] = '\x80';
  none += std::string(2, '\0');
  const outcome out = run(file({a, none, b}, 200));
  EXPECT_EQ(out.error, 0);
  // Three packets of one payload each give 3 packet lines + 3 payload lines.
  ASSERT_EQ(out.records.size(), 6U);
  EXPECT_NE(out.records[1].find("data=first"), std::string::npos);
  EXPECT_NE(out.records[3].find("data=first"), std::string::npos);
  EXPECT_NE(out.records[5].find("data=third"), std::string::npos) << out.records[5];
  std::string opaque = a;
  opaque[0] = '\x90';
  // The packet with the opaque flag cannot be read, so it is dropped and error is set; the fixed
  // 200-byte size lets the parser go on to the next packet.
  const outcome bad = run(file({opaque, a}, 200));
  EXPECT_EQ(bad.error, 1);
  EXPECT_EQ(bad.records.size(), 2U);  // the good packet after it survives
}

// Without a packet length field a packet takes the file's packet size; a
// stated length under a fixed size is padded up to it.
TEST(AsfParser, PacketLengthFromTheFile) {
  packet_shape shape;
  shape.size = 300;
  shape.length_field = false;
  const std::string p = packet({{1, true, 1, 0, 0, "x"}}, shape);
  const outcome out = run(file({p, p, p}, 300));
  ASSERT_EQ(out.records.size(), 6U);
  EXPECT_EQ(out.records[0].substr(0, 8), "len=300 ");
  shape.length_field = true;
  shape.size = 250;
  // A 250-byte packet stating its own length plus 50 zero bytes fills the 300-byte slot; it is
  // reported with the file's size of 300, and no error is raised.
  std::string shorter = packet({{1, true, 1, 0, 0, "x"}}, shape) + std::string(50, '\0');
  const outcome padded = run(file({shorter, shorter}, 300));
  ASSERT_EQ(padded.records.size(), 4U);
  EXPECT_EQ(padded.error, 0);
  EXPECT_EQ(padded.records[0].substr(0, 8), "len=300 ");
}

TEST(AsfParser, PrerollGate) {
  // 10 packets 100 ms apart, preroll 500 ms: nothing until a span of 500 ms
  // is buffered, then everything.
  const std::string bytes = file(some_packets(10, 400), 400, 500);
  ts_zqapi_asf *asf = zqapi_open_asf();
  const std::size_t data = bytes.find(guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  // Past the data object's 50-byte header, five 400-byte packets hold presentation times 0 to 400,
  // a span of 400 ms, under the 500 ms preroll.
  const std::size_t five = data + 50 + 5 * 400;  // presentation times 0 to 400
  asf->push(asf, bytes.data(), five);
  asf->demux(asf);
  // All five packets are parsed and counted, yet no payload is handed out while the gate is shut.
  EXPECT_EQ(asf->data_packet_count, 5);
  EXPECT_EQ(asf->get_payload(asf), nullptr);
  // The sixth packet brings time 500, so the span from 0 reaches the preroll.
  asf->push(asf, bytes.data() + five, 400);
  asf->demux(asf);
  EXPECT_NE(asf->get_payload(asf), nullptr);  // a span of 500 ms now
  zqapi_close_asf(asf);

  // A stream shorter than its preroll: released when the data is all there.
  const outcome short_one = run(file(some_packets(3, 400), 400, 3100), support::cut(0), true);
  // Three packets span only 200 ms against a preroll of 3100; records are 3 packet lines + 1 + 3 +
  // 1 payload lines, released by the end of input at the latest.
  EXPECT_EQ(short_one.records.size(), 3U + 1 + 1 + 3);
  ts_zqapi_asf *partial = zqapi_open_asf();
  const std::string three = file(some_packets(3, 400), 400, 3100);
  partial->push(partial, three.data(), three.size());
  partial->demux(partial);
  // The data object announces exactly these three packets, so once they are all parsed the gate
  // opens without waiting for end of input.
  EXPECT_NE(partial->get_payload(partial), nullptr);  // before any end of input
  zqapi_close_asf(partial);
}

// 24 MiB of packets open the gate even when the preroll is never spanned.
TEST(AsfParser, PrerollOverrideAfterTwentyFourMebibytes) {
  const std::string p = packet({{1, true, 1, 0, 0, "same time"}}, packet_shape{65000});
  // Enough 65000-byte packets to carry the stream at least one packet past the override; none of
  // them advance the time, so the preroll is never spanned.
  const std::size_t count = def_zqapi_asf_preroll_override / p.size() + 2;
  std::string data;
  for (std::size_t k = 0; k < count; ++k) data += p;
  const std::string head = header({file_properties(5000, 65000, 65000), audio_stream()});
  // The data object says more is coming, so only the override can open the gate.
  const std::string bytes = head + data_object(data, count * 2, 50 + 2 * data.size());
  ts_zqapi_asf *asf = zqapi_open_asf();
  std::size_t at = 0, released_after = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(65536, bytes.size() - at);
    ASSERT_EQ(asf->push(asf, bytes.data() + at, n), 1);
    asf->demux(asf);
    at += n;
    // bytes_passed is noted on the first round after the release flag turns on; it has 65536-byte
    // granularity, hence the window checked below.
    if (asf->payload_release.load() != 0 && released_after == 0) released_after = asf->data_object->bytes_passed;
    while (ts_zqapi_asf_data_packet *dp = asf->get_data_packet(asf)) asf->free_data_packet(dp);
  }
  // The gate must open neither well before the override nor more than two packets after it.
  EXPECT_GT(released_after, def_zqapi_asf_preroll_override - p.size());
  EXPECT_LE(released_after, def_zqapi_asf_preroll_override + 2 * p.size());
  zqapi_close_asf(asf);
}

TEST(AsfParser, RewindResetsTheFirstTime) {
  std::vector<std::string> packets;
  for (const std::uint32_t t : {5000u, 5100u, 100u, 700u}) packets.push_back(packet({{1, true, 1, 0, t, "p"}}));
  ts_zqapi_asf *asf = zqapi_open_asf();
  // The data object announces 100000 bytes, far more than arrive, so only the preroll span can
  // open the gate.
  const std::string bytes = header({file_properties(500, 1000, 1000), audio_stream()}) +
                            data_object(std::string(), 0, 50 + 100000) + packets[0] + packets[1] + packets[2];
  asf->push(asf, bytes.data(), bytes.size());
  asf->demux(asf);
  // After 5000 and 5100, the drop to 100 makes 100 the new first time; the span is measured from
  // it, so the 5000 ms already buffered does not count.
  EXPECT_EQ(asf->first_presentation_time, 100U);
  EXPECT_EQ(asf->payload_release.load(), 0);
  asf->push(asf, packets[3].data(), packets[3].size());
  asf->demux(asf);
  // 700 - 100 = 600 ms reaches the 500 ms preroll.
  EXPECT_EQ(asf->payload_release.load(), 1);
  zqapi_close_asf(asf);
}

TEST(AsfParser, StationDatagrams) {
  mute m;
  const std::string head = header({file_properties(0, 0, 65000), audio_stream()});
  packet_shape shape;
  shape.size = 120;
  shape.length_field = false;  // takes the datagram's length
  auto p = [&](const char *text) { return packet({{1, true, 1, 0, 0, text}}, shape); };
  // "MSB " and "abcdef" are too short to be datagrams. Id 7 brings sequences 3, 5 and a repeat of
  // 5; id 8 starts again at 0, followed by 1 and 2. Packet d carries trailing bytes, and e is cut
  // to 30 bytes.
  const outcome out = run_station(head, {"MSB ", datagram(3, 7, p("a")), datagram(5, 7, p("b")), datagram(5, 7, p("b")),
                                         datagram(0, 8, p("c")), datagram(1, 8, p("d") + "tail"), "abcdef",
                                         datagram(2, 8, p("e").substr(0, 30))});
  ASSERT_TRUE(out.header);
  // a, b (its repeat dropped), c, d; e is cut short.
  ASSERT_EQ(out.records.size(), 8U);
  EXPECT_EQ(out.records[0].substr(0, 8), "len=120 ");
  EXPECT_NE(out.records[0].find("id=7"), std::string::npos);
  EXPECT_NE(out.records[3].find("data=b"), std::string::npos);
  EXPECT_NE(out.records[4].find("id=8"), std::string::npos);
  // Sequence 0 under the new id 8 starts a fresh count, so the change of id is not counted as a
  // loss.
  EXPECT_EQ(out.lost, 1U);  // 4 between 3 and 5; sequence 0 is never a loss
  EXPECT_EQ(out.error, 1);  // the cut datagram
  // A datagram shorter than the packet it states is a bad packet, not a wait.
  shape.length_field = true;
  shape.size = 200;
  // The packet states 200 bytes but only 150 arrive; the datagram cannot grow, so the packet is
  // dropped at once and the next datagram is still read: 1 packet line + 1 payload line.
  const std::string stated = packet({{1, true, 1, 0, 0, "big"}}, shape).substr(0, 150);
  const outcome short_one = run_station(head, {datagram(1, 1, stated), datagram(2, 1, p("next"))});
  ASSERT_EQ(short_one.records.size(), 2U);
  EXPECT_NE(short_one.records[1].find("data=next"), std::string::npos);
  EXPECT_EQ(short_one.error, 1);
}

// The header comes from a station file's "format1" entry (section and
// name in any case, the text in any pieces); the datagrams follow.
TEST(AsfParser, StationFileGivesTheHeader) {
  mute m;
  const std::string head = header({file_properties(0, 0, 65000), audio_stream()}) + data_object("", 0, 50);
  const support::nsc_bytes head_bytes(head.begin(), head.end());
  packet_shape shape;
  shape.size = 100;
  shape.length_field = false;
  // The id 0x8005 is 32773, the value the record must show.
  const std::string dg = datagram(1, 0x8005, packet({{1, true, 1, 0, 0, "station"}}, shape));
  // Pushes the station text in pieces and ends it with a null, zero-length push; result becomes -1
  // if any push fails. Only then does the first demux install the header, and one datagram is
  // parsed after it.
  auto station = [&](const std::vector<std::string> &lines, std::size_t piece) {
    ts_zqapi_asf *asf = zqapi_open_asf();
    const std::string text = support::nsc_file(lines);
    t_zqapi_int result = 1;
    support::push_in_pieces(text, support::cut(piece), [&](const char *d, std::size_t n) {
      if (asf->nsc_push(asf, d, n) != 1) result = -1;
    });
    if (asf->nsc_push(asf, nullptr, 0) != 1) result = -1;
    std::vector<std::string> records;
    if (result == 1) {
      EXPECT_EQ(asf->demux(asf), 1);
      asf->push(asf, dg.data(), dg.size());
      EXPECT_EQ(asf->demux(asf), 1);
      while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
        records.push_back(describe(*p));
        asf->free_data_packet(p);
      }
      EXPECT_EQ(asf->nsc_mode, 1);
    }
    zqapi_close_asf(asf);
    return std::make_pair(result, records);
  };
  const std::vector<std::string> good = {"[Address]", "IP Address=239.1.1.1", "IP Port=0x1388", "[Formats]",
                                         "Format1=" + support::nsc_encode(0x1234, head_bytes)};
  // Piece size 0 feeds the text whole; 1 and 7 split entry names and the encoded header across
  // pushes.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const auto [result, records] = station(good, piece);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_NE(records[0].find("len=100 "), std::string::npos);
    EXPECT_NE(records[0].find("id=32773"), std::string::npos);
  }
  std::vector<std::string> twice = good;
  twice.push_back("format1=" + support::nsc_encode(0x1234, head_bytes));
  // A second format1 entry, in a different case, is refused as a duplicate.
  EXPECT_EQ(station(twice, 0).first, -1);
  // Without a format1 entry there is no header, so the text is refused.
  EXPECT_EQ(station({"[formats]", "format2=" + support::nsc_encode(1, head_bytes)}, 0).first, -1);
  // A format1 value that fails to decode is refused.
  EXPECT_EQ(station({"[formats]", "format1=02zz"}, 0).first, -1);
}

// The header reader the NSC module can use: the file id in wire form, a
// cut or broken header refused.
TEST(AsfParser, ReadsAStationHeaderInMemory) {
  mute m;
  const std::string head = header({file_properties(0, 0, 65000, 0x5A), audio_stream()});
  const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
  unsigned char id[16] = {};
  // On success the file id is copied out as it appears in the file properties, all 16 bytes.
  EXPECT_EQ(zqapi_asf_read_header(bytes, head.size(), 0, id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(id), 16), std::string(16, '\x5A'));
  // One byte short of the stated header size gives 0, not a partial read.
  EXPECT_EQ(zqapi_asf_read_header(bytes, head.size() - 1, 0, id), 0);
  const std::string no_properties = header({audio_stream()});
  // A header without file properties gives 0, and the id pointer may then be null.
  EXPECT_EQ(zqapi_asf_read_header(reinterpret_cast<const unsigned char *>(no_properties.data()), no_properties.size(),
                                  0, nullptr),
            0);
  EXPECT_EQ(zqapi_asf_read_header(nullptr, 0, 0, id), 0);
}

TEST(AsfParser, WvcEntryPointHeaderEndsAtTheNextStartCode) {
  const std::string sequence = std::string("\x00\x00\x01\x0F\xAA\xBB", 6);
  const std::string entry = std::string("\x00\x00\x01\x0E\x11\x22\x33", 7);
  const std::string tail = std::string("\x00\x00\x01\x0D\x44", 5);
  for (const bool with_tail : {true, false}) {
    // The codec data is a lead byte followed by the sequence start code and the entry start code,
    // with or without a third start code after them.
    const std::string codec = std::string("\x25", 1) + sequence + entry + (with_tail ? tail : "");
    const std::string bytes = header({file_properties(0, 500, 500),
                                      stream_properties(def_zqapi_asf_guid_Video_Media, 1,
                                                        video_format(0x31435657, codec))});
    ts_zqapi_asf *asf = zqapi_open_asf();
    asf->push(asf, bytes.data(), bytes.size());
    EXPECT_EQ(asf->demux(asf), 1);
    ASSERT_NE(asf->header_object, nullptr);
    ASSERT_NE(asf->header_object->video_stream, nullptr);
    const ts_zqapi_asf_bitmap_info_header &bi = asf->header_object->video_stream->video_media_type->bitmap_info_header;
    EXPECT_EQ(bi.advanced_lead_byte, 0x25);
    // The stored size leaves out the lead byte.
    EXPECT_EQ(bi.advanced_header_size, codec.size() - 1);
    ASSERT_NE(bi.entry_point_header, nullptr);
    // Either way the entry-point header is its own 7 bytes: it ends at the next start code or at
    // the end of the codec data.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bi.entry_point_header), bi.entry_point_header_size), entry);
    zqapi_close_asf(asf);
  }
}

// Hostile inputs: each is reported and refused or skipped, never read past
// its record (ASan watches), never waits for bytes that cannot come.
TEST(AsfParser, HostileInputs) {
  mute m;
  const std::string fp = file_properties(0, 600, 600);
  const std::string audio = audio_stream();
  const std::string good_packets = [] {
    std::string s;
    for (const std::string &p : some_packets(3, 600)) s += p;
    return s;
  }();
  auto with_header = [&](const std::vector<std::string> &objects) {
    return header(objects) + data_object(good_packets, 3);
  };
  const std::string ext_body = guid(def_zqapi_asf_guid_Reserved_1) + le16(6) + le32(0xFFFFFFFF);
  const std::string codec_list = object(def_zqapi_asf_guid_Codec_List_Object,
                                        guid(def_zqapi_asf_guid_Reserved_2) + le32(0xFFFFFFFF) + le16(1) + le16(2) +
                                            std::string(4, 'n') + le16(0) + le16(0));
  const std::string codec_name = object(def_zqapi_asf_guid_Codec_List_Object,
                                        guid(def_zqapi_asf_guid_Reserved_2) + le32(1) + le16(1) + le16(0xFFFF) + "ab");
  const std::string ec_object = object(def_zqapi_asf_guid_Error_Correction_Object,
                                       guid(def_zqapi_asf_guid_No_Error_Correction) + le32(0xFFFFFFF0) + "abc");
  // A row is one input together with the expected outcome: whether the header is installed, how
  // many records come out, and whether a packet was dropped.
  struct row {
    const char *name;
    std::string bytes;
    bool header;  // the header is installed
    std::size_t records;
    int error = 0;  // a packet was dropped
  };
  std::string no_length;
  for (std::size_t k = 0; k < 3; ++k) {
    packet_shape shape;
    shape.size = 600;
    shape.length_field = false;
    no_length += packet({{1, true, 1, 0, 0, "x"}}, shape);
  }
  // A size of all ones, so adding it to the object's offset would overflow.
  const std::string wrap_object = guid(def_zqapi_asf_guid_Padding_Object) + le64(~0ULL) + "pad";
  std::string zero_length = some_packets(1, 600)[0];
  // Zeroes the two bytes this test treats as the packet length field, giving a stated length of 0.
  zero_length[5] = 0;
  zero_length[6] = 0;
  std::string below_header = zero_length;
  below_header[5] = 10;
  std::string many_payloads = packet({{1, true, 1, 0, 0, "ab"}, {1, true, 1, 0, 0, "cd"}});
  // Padded out to 600 with length 600 and no padding, then the payload flags byte is changed to
  // claim 63 payloads, more than the packet can hold.
  many_payloads.resize(600, '\0');
  many_payloads[5] = static_cast<char>(600 & 0xFF);
  many_payloads[6] = static_cast<char>(600 >> 8);
  many_payloads[7] = 0;  // no padding: the zeros are payload data
  many_payloads[8] = 0;
  many_payloads[15] = '\xBF';  // 63 payloads of word lengths
  std::string long_payload = many_payloads;
  long_payload[15] = '\x82';
  // The flags byte is changed to claim two payloads, and the first payload's length at
  // 15+1+1+1+4+1+8 = 31 is set to 0x7FFF, far past the 600-byte packet.
  long_payload[15 + 1 + 1 + 1 + 4 + 1 + 8] = '\xFF';  // first payload length 0x7FFF
  long_payload[15 + 1 + 1 + 1 + 4 + 1 + 8 + 1] = '\x7F';
  std::string long_replicated = some_packets(1, 600)[0];
  // The replicated data length at offset 21 is set to 255, past the end of the packet.
  long_replicated[15 + 1 + 1 + 4] = '\xFF';
  // The bad packet sits between two good single-payload packets, so 2 + 2 = 4 records survive and
  // error is set to 1.
  auto file_with = [&](const std::string &bad, std::uint32_t size = 600) {
    const std::string p = some_packets(1, 600)[0];
    return header({file_properties(0, size, size), audio}) + data_object(p + bad + p, 3);
  };
  const std::vector<row> rows = {
      {"type specific length past its object",
       with_header({fp, stream_properties(def_zqapi_asf_guid_Audio_Media, 2, wave_format(), def_zqapi_asf_guid_No_Error_Correction, "", 0xFFFFFFFF)}), false, 0},
      {"error correction length past its object",
       with_header({fp, stream_properties(def_zqapi_asf_guid_Audio_Media, 2, wave_format(), def_zqapi_asf_guid_Audio_Spread, "1234567", -1, 0xFFFFFF00)}), false, 0},
      {"audio codec data past its type data",
       with_header({fp, stream_properties(def_zqapi_asf_guid_Audio_Media, 2, wave_format("ab", 0xFFFF))}), false, 0},
      {"audio spread under 7 bytes",
       with_header({fp, stream_properties(def_zqapi_asf_guid_Audio_Media, 2, wave_format(), def_zqapi_asf_guid_Audio_Spread, "123")}), false, 0},
      {"video format data past its type data",
       with_header({fp, stream_properties(def_zqapi_asf_guid_Video_Media, 1, video_format(0x33564D57, "").substr(0, 30))}), false, 0},
      {"bitmap codec data past its format data",
       [&] {
         std::string v = video_format(0x33564D57, "abcd");
         v[11] = '\xFF';
         v[12] = '\xFF';
         return with_header({fp, stream_properties(def_zqapi_asf_guid_Video_Media, 1, v)});
       }(), false, 0},
      {"header extension data size 2^32-1",
       with_header({fp, audio, object(def_zqapi_asf_guid_Header_Extension_Object, ext_body + "abc")}), false, 0},
      {"codec count 2^32-1", with_header({fp, audio, codec_list}), false, 0},
      {"codec name past its object", with_header({fp, audio, codec_name}), false, 0},
      {"error correction object past itself", with_header({fp, audio, ec_object}), false, 0},
      {"double file properties", with_header({fp, fp, audio}), false, 0},
      {"inner object size 2^64-1", with_header({fp, audio, wrap_object}), true, 8},
      {"count 2^32-1 with two objects", header({fp, audio}, 0xFFFFFFFF) + data_object(good_packets, 3), true, 8},
      {"header above max_fifo", guid(0) + le64(def_zqapi_asf_max_fifo + 1) + std::string(100, 'h'), false, 0},
      {"header object under 30 bytes", guid(0) + le64(29) + std::string(40, 'h'), false, 0},
      {"maximum packet size 0", header({file_properties(0, 0, 0), audio}) + data_object(no_length, 3), true, 0, 1},
      {"maximum packet size 2^32-1",
       header({file_properties(0, 0xFFFFFFFF, 0xFFFFFFFF), audio}) + data_object(no_length, 3), true, 0, 1},
      {"packet length 0", file_with(zero_length), true, 4, 1},
      {"packet length under its own header", file_with(below_header), true, 4, 1},
      {"63 payloads in a small packet", file_with(many_payloads), true, 4, 1},
      {"payload length past the packet", file_with(long_payload), true, 4, 1},
      {"replicated data past the packet", file_with(long_replicated), true, 4, 1},
      {"packet length above the file's maximum",
       [&] {
         std::string p = some_packets(1, 600)[0];
         p[6] = 0x7F;
         return file_with(p);
       }(), true, 4, 1},
      {"data object under 50 bytes", header({fp, audio}) + data_object(good_packets, 3, 40), true, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1316}}) {
      const outcome out = run(r.bytes, support::cut(piece));
      EXPECT_EQ(out.header, r.header);
      EXPECT_EQ(out.records.size(), r.records);
      EXPECT_EQ(out.error, r.error);
      // A run counts as failed exactly when the header is refused or a packet is dropped.
      EXPECT_EQ(out.failed(), !r.header || r.error != 0);
    }
  }
  // An unknown data size keeps every packet.
  EXPECT_EQ(run(header({fp, audio}) + data_object(good_packets, 3, 40)).data_size, 0U);
}

// A flipped packet among fixed-size packets costs that packet only.
TEST(AsfParser, OneBadFixedSizePacketIsDroppedAlone) {
  mute m;
  std::vector<std::string> packets = some_packets(30, 500);
  // Packets 10 and 20 are even and so carry one payload each; each gets a bad flag byte.
  packets[10][0] = '\x90';
  packets[20][0] = '\x8F';
  const std::string bytes = file(packets, 500);
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1316}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    const outcome out = run(bytes, support::cut(piece));
    EXPECT_EQ(out.error, 1);
    // 15 even packets give 2 lines each and 15 odd ones give 4 each; the two bad packets take away
    // 2 lines each, leaving 86.
    EXPECT_EQ(out.records.size(), 15U * 2 + 15 * 4 - 2 * 2);  // two single-payload packets less
  }
}

// One thread pushes and demuxes while another takes payloads.
TEST(AsfParser, ProducerAndConsumerThreads) {
  const std::string bytes = file(some_packets(400, 300), 300, 200);
  // A single-threaded run gives the expected sequence.
  const outcome reference = run(bytes, support::cut(0), true);
  ts_zqapi_asf *asf = zqapi_open_asf();
  std::atomic<bool> done{false};
  std::vector<std::string> records;
  std::thread consumer([&] {
    while (true) {
      // done is read before draining, so after end of input one more full drain runs before the
      // loop exits and no payload is missed.
      const bool last = done.load();
      while (ts_zqapi_asf_payload *p = asf->get_payload(asf)) {
        if (p->index == 0) records.push_back(describe(*p->data_packet));
        records.push_back(describe(*p));
      }
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  support::push_in_pieces(bytes, support::cut(0, 3, 2000), [&](const char *d, std::size_t n) {
    asf->push(asf, d, n);
    asf->demux(asf);
  });
  zqapi_asf_end_of_input(asf);
  done = true;
  consumer.join();
  zqapi_close_asf(asf);
  // records is touched only by the consumer until the join, so it is read here only after that.
  EXPECT_EQ(records, reference.records);
}

TEST(AsfParser, PushLimitsAndNullParser) {
  mute m;
  ts_zqapi_asf *asf = zqapi_open_asf();
  asf->config.max_fifo = 100;
  const std::string junk(150, 'j');
  // The first push is accepted although it leaves 150 bytes in a 100-byte fifo; the check looks at
  // what is already held.
  EXPECT_EQ(asf->push(asf, junk.data(), junk.size()), 1);
  EXPECT_EQ(asf->push(asf, junk.data(), 1), 0);  // already at the limit
  // 150 junk bytes contain no GUID, so demux finds nothing and returns 0.
  EXPECT_EQ(asf->demux(asf), 0);
  EXPECT_EQ(zqapi_get_buffer_size(asf->fifo), 24U);  // the tail kept for a split GUID
  // With only the 24-byte tail held, the fifo is below its limit again and accepts the push.
  EXPECT_EQ(asf->push(asf, junk.data(), 1), 1);
  zqapi_close_asf(asf);
  ts_zqapi_asf *fresh = zqapi_open_asf();
  // Demux before any push returns -1, not 0.
  EXPECT_EQ(fresh->demux(fresh), -1);  // nothing pushed yet
  // A null parser gives -1 from push, nullptr from get_payload, and nullptr from close.
  EXPECT_EQ(fresh->push(nullptr, "x", 1), -1);
  EXPECT_EQ(fresh->get_payload(nullptr), nullptr);
  EXPECT_EQ(zqapi_close_asf(fresh), nullptr);
}

}  // namespace
