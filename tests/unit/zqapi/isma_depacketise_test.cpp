// Payload formats of the RTSP client: H.264 to Annex B access units and
// MPEG-4 audio to ADTS frames, from RTP packets on the session's channels
// as VLC describes them (H.264 and AAC, both on payload type 96).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zqapi/isma.h"
#include "source/base64.h"
#include "tests/support/console.h"

namespace {

const std::string k_sdp =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QADQ==,aOvj;\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\n"
    "a=fmtp:96 streamtype=5; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n";

std::string rtp(bool marker, std::uint32_t ts, const std::string &payload) {
  std::string p("\x80", 1);
  p += static_cast<char>((marker ? 0x80 : 0) | 96);
  p += std::string("\x00\x01", 2);
  for (int s = 24; s >= 0; s -= 8) p += static_cast<char>(ts >> s);
  p += std::string("\x00\x00\x00\x01", 4);
  return p + payload;
}

std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s += static_cast<char>(v);
  return s;
}

const std::string k_sc("\x00\x00\x00\x01", 4);
const std::string k_sets = k_sc + b({0x67, 0x64, 0x00, 0x0D}) + k_sc + b({0x68, 0xEB, 0xE3});

struct depacketiser : ::testing::Test {
  void SetUp() override {
    isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:8554/s"), 1);
    ASSERT_EQ(zqapi_isma_parse_sdp(isma, k_sdp, ""), 1);
    ASSERT_EQ(isma->session.media.size(), 2u);
    isma->base.transport.protocol = def_zqapi_isma_protocol_rtp;
  }
  void TearDown() override { zqapi_close_isma(isma); }
  // Pushes packets on a channel and takes everything queued, one string per packet.
  std::vector<std::string> push(int channel, const std::vector<std::string> &packets) {
    for (const std::string &p : packets)
      zqapi_isma_push_packet(isma, channel, reinterpret_cast<const unsigned char *>(p.data()), p.size());
    std::vector<std::string> out;
    while (ts_zqapi_isma_packet *p = isma->session.queue) {
      isma->session.queue = p->next;
      out.emplace_back(reinterpret_cast<char *>(p->data), p->size);
      isma->free_packet(isma, p);
    }
    isma->session.queue_tail = nullptr;
    isma->session.queue_count = 0;
    isma->session.queue_bytes = 0;
    return out;
  }
  ts_zqapi_isma *isma = nullptr;
};

using IsmaH264 = depacketiser;
using IsmaAac = depacketiser;

struct h264_case {
  const char *name;
  std::vector<std::string> packets;
  std::vector<std::string> want;  // the parameter sets lead the first unit
};

