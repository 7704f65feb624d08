// RTSP sources of the stream engine against a scripted server on loopback:
// the four methods, interleaved payloads with their stamps, the end at BYE
// after everything queued, silence, pause and resume, TEARDOWN at stop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "source.zqapi/stream_isma.h"
#include <arpa/inet.h>
#include <netinet/in.h>

#include "tests/support/request_peer.h"
#include "tests/support/isma_fixture.h"
#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;
using stream_test::drain;

// zqapi_stream_isma_extend turns each 32-bit RTP stamp into a 64-bit count from the track's first
// stamp, which gives 0. zqapi_stream_isma_to_90khz scales a count at the clock rate to 90 kHz.
// From 0xFFFFFFFF to 44099 the difference modulo 2^32 is 44100, one second at 44100 Hz, so 90000.
// A stamp before the first gives 0, and so does a rate of 0.
TEST(StreamRtspStamps, DifferencesWrapModulo32BitsAndNeverDivideByZero) {
  struct {
    std::uint32_t first, second;
    t_zqapi_int rate;
    t_zqapi_uint64 want;
  } cases[] = {
      {1000, 10000, 90000, 9000},
      {0xFFFFFF00u, 0xFFFFFF00u + 9000u, 90000, 9000},  // across the wrap
      {0xFFFFFFFFu, 44099u, 44100, 90000},                 // one second of audio across the wrap
      {5000, 4000, 90000, 0},                              // reordered: before the first
      {0, 90000, 0, 0},                                    // no clock rate
  };
  for (const auto &c : cases) {
    // A fresh track per case, so the first stamp given is the origin.
    ts_zqapi_stream_isma_track track;
    EXPECT_EQ(zqapi_stream_isma_extend(&track, c.first), 0);
    EXPECT_EQ(zqapi_stream_isma_to_90khz(zqapi_stream_isma_extend(&track, c.second), c.rate), c.want)
        << c.first << " " << c.second;
  }
  // Many wraps in 9000-tick steps keep counting on in 64 bits.
  ts_zqapi_stream_isma_track track;
  t_zqapi_int64 last = 0;
  // Stamps i * 9000 cut to 32 bits wrap about every 477219 steps (2^32 / 9000 is about 477218.6).
  // Each wrap must be counted, so the last is 999999 * 9000 = 8999991000, past 32 bits.
  for (std::uint64_t i = 0; i < 1000000; i += 1) last = zqapi_stream_isma_extend(&track, static_cast<std::uint32_t>(i * 9000u));
  EXPECT_EQ(last, 999999LL * 9000);
  // The expected value is the unsigned 64-bit product, which wraps modulo 2^64: the conversion
  // must neither refuse nor cap a count this large.
  EXPECT_EQ(zqapi_stream_isma_to_90khz(INT64_MAX, 1), static_cast<t_zqapi_uint64>(INT64_MAX) * 90000u);
}

// A 12-byte RTP header: version 2 with no padding, extension or CSRC, and the payload type byte as
// given (pt | 0x80 sets the marker bit). Sequence and timestamp are big-endian, followed by the
// SSRC 0x12345678 that k_bye also names.
std::string rtp(int pt, std::uint16_t seq, std::uint32_t ts, const std::string &payload) {
  std::string p;
  p += static_cast<char>(0x80);
  p += static_cast<char>(pt);
  p += static_cast<char>(seq >> 8);
  p += static_cast<char>(seq);
  for (int s = 24; s >= 0; s -= 8) p += static_cast<char>(ts >> s);
  p += std::string("\x12\x34\x56\x78", 4);
  return p + payload;
}

// An RTSP interleaved frame: "$", the channel, then the length in two bytes, high byte first.
// Payloads here stay far below the 65535 that two bytes can hold.
std::string frame(int channel, const std::string &data) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(data.size() >> 8);
  f += static_cast<char>(data.size());
  return f + data;
}

