// cp mms:// against the scripted MMS server: the copy is the served file up
// to the end of its Data Object whatever the server's flavour (one or
// several header packets, pings, packets without their padding), the same
// bytes ffmpeg's and VLC's MMS clients fetch, and every broken server ends
// the copy as failed within its time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mms_peer.h"
#include "tests/support/peer_tools.h"

namespace {

const char *const k_ffmpeg = "ffmpeg -version";
const char *const k_vlc = "test -x /usr/bin/cvlc";

struct fixture_files {
  std::string dir, wmv, expected;
};

// An ffmpeg ASF file and what a client must fetch of it: everything up to
// the end of the Data Object (the index after it is not streamed).
const fixture_files &fixture() {
  static const fixture_files f = [] {
    fixture_files r;
    r.dir = harness::temp_dir();
    r.wmv = r.dir + "/a.wmv";
    std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 "
                 "-t 4 -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -f asf '" + r.wmv + "'")
                    .c_str());
    const std::string data = harness::read_file(r.wmv);
    auto u64 = [&](std::size_t at) {
      unsigned long long v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
      return v;
    };
    if (data.size() > 64) {
      const auto header = u64(16);
      if (header + 24 < data.size()) r.expected = data.substr(0, header + u64(header + 16));
    }
    return r;
  }();
  return f;
}

class CpMms : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(k_ffmpeg);
    ASSERT_FALSE(fixture().expected.empty());
    dir_ = harness::temp_dir();
  }
  void TearDown() override {
    if (!dir_.empty()) support::remove_tree(dir_);
  }
  harness::result copy(const mms_peer::server &s, int timeout_ms = 30000) {
    harness::options o;
    o.args = {"cp", s.url(), dir_ + "/o.wmv"};
    o.timeout_ms = timeout_ms;
    return harness::run(o);
  }
  std::string dir_;
};

// The line of the first command with this id in the server's log.
std::string first(const std::vector<std::string> &log, const std::string &id) {
  for (const auto &line : log)
    if (line.compare(0, id.size() + 1, id + " ") == 0) return line;
  return "";
}
std::string seq_of(const std::string &line) {
  const auto at = line.find("seq=");
  return at == std::string::npos ? "" : line.substr(at + 4, line.find(' ', at) - at - 4);
}

TEST_F(CpMms, EveryServerFlavourGivesTheServedFile) {
  const std::vector<std::vector<std::string>> flavours = {
      {}, {"split"}, {"pings"}, {"unpadded"}, {"media@play"}, {"split", "pings", "unpadded"}};
  for (const auto &switches : flavours) {
    std::string name;
    for (const auto &s : switches) name += s + " ";
    SCOPED_TRACE("switches: " + name);
    const std::string d = dir_ + "/s" + std::to_string(&switches - flavours.data());
    ::mkdir(d.c_str(), 0755);
    mms_peer::server server(fixture().wmv, d, switches);
    ASSERT_NE(server.port(), 0);
    const auto r = copy(server);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::read_file(dir_ + "/o.wmv") == fixture().expected);
    const auto log = server.log();
    // The client's own commands, in order, each once.
    std::vector<std::string> ids;
    for (const auto &line : log)
      if (line.size() > 2 && line[2] == ' ' && line.compare(0, 2, "1b") != 0) ids.push_back(line.substr(0, 2));
    EXPECT_EQ(ids, (std::vector<std::string>{"01", "02", "05", "15", "33", "07"}));
    if (name.find("pings") != std::string::npos) {
      // The ping before the open-file reply is answered with the open-file
      // command's sequence; the ones during play with start playing's.
      std::vector<std::string> pongs;
      for (const auto &line : log)
        if (line.compare(0, 3, "1b ") == 0) pongs.push_back(seq_of(line));
      ASSERT_GE(pongs.size(), 2u);
      EXPECT_EQ(pongs.front(), seq_of(first(log, "05")));
      EXPECT_EQ(pongs.back(), seq_of(first(log, "07")));
    }
  }
  // ffprobe reads the copy as the ASF file it is.
  if (peer_tools::have("ffprobe -version")) {
    const std::string out = peer_tools::shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                              dir_ + "/o.wmv'");
    EXPECT_NE(out.find("wmv2"), std::string::npos) << out;
    EXPECT_NE(out.find("wmav2"), std::string::npos) << out;
  }
}

