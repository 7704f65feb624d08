// cp from real HTTP and RTSP servers on loopback: Python's http.server
// (lengths, redirects, a body without length, a server gone silent) and
// GStreamer's RTSP server (TCP interleaved, with and without Basic auth).
// Copies are compared byte for byte with the served file.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/harness/harness.h"
#include "tests/support/files.h"
#include "tests/support/media_peers.h"
#include "tests/support/peer_tools.h"
#include "tests/support/request_peer.h"

namespace {

class CpIsma : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::temp_dir();
    source_ = support::sample("ts_two.ts");
  }
  void TearDown() override { support::remove_tree(dir_); }
  std::string out(const char *name) const { return dir_ + "/" + name; }
  std::string dir_;
  std::string source_;
};

TEST_F(CpIsma, HttpCopiesAreExactThroughRedirectsAndWithoutLength) {
  REQUIRE_PEER("/usr/bin/python3 --version");
  media_peers::http_server server;
  ASSERT_TRUE(server.start(dir_, support::samples_dir("ts_two.ts")));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string want = support::read_file(source_);
  for (const char *path : {"/f/ts_two.ts", "/r/8/ts_two.ts", "/nolength/ts_two.ts"}) {
    SCOPED_TRACE(path);
    const harness::result r = harness::run({"cp", base + path, out("copy.ts")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(support::read_file(out("copy.ts")) == want);
  }
  // A ninth redirect is refused.
  const harness::result r = harness::run({"cp", base + "/r/9/ts_two.ts", out("nine.ts")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("too many redirect count [count=9"), std::string::npos) << r.out << r.err;
}

TEST_F(CpIsma, HttpServerGoneSilentFailsWithinTheIdleTime) {
  REQUIRE_PEER("/usr/bin/python3 --version");
  media_peers::http_server server;
  ASSERT_TRUE(server.start(dir_, support::samples_dir("ts_two.ts")));
  const auto started = std::chrono::steady_clock::now();
  const harness::result r =
      harness::run({"cp", "http://127.0.0.1:" + std::to_string(server.port()) + "/silent/ts_two.ts", out("cut.ts")});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("timeout"), std::string::npos) << r.out << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::milliseconds(15000));
}

TEST_F(CpIsma, RtspCopyFromGStreamerIsExact) {
  REQUIRE_PEER(media_peers::k_gst_check);
  const std::string want = support::read_file(source_);
  struct {
    const char *scheme;
    bool auth;
  } cases[] = {{"rtsp", false}, {"rtsp", true}, {"rtspu", false}};
  for (const auto &c : cases) {
    const bool auth = c.auth;
    SCOPED_TRACE(std::string(c.scheme) + (auth ? " basic auth" : " open"));
    media_peers::gst_rtsp_server server;
    ASSERT_TRUE(server.start(dir_, source_, auth));
    const std::string url = std::string(c.scheme) + "://" + (auth ? "u:p@" : "") + "127.0.0.1:" +
                            std::to_string(server.port()) + "/s";
    const harness::result r = harness::run({"cp", url, out("rtsp.ts")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(support::read_file(out("rtsp.ts")) == want) << support::read_file(out("rtsp.ts")).size();
  }
  // Without the credentials the server refuses the description.
  media_peers::gst_rtsp_server server;
  ASSERT_TRUE(server.start(dir_, source_, true));
  const harness::result r =
      harness::run({"cp", "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/s", out("refused.ts")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("can not method - describe"), std::string::npos) << r.out << r.err;
}

// VLC's RTSP output takes only UDP and answers 461 to TCP: an rtsp:// URL
// falls back to UDP.  It loops the file, so the copy is stopped by Ctrl-C
// and keeps what arrived: whole transport stream packets.
TEST_F(CpIsma, RtspFromVlcFallsBackToUdp) {
  REQUIRE_PEER(media_peers::k_vlc_check);
  media_peers::vlc_server server;
  ASSERT_TRUE(server.start(dir_, source_, "#rtp{mux=ts,sdp=rtsp://127.0.0.1:PORT/s}"));
  harness::options o;
  o.args = {"cp", "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/s", out("vlc.ts")};
  o.signal_after_ms = 4000;
  o.signal = SIGINT;
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("461 unsupported transport - SETUP again over UDP"), std::string::npos) << r.out;
  const std::string copy = support::read_file(out("vlc.ts"));
  ASSERT_GE(copy.size(), 100u * 188);
  EXPECT_EQ(copy.size() % 188, 0u);
  std::size_t sync = 0;
  for (std::size_t at = 0; at < copy.size(); at += 188) sync += copy[at] == 0x47 ? 1 : 0;
  EXPECT_EQ(sync, copy.size() / 188);
}

// VLC's MMS-over-HTTP output ("Cougar", octet-stream, little-endian $H/$D
// frames, Connection: close): the copy begins with the ASF header, and
// ffprobe reads the streams of what arrived.
TEST_F(CpIsma, MmsOverHttpFromVlcStartsWithTheAsfHeader) {
  REQUIRE_PEER(media_peers::k_vlc_check);
  REQUIRE_PEER("ffprobe -version");
  const std::string wmv = dir_ + "/t.wmv";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25 "
                         "-f lavfi -i sine -t 3 -c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf '" + wmv + "'").c_str()),
            0);
  media_peers::vlc_server server;
  ASSERT_TRUE(server.start(dir_, wmv, "#std{access=mmsh,mux=asfh,dst=127.0.0.1:PORT}"));
  harness::options o;
  o.args = {"cp", "mmshttp://127.0.0.1:" + std::to_string(server.port()) + "/", out("mms.asf")};
  o.signal_after_ms = 3000;
  o.signal = SIGINT;
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string copy = support::read_file(out("mms.asf"));
  ASSERT_GT(copy.size(), 10000u);
  EXPECT_EQ(copy.substr(0, 16), std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16));
  const std::string probe = peer_tools::shell("ffprobe -hide_banner '" + out("mms.asf") + "' 2>&1");
  EXPECT_NE(probe.find("Video: wmv2"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Audio: wmav2"), std::string::npos) << probe;
}

// A session that goes silent after PLAY, ended by Ctrl-C: the copy ends
// within a second of the signal, fails (nothing arrived, so there is no copy
// to keep) and leaves no target behind.
TEST_F(CpIsma, CtrlCDuringASilentRtspSessionFailsAtOnce) {
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:stream=0\r\n";
  request_peer::server server([&](int, const std::string &request) {
    const std::size_t at = request.find("CSeq: ");
    const std::string cseq = request.substr(at + 6, request.find("\r\n", at) - at - 6);
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: q\r\n";
    request_peer::reply r;
    if (request.rfind("DESCRIBE", 0) == 0) {
      r.bytes = head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    } else if (request.rfind("SETUP", 0) == 0) {
      r.bytes = head + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    } else {
      r.bytes = head + "\r\n";
    }
    return r;
  });
  harness::options o;
  o.args = {"cp", "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/s", out("silent.ts")};
  o.signal_after_ms = 1500;
  o.signal = SIGINT;
  const auto started = std::chrono::steady_clock::now();
  const harness::result r = harness::run(o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("cp: [ERROR] interrupted before any data arrived"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // neither the target nor its temporary
  bool play = false;
  for (const std::string &request : server.requests()) play = play || request.rfind("PLAY ", 0) == 0;
  EXPECT_TRUE(play);
}

}  // namespace