// count 188-byte TS packets, each with the 0x47 sync byte and content seeded by seed and index, so
// batches with different seeds differ.
std::string ts_packets(int count, int seed) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string p = stream_test::pattern(188, static_cast<unsigned>(seed * 100 + i));
    p[0] = 0x47;
    out += p;
  }
  return out;
}

// A compound RTCP packet: an empty sender report (type 200, length 6 words, 28 bytes), then a BYE
// (type 203, one source, 8 bytes) for the SSRC that rtp() puts in every packet.
const std::string k_bye = std::string("\x80\xC8\x00\x06", 4) + std::string(24, '\0') + std::string("\x81\xCB\x00\x01", 4) +
                          std::string("\x12\x34\x56\x78", 4);

// One MPEG-TS media with payload type 33 at 90 kHz and control stream=0, so the SETUP goes to the
// URL plus "/stream=0".
const std::string k_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 33\r\n"
    "a=rtpmap:33 MP2T/90000\r\na=control:stream=0\r\n";

// Answers each method; what follows the PLAY answer is `after_play`.
struct rtsp_script {
  // Sent in the same reply, right behind the PLAY answer.
  std::string after_play;
  int fail_status = 0;           // this status to ...
  std::string fail_method;       // ... this method
  bool silent_after_play = true;
  std::string sdp = k_sdp;
  bool refuse_tcp = false;                  // 461 to a SETUP asking for TCP
  std::function<void()> on_play;            // runs before the PLAY answer
  // Filled by answer() as each UDP SETUP comes in, so on_play can send datagrams to those ports.
  std::vector<std::pair<int, int>> client_ports;  // from each UDP SETUP
  std::string play_headers;                 // more header lines of the PLAY answer
};

// Builds the reply to one request: the method is the first word, and CSeq is echoed. fail_method
// is checked before anything else, so any method can be made to fail with fail_status. A SETUP
// whose Transport lacks "/TCP" is taken as UDP and given back its client ports. A TCP SETUP gets
// 461 when refuse_tcp is set, else channels 0-1. PAUSE, TEARDOWN and any other method get a plain
// 200.
request_peer::reply answer(rtsp_script &script, const std::string &request) {
  const std::string method = request.substr(0, request.find(' '));
  const std::string head = "RTSP/1.0 %s\r\nCSeq: " + request_peer::header(request, "CSeq") + "\r\n";
  auto status = [&](const std::string &text) {
    std::string h = head;
    h.replace(h.find("%s"), 2, text);
    return h;
  };
  request_peer::reply r;
  if (method == script.fail_method) {
    r.bytes = status(std::to_string(script.fail_status) + " Refused") + "\r\n";
    return r;
  }
  if (method == "OPTIONS") {
    r.bytes = status("200 OK") + "Public: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n\r\n";
  } else if (method == "DESCRIBE") {
    // Content-Base is the request target plus "/", against which the SDP's relative controls
    // resolve.
    r.bytes = status("200 OK") + "Content-Type: application/sdp\r\nContent-Base: " + request_peer::target(request) +
              "/\r\nContent-Length: " + std::to_string(script.sdp.size()) + "\r\n\r\n" + script.sdp;
  } else if (method == "SETUP" && request_peer::header(request, "Transport").find("/TCP") == std::string::npos) {
    const std::string transport = request_peer::header(request, "Transport");
    const std::size_t at = transport.find("client_port=");
    int rtp = 0, rtcp = 0;
    // Without client_port the pair stays 0-0 and is recorded as such.
    if (at != std::string::npos) std::sscanf(transport.c_str() + at, "client_port=%d-%d", &rtp, &rtcp);
    script.client_ports.emplace_back(rtp, rtcp);
    r.bytes = status("200 OK") + "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
              std::to_string(rtcp) + ";server_port=6970-6971\r\nSession: s1;timeout=60\r\n\r\n";
  } else if (method == "SETUP" && script.refuse_tcp) {
    r.bytes = status("461 Unsupported transport") + "\r\n";
  } else if (method == "SETUP") {
    r.bytes = status("200 OK") + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: s1;timeout=60\r\n\r\n";
  } else if (method == "PLAY") {
    // on_play runs before the reply is built, so anything it puts in after_play goes out in this
    // very reply.
    if (script.on_play) script.on_play();
    r.bytes = status("200 OK") + "Session: s1\r\nRange: npt=0-\r\n" + script.play_headers + "\r\n" + script.after_play;
  } else {
    r.bytes = status("200 OK") + "Session: s1\r\n\r\n";
  }
  return r;
}

