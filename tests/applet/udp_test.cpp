#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_tools.h"

namespace {

std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (char &ch : data) {
    x = x * 1103515245U + 12345U;
    ch = static_cast<char>(x >> 24);
  }
  return data;
}

int free_udp_port() { return loopback::free_port(SOCK_DGRAM); }

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UdpApplet, UsageAndBadNumbers) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char *text;
  } rows[] = {
      {{"udp"}, 0, "zqudp"},
      {{"udp", "nothing"}, 0, "zqudp"},
      {{"udp", "recv"}, 0, "Usage: recv [<address>[:<port>]] [--port <port>]"},
      {{"udp", "recv", "--port", "70000"}, 1, "invalid port"},
      {{"udp", "send"}, 1, "Usage: send [-debug_level <level>]"},
      {{"udp", "send", "-packet_size", "65508", "x"}, 1, "invalid packet size"},
      {{"udp", "send", "-ttl", "300", "x"}, 1, "invalid ttl"},
  };
  for (const row &r : rows) {
    harness::result got = harness::run(r.args);
    EXPECT_EQ(got.status, r.status) << r.args.back();
    EXPECT_NE(plain(got.out + got.err).find(r.text), std::string::npos) << r.args.back() << "\n" << got.out << got.err;
  }
}

// udp send paces a file to udp recv on loopback; the capture holds every full
// datagram and nothing of an older, longer capture.
TEST(UdpApplet, SendToRecvOnLoopbackCapturesExactly) {
  std::string dir = harness::temp_dir();
  std::string source = dir + "/in.bin";
  std::string capture = dir + "/cap.bin";
  std::string data = pattern(1316 * 40 + 100);
  harness::write_file(source, data);
  harness::write_file(capture, std::string(200000, 'x'));
  int port = free_udp_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  harness::result received;
  std::thread receiver([&] {
    harness::options o;
    o.args = {"udp", "recv", address, "-f", capture, "-ts"};
    o.signal_after_ms = 3000;
    o.signal = SIGINT;
    o.timeout_ms = 15000;
    received = harness::run(o);
  });
  usleep(800 * 1000);
  harness::result sent = harness::run({"udp", "send", source, "-packet_size", "1316", "-target", address});
  receiver.join();
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(count(sent.out, "cast 1316/1316\n"), 40U) << sent.out;
  EXPECT_NE(plain(sent.out).find("add target \"" + address + "\""), std::string::npos);
  EXPECT_EQ(received.status, 0) << received.out << received.err;
  std::string out = plain(received.out);
  EXPECT_NE(out.find("recv : address=\"" + address + "\" (port=" + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("source from"), std::string::npos) << out;
  EXPECT_NE(out.find("Kbps"), std::string::npos) << out;
  EXPECT_EQ(harness::read_file(capture), data.substr(0, 1316 * 40));
}

TEST(UdpApplet, SendWithoutPacketSizeKeepsDatagramsWithinUdp) {
  std::string dir = harness::temp_dir();
  std::string source = dir + "/big.bin";
  harness::write_file(source, pattern(300000));
  int port = free_udp_port();
  harness::result sent = harness::run({"udp", "send", source, "-target", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // Every line "cast N/M" has M at most 65507 and N equal to M (nothing refused).
  std::size_t at = 0, lines = 0, bytes = 0;
  while ((at = sent.out.find("cast ", at)) != std::string::npos) {
    long a = 0;
    unsigned long b = 0;
    ASSERT_EQ(std::sscanf(sent.out.c_str() + at, "cast %ld/%lu", &a, &b), 2);
    EXPECT_LE(b, 65507UL);
    EXPECT_EQ(static_cast<unsigned long>(a), b);
    bytes += b;
    ++lines;
    ++at;
  }
  EXPECT_GT(lines, 4U);
  EXPECT_EQ(bytes, 300000U);
}

// Multicast from ffmpeg and from socat, received in a private network namespace.
TEST(UdpApplet, MulticastInPrivateNamespace) {
  REQUIRE_PEER("unshare -rn true");
  REQUIRE_PEER("command -v ffmpeg");
  REQUIRE_PEER("command -v socat");
  std::string dir = harness::temp_dir();
  std::string script = dir + "/run.sh";
  // ffmpeg's mpegts muxer is deterministic: the same command writing a file
  // gives the bytes it sends.
  harness::write_file(script, R"(set -e
Z="$1"; D="$2"
ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo src 127.0.0.1
ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v mpeg2video -f mpegts "$D/src.ts"
ffmpeg -loglevel error -i "$D/src.ts" -c copy -flush_packets 0 -f mpegts "$D/ref.ts"
"$Z" udp recv 239.1.1.1:5000 -f "$D/ff.ts" -ts > "$D/ff.log" 2>&1 & P=$!
sleep 0.5
ffmpeg -loglevel error -i "$D/src.ts" -c copy -flush_packets 0 -f mpegts "udp://239.1.1.1:5000?pkt_size=1316&localaddr=127.0.0.1"
sleep 0.5; kill -INT $P; wait $P
head -c 131600 /dev/urandom > "$D/raw.bin"
"$Z" udp recv 232.1.1.1:5030 -s 127.0.0.2 -f "$D/ssm.bin" > "$D/ssm.log" 2>&1 & P=$!
sleep 0.5
socat -u -b 1316 OPEN:"$D/raw.bin" UDP4-DATAGRAM:232.1.1.1:5030,bind=127.0.0.3,ip-multicast-if=127.0.0.1
socat -u -b 1316 OPEN:"$D/raw.bin" UDP4-DATAGRAM:232.1.1.1:5030,bind=127.0.0.2,ip-multicast-if=127.0.0.1
sleep 0.5; kill -INT $P; wait $P
)");
  std::string cmd = "timeout 60 unshare -rn sh '" + script + "' '" + harness::zavez_path() + "' '" + dir + "' > '" +
                    dir + "/sh.log' 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << harness::read_file(dir + "/sh.log") << harness::read_file(dir + "/ff.log");
  std::string ref = harness::read_file(dir + "/ref.ts");
  ASSERT_GT(ref.size(), 10000U);
  EXPECT_TRUE(harness::read_file(dir + "/ff.ts") == ref) << harness::read_file(dir + "/ff.log");
  EXPECT_NE(plain(harness::read_file(dir + "/ff.log")).find("source from"), std::string::npos);
  // Only the wanted source's datagrams, byte for byte.
  EXPECT_TRUE(harness::read_file(dir + "/ssm.bin") == harness::read_file(dir + "/raw.bin"))
      << harness::read_file(dir + "/ssm.log");
}

}  // namespace