TEST_F(IsmaH264, PacketsBecomeAnnexBAccessUnitsAtTheMarker) {
  const std::string nal = b({0x65, 1, 2, 3});
  const std::string fu_start = b({0x7C, 0x85, 'a', 'b'});  // FU-A, start, type 5
  const std::string fu_mid = b({0x7C, 0x05, 'c'});
  const std::string fu_end = b({0x7C, 0x45, 'd'});
  const h264_case cases[] = {
      {"single units", {rtp(false, 0, nal), rtp(true, 0, b({0x41, 9}))}, {k_sets + k_sc + nal + k_sc + b({0x41, 9})}},
      {"STAP-A", {rtp(true, 0, b({0x18, 0, 2, 0x06, 7, 0, 3, 0x65, 8, 9}))},
       {k_sets + k_sc + b({0x06, 7}) + k_sc + b({0x65, 8, 9})}},
      {"STAP-B", {rtp(true, 0, b({0x19, 0, 0, 0, 2, 0x06, 7}))}, {k_sets + k_sc + b({0x06, 7})}},
      {"MTAP16", {rtp(true, 0, b({0x1A, 0, 0, 0, 5, 0, 0, 0, 0x41, 4}))}, {k_sets + k_sc + b({0x41, 4})}},
      {"MTAP24", {rtp(true, 0, b({0x1B, 0, 0, 0, 6, 0, 0, 0, 0, 0x41, 4}))}, {k_sets + k_sc + b({0x41, 4})}},
      {"FU-A", {rtp(false, 0, fu_start), rtp(false, 0, fu_mid), rtp(true, 0, fu_end)},
       {k_sets + k_sc + b({0x65, 'a', 'b', 'c', 'd'})}},
      // A marker inside a fragmented unit waits for its end.
      {"marker before the end", {rtp(false, 0, fu_start), rtp(true, 0, fu_mid), rtp(true, 0, fu_end)},
       {k_sets + k_sc + b({0x65, 'a', 'b', 'c', 'd'})}},
      {"FU-A without its start", {rtp(false, 0, fu_mid), rtp(true, 0, fu_end), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
      // Sizes past the payload drop the unit being built; the next one is whole.
      {"STAP-A size past the end", {rtp(true, 0, b({0x18, 0, 9, 0x06})), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
      {"STAP-A zero size", {rtp(true, 0, b({0x18, 0, 0})), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
      {"STAP-A odd tail", {rtp(true, 0, b({0x18, 0, 1, 0x06, 0})), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
      {"MTAP unit shorter than its head", {rtp(true, 0, b({0x1A, 0, 0, 0, 2, 0, 0})), rtp(true, 0, nal)},
       {k_sets + k_sc + nal}},
      {"FU-B short", {rtp(true, 0, b({0x1D, 0x85, 0})), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
      {"reserved types", {rtp(true, 0, b({0x1E, 1})), rtp(true, 0, b({0x00})), rtp(true, 0, nal)}, {k_sets + k_sc + nal}},
  };
  for (const h264_case &c : cases) {
    SCOPED_TRACE(c.name);
    support::console_capture console;
    isma->session.media[0]->new_video_header = 1;
    isma->session.media[0]->in_fragment = 0;
    isma->session.media[0]->access_unit.clear();
    EXPECT_EQ(push(0, c.packets), c.want);
  }
  // The parameter sets go out once per PLAY.
  EXPECT_EQ(push(0, {rtp(true, 0, nal)}), std::vector<std::string>{k_sc + nal});
}

TEST_F(IsmaH264, AsfPayloadsLoseTheirHeadersAndJoinAtTheMarker) {
  support::console_capture console;
  isma->session.payload_format = def_zqapi_isma_payload_asf;
  struct {
    const char *name;
    std::vector<std::string> packets;
    std::vector<std::string> want;
  } cases[] = {
      {"plain headers", {rtp(false, 0, b({0x40, 0, 0, 0}) + "ab"), rtp(true, 0, b({0x40, 0, 0, 0}) + "cd")}, {"abcd"}},
      {"every optional field", {rtp(true, 0, b({0x38, 0, 0, 0}) + std::string(12, 'x') + "ef")}, {"ef"}},
      {"one optional field", {rtp(true, 0, b({0x10, 0, 0, 0, 1, 2, 3, 4}) + "gh")}, {"gh"}},
      // A payload shorter than its header is skipped, the next whole.
      {"short", {rtp(true, 0, b({0x38, 0, 0, 0, 0})), rtp(true, 0, b({0, 0, 0, 0}) + "ij")}, {"ij"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push(0, c.packets), c.want);
  }
}

std::string au_headers(const std::vector<unsigned> &sizes) {
  // 13 bits of size and 3 of index (delta) per access unit.
  std::string h = b({0, static_cast<int>(16 * sizes.size())});
  for (unsigned s : sizes) {
    h += static_cast<char>(s >> 5);
    h += static_cast<char>((s & 0x1F) << 3);
  }
  return h;
}

TEST_F(IsmaAac, AccessUnitsBecomeAdtsFramesWithCheckedSizes) {
  support::console_capture console;
  const std::string a(100, 'a'), c(8184, 'c'), d(8185, 'd');
  // LC, 44.1 kHz (index 4), two channels, 107 bytes with the header.
  const std::string head_a = b({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x60, 0x00});
  struct {
    const char *name;
    std::string payload;
    std::vector<std::string> want;
  } cases[] = {
      {"two units", au_headers({100, 3}) + a + "bbb", {head_a + a + zqapi_isma_adts_header(isma->session.media[1], 3) + "bbb"}},
      // 8184 bytes are the most a 13-bit length holds with the header.
      {"longest", au_headers({8184}) + c, {zqapi_isma_adts_header(isma->session.media[1], 8184) + c}},
      {"too long", au_headers({8185, 100}) + d + a, {head_a + a}},
      {"size past the payload", au_headers({100, 50}) + a + "short", {head_a + a}},
      {"headers past the payload", b({0x7F, 0xFF, 0}), {}},
      {"one byte", b({0}), {}},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(push(2, {rtp(true, 0, t.payload)}), t.want);
  }
  const std::string longest = zqapi_isma_adts_header(isma->session.media[1], 8184);
  EXPECT_EQ((static_cast<unsigned>(static_cast<unsigned char>(longest[3]) & 3) << 11) |
                (static_cast<unsigned>(static_cast<unsigned char>(longest[4])) << 3) |
                (static_cast<unsigned>(static_cast<unsigned char>(longest[5])) >> 5),
            8191u);
}

TEST_F(IsmaAac, HeaderFieldsFromTheConfigElseFromTheRtpmap) {
  ts_zqapi_isma_media *m = isma->session.media[1];
  struct {
    const char *config;
    t_zqapi_int rate, channels;
    unsigned profile, index, layout;
  } cases[] = {
      {"1210", 0, 0, 1, 4, 2},       // LC, 44.1 kHz, stereo
      {"1190", 0, 0, 1, 3, 2},       // LC, 48 kHz, stereo
      {"0988", 0, 0, 0, 3, 1},       // Main, 48 kHz, mono
      {"", 48000, 2, 1, 3, 2},       // rtpmap only
      {"", 22050, 0, 1, 7, 1},       // no channel count: one channel
      {"", 12345, 0, 1, 4, 1},       // a rate not in the table
      {"zz", 16000, 6, 1, 8, 6},     // a broken config falls back
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    m->fmtp.config = c.config;
    m->clock_rate = c.rate;
    m->encoding_parameter = c.channels;
    const std::string h = zqapi_isma_adts_header(m, 10);
    const auto u = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(h[static_cast<std::size_t>(i)])); };
    EXPECT_EQ(u(0), 0xFFu);
    EXPECT_EQ(u(1), 0xF1u);
    EXPECT_EQ(u(2) >> 6, c.profile);
    EXPECT_EQ((u(2) >> 2) & 15, c.index);
    EXPECT_EQ(((u(2) & 1) << 2) | (u(3) >> 6), c.layout);
  }
}

}  // namespace

// ---- against ffmpeg: its RTP packetiser is the sender, the file it sent the oracle ----

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_tools.h"

namespace {

// Sends `input` (stream-copied) as RTP to a loopback port and returns the
// datagrams and the SDP ffmpeg wrote.
bool ffmpeg_rtp(const std::string &dir, const std::string &input, const std::string &extra,
                std::vector<std::string> *datagrams, std::string *sdp) {
  int port = 0;
  const int fd = loopback::bound_socket(SOCK_DGRAM, &port);
  if (fd < 0) return false;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + input + "' -map 0 -c copy " + extra +
                              " -f rtp -sdp_file '" + dir + "/out.sdp' rtp://127.0.0.1:" + std::to_string(port) +
                              "?rtcpport=" + std::to_string(loopback::free_port());
  const bool ran = std::system(command.c_str()) == 0;
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    datagrams->emplace_back(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  *sdp = support::read_file(dir + "/out.sdp");
  return ran;
}

// NAL units of an Annex B stream (start codes of three or four bytes).
std::vector<std::string> nal_units(const std::string &s) {
  std::vector<std::string> out;
  std::size_t at = s.find(std::string("\0\0\1", 3));
  while (at != std::string::npos) {
    const std::size_t begin = at + 3;
    std::size_t next = s.find(std::string("\0\0\1", 3), begin);
    std::size_t end = next == std::string::npos ? s.size() : next;
    if (next != std::string::npos && end > begin && s[end - 1] == '\0') --end;
    out.push_back(s.substr(begin, end - begin));
    at = next;
  }
  return out;
}

// ADTS frames as (fixed header fields, payload) pairs, buffer fullness aside.
std::vector<std::pair<std::string, std::string>> adts_frames(const std::string &s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = 0; s.size() - at >= 7;) {
    const auto u = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[at + i])); };
    const std::size_t length = ((u(3) & 3u) << 11) | (u(4) << 3) | (u(5) >> 5);
    const std::size_t head = (u(1) & 1u) != 0 ? 7 : 9;
    if (length < head || length > s.size() - at) break;
    out.emplace_back(s.substr(at, 3) + static_cast<char>(u(3) & 0xFC), s.substr(at + head, length - head));
    at += length;
  }
  return out;
}

class IsmaFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = support::temp_dir(); }
  void TearDown() override { support::remove_tree(dir_); }
  // The session of ffmpeg's SDP, fed with its datagrams; all queued bytes.
  std::string depacketise(const std::vector<std::string> &datagrams, const std::string &sdp) {
    ts_zqapi_isma *isma = zqapi_open_isma();
    EXPECT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1/s"), 1);
    EXPECT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 1);
    isma->base.transport.protocol = def_zqapi_isma_protocol_rtp;
    std::string out;
    for (const std::string &d : datagrams) {
      zqapi_isma_push_packet(isma, 0, reinterpret_cast<const unsigned char *>(d.data()), d.size());
      while (ts_zqapi_isma_packet *p = isma->session.queue) {
        isma->session.queue = p->next;
        out.append(reinterpret_cast<char *>(p->data), p->size);
        isma->session.queue_bytes -= p->size;
        isma->free_packet(isma, p);
      }
      isma->session.queue_tail = nullptr;
      isma->session.queue_count = 0;
    }
    zqapi_close_isma(isma);
    return out;
  }
  std::string dir_;
};

TEST_F(IsmaFfmpeg, H264FromFfmpegsPacketiserGivesBackTheSourceUnits) {
  REQUIRE_PEER("ffmpeg -hide_banner -encoders | grep -q libx264");
  const std::string source = dir_ + "/src.h264";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                         "-pix_fmt yuv420p -c:v libx264 -g 12 -f h264 '" + source + "'").c_str()),
            0);
  // Small packets: large units go out fragmented, small ones aggregated.
  std::vector<std::string> datagrams;
  std::string sdp;
  ASSERT_TRUE(ffmpeg_rtp(dir_, source, "-pkt_size 400", &datagrams, &sdp));
  ASSERT_GT(datagrams.size(), 50u);
  const std::vector<std::string> want = nal_units(support::read_file(source));
  const std::vector<std::string> got = nal_units(depacketise(datagrams, sdp));
  ASSERT_GT(want.size(), 50u);
  // Ours begins with the parameter sets of the description, then every unit of the file.
  ASSERT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(got[0][0] & 0x1F, 7);
  EXPECT_EQ(got[1][0] & 0x1F, 8);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 2));
}

TEST_F(IsmaFfmpeg, AacFromFfmpegsPacketiserGivesBackItsAdtsFrames) {
  REQUIRE_PEER("ffmpeg -version");
  const std::string source = dir_ + "/src.m4a";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100 "
                         "-ac 2 -t 2 -c:a aac '" + source + "' && ffmpeg -hide_banner -loglevel error -nostdin -y -i '" +
                         source + "' -c copy -f adts '" + dir_ + "/ref.aac'").c_str()),
            0);
  std::vector<std::string> datagrams;
  std::string sdp;
  ASSERT_TRUE(ffmpeg_rtp(dir_, source, "", &datagrams, &sdp));
  const auto want = adts_frames(support::read_file(dir_ + "/ref.aac"));
  const auto got = adts_frames(depacketise(datagrams, sdp));
  ASSERT_GT(want.size(), 50u);
  // ffmpeg's packetiser does not send the frames it still holds at its end
  // (fewer than one packet's worth): every frame it sent comes back whole.
  ASSERT_LE(got.size(), want.size());
  EXPECT_LT(want.size() - got.size(), 8u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

}  // namespace