class StreamRtsp : public stream_test::short_idle {
 protected:
  static std::string url(const request_peer::server &server) {
    return "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
  }
  // True if any request contains part anywhere.
  static bool saw(const std::vector<std::string> &requests, const std::string &part) {
    for (const std::string &r : requests)
      if (r.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(StreamRtsp, InterleavedPayloadWithStampsEndsAtByeAfterEverythingQueued) {
  rtsp_script script;
  // A frame behind the BYE (and one on a channel of nobody) still arrive
  // with the same read: the stream ends only after the last is delivered.
  script.after_play = frame(0, rtp(33, 7, 0xFFFFFF00u, ts_packets(7, 1))) +
                      frame(0, rtp(33, 8, 0xFFFFFF00u + 9000u, ts_packets(7, 2))) + frame(1, k_bye) +
                      frame(5, "nobody") + frame(0, rtp(33, 9, 0xFFFFFF00u + 18000u, ts_packets(3, 3)));
  request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
  ts_zqapi_stream *s = zqapi_open_stream(url(server).c_str());
  ASSERT_EQ(s->start(s), 1);
  const stream_test::collected got = drain(s, 3000);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  EXPECT_EQ(got.bytes, ts_packets(7, 1) + ts_packets(7, 2) + ts_packets(3, 3));
  ASSERT_EQ(got.packets.size(), 3u);
  // Stamps count from the first packet at the 90 kHz rate of payload type 33, across the wrap: 0,
  // 9000, 18000.
  const t_zqapi_uint64 stamps[] = {0, 9000, 18000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.packets[i].time_stamp, stamps[i]);
    // The RTP sequence numbers 7, 8 and 9 carry over.
    EXPECT_EQ(got.packets[i].sequence, 7 + i);
    EXPECT_NE(got.packets[i].content_type, 9u);
  }
  // Offsets count payload bytes only: the third packet starts after 2 * 7 * 188 = 2632 bytes,
  // while RTP headers, the BYE and the frame on channel 5 add nothing.
  EXPECT_EQ(got.packets[2].offset, 2u * 7 * 188);
  zqapi_close_stream(s);
  const std::vector<std::string> seen = server.requests();
  // OPTIONS, DESCRIBE, SETUP and PLAY, plus a TEARDOWN sent when the stream is closed.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].rfind("OPTIONS ", 0), 0u);
  EXPECT_EQ(seen[1].rfind("DESCRIBE ", 0), 0u);
  EXPECT_EQ(seen[2].rfind("SETUP " + url(server) + "/stream=0 RTSP/1.0\r\n", 0), 0u);
  // With the rtsp scheme the SETUP asks for interleaved TCP on channels 0 and 1.
  EXPECT_NE(seen[2].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY\r\n"), std::string::npos);
  EXPECT_EQ(seen[3].rfind("PLAY ", 0), 0u);
  // The stop tears the session down.
  EXPECT_TRUE(saw(seen, "TEARDOWN " + url(server)));
}

// RTP-Info names the stamp at the start of the play range: a track whose
// first packet comes later is stamped from there, not from 0; without it
// the first packet is the origin.
TEST_F(StreamRtsp, FirstStampCountsFromTheRtpInfoTime) {
  struct stamp_case {
    const char *rtp_info;  // "" for none; "URL" stands for the media's control URL
    std::uint32_t stamps[2];
    t_zqapi_uint64 want[2];
  } cases[] = {
      {"", {500000, 590000}, {0, 90000}},
      {"RTP-Info: url=URL;seq=1;rtptime=455000\r\n", {500000, 590000}, {45000, 135000}},
      {"RTP-Info: url=URL;seq=1;rtptime=4294962296\r\n", {4000, 94000}, {9000, 99000}},  // across the wrap
      {"RTP-Info: url=URL;seq=1;rtptime=600000\r\n", {500000, 690000}, {0, 90000}},      // before it: 0
      {"RTP-Info: url=rtsp://elsewhere/x;seq=1;rtptime=455000\r\n", {500000, 590000}, {0, 90000}},
  };
  // Worked cases: rtptime 455000 and a first stamp of 500000 give 45000. rtptime 4294962296 is
  // 5000 below the wrap, so 4000 lies 9000 after it. rtptime 600000, after the first stamp 500000,
  // gives 0 for that stamp and 690000 - 600000 = 90000 for the next. An RTP-Info for another URL
  // is ignored.
  for (const stamp_case &c : cases) {
    SCOPED_TRACE(c.rtp_info);
    rtsp_script script;
    script.after_play = frame(0, rtp(33, 1, c.stamps[0], ts_packets(1, 1))) +
                        frame(0, rtp(33, 2, c.stamps[1], ts_packets(1, 2))) + frame(1, k_bye);
    // Made before play_headers is set because the URL needs the port. The handler reads script by
    // reference and no request goes out before start, so the header is in place in time.
    request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
    script.play_headers = c.rtp_info;
    const std::size_t at = script.play_headers.find("URL");
    // The single "URL" is replaced by the media's control URL, as the SETUP used it.
    if (at != std::string::npos) script.play_headers.replace(at, 3, url(server) + "/stream=0");
    ts_zqapi_stream *s = zqapi_open_stream(url(server).c_str());
    ASSERT_EQ(s->start(s), 1);
    const stream_test::collected got = drain(s, 3000);
    ASSERT_EQ(got.packets.size(), 2u);
    EXPECT_EQ(got.packets[0].time_stamp, c.want[0]);
    EXPECT_EQ(got.packets[1].time_stamp, c.want[1]);
    zqapi_close_stream(s);
  }
}

TEST_F(StreamRtsp, SilenceAfterPlayFailsWithinTheIdleTimeAndStillTearsDown) {
  rtsp_script script;
  // One frame, then nothing more while the connection stays open.
  script.after_play = frame(0, rtp(33, 1, 1000, ts_packets(2, 1)));
  request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
  ts_zqapi_stream *s = zqapi_open_stream(url(server).c_str());
  ASSERT_EQ(s->start(s), 1);
  const auto started = std::chrono::steady_clock::now();
  const stream_test::collected got = drain(s, 5000);
  // drain allows 5000 ms, but the idle timeout must end the stream well before 2500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, ts_packets(2, 1));
  EXPECT_EQ(zqapi_get_stream_error(s), 1);
  EXPECT_TRUE(asserted("timeout"));
  zqapi_close_stream(s);
  // The failed stream still sends TEARDOWN on close.
  EXPECT_TRUE(saw(server.requests(), "TEARDOWN "));
}

TEST_F(StreamRtsp, PauseResumeAndScaleRestartFromTheLastStamp) {
  rtsp_script script;
  // The second stamp lies 90000 + 11700 = 101700 ticks after the first, which is 1.130 s at 90
  // kHz; the resume uses it as its play start.
  script.after_play = frame(0, rtp(33, 1, 1000, ts_packets(1, 1))) + frame(0, rtp(33, 2, 1000 + 90000 + 11700, ts_packets(1, 2)));
  request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
  ts_zqapi_stream *s = zqapi_open_stream(url(server).c_str());
  ASSERT_EQ(s->start(s), 1);
  // Takes both packets, 2 * 188 bytes, before pausing.
  const stream_test::collected got = drain(s, 3000, 2 * 188);
  EXPECT_EQ(got.bytes.size(), 2u * 188);
  EXPECT_EQ(s->pause(s, nullptr), 1);
  // While paused nothing is delivered.
  EXPECT_EQ(s->get_packet(s), nullptr);
  EXPECT_EQ(s->pause(s, nullptr), 0);
  // Reported as the pause's own, though a shared check makes the report.
  EXPECT_TRUE(asserted_in("zqapi_stream_isma_pause", "already pause"));
  EXPECT_EQ(s->resume(s), 1);
  EXPECT_EQ(s->resume(s), 0);  // not paused
  EXPECT_TRUE(asserted_in("zqapi_stream_isma_resume", "s_stream->paused != 0"));
  EXPECT_EQ(s->check_eos(s), 1);
  EXPECT_EQ(s->scale(s, -2, nullptr), 1);  // a successful scale clears the end
  EXPECT_EQ(s->check_eos(s), 0);
  // A scale of 1000000 is refused with a report.
  EXPECT_EQ(s->scale(s, 1000000, nullptr), 0);
  EXPECT_TRUE(asserted("can not set isma scale"));
  zqapi_close_stream(s);
  const std::vector<std::string> seen = server.requests();
  EXPECT_TRUE(saw(seen, "PAUSE " + url(server)));
  // 1 s and 130 ms after the first packet.
  EXPECT_TRUE(saw(seen, "Range: npt=1.130-\r\n"));
  // The scale goes out with three decimals.
  EXPECT_TRUE(saw(seen, "Scale: -2.000\r\n"));
}

// Each case refuses one method with 461: start returns 0 with that method's report, the stream is
// at its end and its error is set.
TEST_F(StreamRtsp, EachRefusedStepFailsTheStartWithItsMessage) {
  struct {
    const char *method;
    const char *report;
  } cases[] = {
      {"OPTIONS", "can not method - options"},
      {"DESCRIBE", "can not method - describe"},
      {"SETUP", "can not method - setup"},
      {"PLAY", "can not method - play"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    stream_test::g_asserts.clear();
    rtsp_script script;
    script.fail_method = c.method;
    script.fail_status = 461;
    request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
    ts_zqapi_stream *s = zqapi_open_stream(url(server).c_str());
    EXPECT_EQ(s->start(s), 0);
    EXPECT_TRUE(asserted(c.report));
    EXPECT_EQ(s->check_eos(s), 1);
    EXPECT_EQ(zqapi_get_stream_error(s), 1);
    zqapi_close_stream(s);
  }
  // Nobody listening.
  const int port = loopback::free_port(SOCK_STREAM);
  // The port was found free, so the connect fails and start returns 0 with its report.
  ts_zqapi_stream *s = zqapi_open_stream(("rtsp://127.0.0.1:" + std::to_string(port) + "/x").c_str());
  EXPECT_EQ(s->start(s), 0);
  EXPECT_TRUE(asserted("can not connect"));
  zqapi_close_stream(s);
}


// A datagram from 127.0.0.1 (or another loopback address) to a port.
void send_udp(const char *from, int port, const std::string &data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  close(fd);
}

// Two media (H.264 video, AAC audio), and one access unit of each.
const std::string two_media =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\n"
    "a=fmtp:96 config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3\r\na=control:trackID=1\r\n";
// One H.264 NAL unit; 0x65 marks an IDR slice. It is delivered behind a four-byte start code.
const std::string nal = "\x65\x01\x02";
// AU-headers-length 0x0010 is 16 bits, so one header. 0x0018 with SizeLength 13 and IndexLength 3
// gives size 0x18 >> 3 = 3 and index 0, the 3 bytes "abc".
const std::string au = std::string("\x00\x10\x00\x18", 4) + "abc";  // one AU header: 3 bytes

// rtspu sets up UDP at once, while rtsp asks for TCP first, gets 461 and sets the media up over
// UDP. Either way each media gets its own even/odd port pair, and a datagram from a loopback
// address other than the server's is dropped.
TEST_F(StreamRtsp, UdpTakesAPortPairPerMediaTheServersDatagramsOnlyAndRetriesA461) {
  const std::string stray = "\x41\x09";
  for (const char *scheme : {"rtspu", "rtsp"}) {
    SCOPED_TRACE(scheme);
    rtsp_script script;
    script.sdp = two_media;
    script.refuse_tcp = true;  // as VLC does: only UDP, a 461 to TCP
    // Runs before the PLAY answer, when both SETUPs have given their ports. The audio goes to the
    // second media's port.
    script.on_play = [&] {
      ASSERT_EQ(script.client_ports.size(), 2u);
      send_udp("127.0.0.2", script.client_ports[0].first, rtp(96, 1, 0, stray) );
      send_udp("127.0.0.1", script.client_ports[0].first, rtp(96 | 0x80, 2, 3000, nal));
      send_udp("127.0.0.1", script.client_ports[1].first, rtp(96 | 0x80, 3, 4410, au));
    };
    request_peer::server server([&](int, const std::string &request) { return answer(script, request); });
    const std::string where = std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/live";
    ts_zqapi_stream *s = zqapi_open_stream(where.c_str());
    ASSERT_EQ(s->start(s), 1);
    // Raised to 5000 ms so the quiet calls below do not end the stream, then set back to 400.
    g_zqapi_stream_isma_idle_ms = 5000;
    // Stop at 17 bytes: a 4-byte start code and the 3-byte NAL, then a 7-byte ADTS header and the
    // 3 AU bytes.
    const stream_test::collected got = drain(s, 3000, 4 + nal.size() + 7 + 3);
    // Nothing more comes: each call waits for the sockets (no spinning).
    const auto quiet = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->get_packet(s), nullptr);
    // Three empty calls must take at least 250 ms together, so each waits on the sockets instead
    // of returning at once.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(250));
    EXPECT_EQ(s->check_eos(s), 0);
    g_zqapi_stream_isma_idle_ms = 400;
    ASSERT_EQ(script.client_ports.size(), 2u);
    const auto &ports = script.client_ports;
    // RTP ports are even with RTCP on the next port, and the two media use different pairs.
    EXPECT_EQ(ports[0].first % 2, 0);
    EXPECT_EQ(ports[0].second, ports[0].first + 1);
    EXPECT_EQ(ports[1].second, ports[1].first + 1);
    EXPECT_NE(ports[0].first, ports[1].first);
    ASSERT_EQ(got.packets.size(), 2u);
    // The video access unit (not the stray one) and the audio frame.
    const std::string adts = got.bytes.substr(4 + nal.size());
    EXPECT_EQ(got.bytes.substr(0, 4 + nal.size()), std::string("\0\0\0\1", 4) + nal);
    EXPECT_EQ(adts.size(), 7u + 3);
    EXPECT_EQ(adts.substr(7), "abc");
    // The video packet is tagged 1 and the audio packet 2.
    EXPECT_EQ(got.packets[0].content_type, 1u);
    EXPECT_EQ(got.packets[1].content_type, 2u);
    zqapi_close_stream(s);
    const std::vector<std::string> seen = server.requests();
    EXPECT_TRUE(saw(seen, "TEARDOWN "));
    // Only the rtsp scheme tried TCP first.
    EXPECT_EQ(saw(seen, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY"), std::string(scheme) == "rtsp");
  }
}

// A server that takes UDP for the first media and refuses it (461) for the
// second: the client goes over to TCP, and then every media must be set up
// again over it, or the server goes on sending the first media to ports the
// client has closed.
TEST_F(StreamRtsp, A461OnALaterMediaSetsEveryMediaUpAgain) {
  // Where the server sends each track: its last SETUP's UDP port or channel.
  std::map<int, std::pair<bool, int>> sink;
  // The track comes from the request line: trackID=1, or else 0. UDP is accepted for track 0 only,
  // and track 1 gets 461 for it. TCP is accepted for either, with the channels the client asked
  // for. Each accepted SETUP overwrites the track's entry in sink.
  auto answer_setup = [&](const std::string &request, const std::string &head) {
    const int track = request.substr(0, request.find("\r\n")).find("trackID=1") != std::string::npos ? 1 : 0;
    const std::string transport = request_peer::header(request, "Transport");
    if (transport.find("/TCP") == std::string::npos) {
      if (track == 1) return head + "461 Unsupported transport\r\nCSeq: " + request_peer::header(request, "CSeq") + "\r\n\r\n";
      int rtp_port = 0, rtcp_port = 0;
      const std::size_t at = transport.find("client_port=");
      if (at != std::string::npos) std::sscanf(transport.c_str() + at, "client_port=%d-%d", &rtp_port, &rtcp_port);
      sink[track] = {true, rtp_port};
      return head + "200 OK\r\nCSeq: " + request_peer::header(request, "CSeq") +
             "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
             std::to_string(rtcp_port) + ";server_port=6970-6971\r\nSession: s1;timeout=60\r\n\r\n";
    }
    // Defaults to 0-1 when the request names no channels.
    int channel = 0, second = 1;
    const std::size_t at = transport.find("interleaved=");
    if (at != std::string::npos) std::sscanf(transport.c_str() + at, "interleaved=%d-%d", &channel, &second);
    sink[track] = {false, channel};
    return head + "200 OK\r\nCSeq: " + request_peer::header(request, "CSeq") + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
           std::to_string(channel) + "-" + std::to_string(second) + "\r\nSession: s1;timeout=60\r\n\r\n";
  };
  rtsp_script script;
  script.sdp = two_media;
  // Sends each set-up track where its latest SETUP put it: a datagram to its UDP port, or a frame
  // on its channel appended to the PLAY answer. after_play is cleared first.
  script.on_play = [&] {
    const std::string payload[2] = {rtp(96 | 0x80, 2, 3000, nal), rtp(96 | 0x80, 3, 4410, au)};
    script.after_play.clear();
    for (int track : {0, 1}) {
      if (sink.count(track) == 0) continue;
      if (sink[track].first) send_udp("127.0.0.1", sink[track].second, payload[track]);
      else script.after_play += frame(sink[track].second, payload[track]);
    }
  };
  request_peer::server server([&](int, const std::string &request) {
    // SETUP is answered by answer_setup, every other method by answer().
    if (request.compare(0, 6, "SETUP ") == 0) {
      request_peer::reply r;
      r.bytes = answer_setup(request, "RTSP/1.0 ");
      return r;
    }
    return answer(script, request);
  });
  // rtspu starts with UDP, so track 0 is first accepted over UDP before track 1 is refused.
  const std::string where = "rtspu://127.0.0.1:" + std::to_string(server.port()) + "/live";
  ts_zqapi_stream *s = zqapi_open_stream(where.c_str());
  ASSERT_EQ(s->start(s), 1);
  const stream_test::collected got = drain(s, 3000, 4 + nal.size() + 7 + 3);
  // Both media arrive: the video over the transport the server last agreed to.
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.bytes.substr(0, 4 + nal.size()), std::string("\0\0\0\1", 4) + nal);
  EXPECT_EQ(got.bytes.substr(4 + nal.size() + 7), "abc");
  // Both tracks end up on TCP on different channels, so track 0 was set up again after the 461;
  // otherwise its video would go to a closed UDP port.
  EXPECT_FALSE(sink[0].first);
  EXPECT_FALSE(sink[1].first);
  EXPECT_NE(sink[0].second, sink[1].second);
  zqapi_close_stream(s);
}

}  // namespace