struct fault_case {
  std::vector<std::string> switches;
  int max_ms;           // the copy must have failed by then
  const char *message;  // in what it printed
};

TEST_F(CpMms, BrokenServersFailInTime) {
  const fault_case cases[] = {
      {{"refuse"}, 5000, "status=80070002H"},
      {{"close@accept"}, 5000, "disconnected by server [recv]"},
      {{"close@open"}, 5000, "disconnected by server [recv]"},
      {{"close@mid"}, 5000, "disconnected by server [recv]"},
      {{"huge@open"}, 5000, "command length 4294967280 above 65536"},
      {{"huge@mid"}, 5000, "command length 4294967280 above 65536"},
      {{"unknown@mid"}, 5000, "unknown command [method=00000000H, command=00000077H]"},
      {{"unknown@switch"}, 5000, "unknown command [method=00000021H, command=00000077H]"},
      {{"shortdata@mid"}, 5000, "data packet length 4 below 8"},
      {{"garbage@header"}, 5000, "missing signature"},
      // Silence while playing is a dead server after the receive time-out.
      {{"silence@mid"}, 22000, "no data from server"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.switches.front());
    const std::string d = dir_ + "/" + c.switches.front();
    ::mkdir(d.c_str(), 0755);
    mms_peer::server server(fixture().wmv, d, c.switches);
    ASSERT_NE(server.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto r = copy(server, c.max_ms + 10000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(ms, c.max_ms);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_NE(::access((dir_ + "/o.wmv").c_str(), F_OK), 0);
  }
  // Nobody listening.
  const int port = loopback::free_port(SOCK_STREAM);
  const auto r = harness::run({"cp", "mms://127.0.0.1:" + std::to_string(port) + "/a.wmv", dir_ + "/o.wmv"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("can not connect"), std::string::npos);
}

TEST_F(CpMms, CtrlCEndsAnyWaitWithinASecond) {
  for (const char *step : {"silence@open", "silence@header", "silence@mid"}) {
    SCOPED_TRACE(step);
    const std::string d = dir_ + "/" + step;
    ::mkdir(d.c_str(), 0755);
    mms_peer::server server(fixture().wmv, d, {step});
    ASSERT_NE(server.port(), 0);
    harness::options o;
    o.args = {"cp", server.url(), dir_ + "/o.wmv"};
    o.signal_after_ms = 1500;
    o.signal = SIGINT;
    o.timeout_ms = 2500;  // the break is seen within a second of the signal
    const auto r = harness::run(o);
    EXPECT_FALSE(r.timed_out);
    // Stopped while opening, the copy failed; stopped while playing, cp
    // keeps what it copied, as it does for any live source.
    if (std::string(step) != "silence@mid") {
      EXPECT_NE(r.status, 0);
    }
  }
}

// A live session on the default port, recorded in a private network
// namespace: tshark's MMS dissector reads every command the client sent as
// well formed.
TEST_F(CpMms, TsharkReadsALiveSessionOnTheDefaultPort) {
  REQUIRE_PEER("tshark -v");
  REQUIRE_PEER("command -v dumpcap");
  REQUIRE_PEER("command -v unshare");
  const std::string script = dir_ + "/run.sh";
  harness::write_file(script,
                      "set -e\nip link set lo up\nd=\"$1\"\n"
                      "/usr/bin/python3 '" + std::string(ZAVEZ_SOURCE_DIR) + "/tests/support/mms_server.py' '" +
                          fixture().wmv + "' \"$d/port\" \"$d/log\" port=1755 pings split &\ns=$!\n"
                          "dumpcap -q -i lo -f 'tcp port 1755' -w \"$d/c.pcap\" >/dev/null 2>&1 &\nc=$!\n"
                          "for i in $(seq 100); do [ -f \"$d/port\" ] && [ -s \"$d/c.pcap\" ] && break; sleep 0.1; done\n"
                          "'" + harness::zavez_path() + "' cp mms://127.0.0.1/a.wmv \"$d/o.wmv\" > \"$d/cp.log\" 2>&1 "
                          "&& echo copied > \"$d/status\"\n"
                          "sleep 0.5\nkill $c; wait $c || true\nkill $s\n");
  ASSERT_EQ(std::system(("timeout 60 unshare -rn sh '" + script + "' '" + dir_ + "'").c_str()), 0);
  EXPECT_EQ(harness::read_file(dir_ + "/status"), "copied\n") << harness::read_file(dir_ + "/cp.log");
  EXPECT_TRUE(harness::read_file(dir_ + "/o.wmv") == fixture().expected);
  const std::string base = "tshark -r '" + dir_ + "/c.pcap' -d tcp.port==1755,msmms";
  const std::string fields = peer_tools::shell(
      base + " -Y 'tcp.dstport==1755 && msmms' -T fields -E separator='|' -e msmms.command.to-server-id"
             " -e msmms.command.player-info -e msmms.command.server-file -e msmms.data.stream-structure-count"
             " 2>/dev/null");
  const std::string opening =
      "0x0001|NSPlayer/7.0.0.1956; {33715801-BAB3-9D85-24E9-03B90328270A}; Host: 192.168.0.1||\n"
      "0x0002|||\n"
      "0x0005||a.wmv|\n"
      "0x001b|||\n"  // the pong to the ping before the open-file reply
      "0x0015|||\n"
      "0x0033|||2\n"
      "0x0007|||\n";
  ASSERT_EQ(fields.substr(0, opening.size()), opening);
  // Then only the pongs of the pings during play.
  std::string pongs = fields.substr(opening.size());
  EXPECT_FALSE(pongs.empty());
  for (std::size_t at = 0; at < pongs.size(); at += 10) EXPECT_EQ(pongs.substr(at, 10), "0x001b|||\n");
  EXPECT_EQ(peer_tools::shell(base + " -Y '_ws.malformed && tcp.dstport==1755' 2>/dev/null"), "");
}

// ffmpeg's and VLC's MMS clients fetch the same bytes from the server as
// cp does: the server is not a mirror of our client.
TEST_F(CpMms, SameBytesAsIndependentClients) {
  REQUIRE_PEER(k_vlc);
  for (const char *flavour : {"", "split", "pings", "unpadded"}) {
    SCOPED_TRACE(flavour);
    std::vector<std::string> switches;
    if (*flavour != '\0') switches.push_back(flavour);
    const std::string d = dir_ + "/peer" + flavour;
    ::mkdir(d.c_str(), 0755);
    mms_peer::server server(fixture().wmv, d, switches);
    ASSERT_NE(server.port(), 0);
    const std::string url = "mmst://127.0.0.1:" + std::to_string(server.port()) + "/a.wmv";
    // VLC refuses root: it runs as nobody in a folder of its own.
    const std::string home = d + "/vlc";
    std::system(("chmod 755 '" + dir_ + "' '" + d + "'; mkdir -m 777 '" + home + "'; timeout 30 setpriv --reuid=65534 "
                 "--regid=65534 --clear-groups env HOME='" + home + "' cvlc -q --play-and-exit --demux dump "
                 "--demuxdump-file '" + home + "/o.wmv' '" + url + "' >/dev/null 2>&1")
                    .c_str());
    EXPECT_TRUE(harness::read_file(home + "/o.wmv") == fixture().expected) << "VLC";
    // ffmpeg's client does not stop at the end of stream, and ignores
    // SIGTERM while it waits on the socket: it is killed once it has
    // written the whole file (or after 30 s).
    std::system(("ffmpeg -nostdin -v quiet -y -raw_packet_size 1 -f data -i '" + url +
                 "' -map 0 -c copy -flush_packets 1 -f data '" + d + "/ff.wmv' & p=$!; for i in $(seq 300); do "
                 "[ \"$(stat -c %s '" + d + "/ff.wmv' 2>/dev/null || echo 0)\" -ge " +
                 std::to_string(fixture().expected.size()) + " ] && break; sleep 0.1; done; sleep 0.2; kill -9 $p; "
                 "wait $p")
                    .c_str());
    EXPECT_TRUE(harness::read_file(d + "/ff.wmv") == fixture().expected) << "ffmpeg";
    const auto r = copy(server);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(harness::read_file(dir_ + "/o.wmv") == fixture().expected) << "cp";
  }
}

}  // namespace
