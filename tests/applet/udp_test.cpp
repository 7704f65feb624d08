/*
 * Runs the udp applet's send and recv subcommands as child processes and checks their exit status,
 * their ANSI-stripped output and the bytes they capture. The helpers give the same pseudo-random
 * file content on every run, pick a free loopback port, and count how often a marker appears in
 * the output. The tests cover refused options, sends that deliver nothing, looping over empty or
 * missing sources, exact capture over loopback, the size limit on datagrams, and multicast inside
 * a private network namespace using ffmpeg and socat.
 */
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

// Colour escapes would break substring matches, so every output check goes through this.
std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

// A linear congruential generator seeded with 12345 keeps only the top byte of each state, since
// its low bits repeat quickly. The same size therefore always gives the same bytes.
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

// The search restarts one past each hit, so overlapping matches count: "aaa" contains "aa" twice.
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
      {{"udp", "recv", "--port", "70000"}, 1, "udp: [ERROR] invalid -port \"70000\" (a number from -1 to 65535)"},
      {{"udp", "recv", "--port", "5x"}, 1, "invalid -port \"5x\""},
      {{"udp", "recv", "-h"}, 1, "Usage: recv"},
      {{"udp", "send", "--help"}, 1, "Usage: send"},
      {{"udp", "send"}, 1, "Usage: send [-debug_level <level>]"},
      {{"udp", "send", "-packet_size", "65508", "x"}, 1, "invalid -packet_size \"65508\" (a number from 0 to 65507)"},
      {{"udp", "send", "-ps", "70000", "x"}, 1, "Usage: send"},
      {{"udp", "send", "-ttl", "300", "x"}, 1, "invalid -ttl \"300\""},
      {{"udp", "send", "-b", "1M", "x"}, 1, "invalid -b \"1M\""},
      {{"udp", "send", "-loop", "2x", "x"}, 1, "invalid -loop \"2x\""},
      {{"udp", "send", "-debug", "zz", "x"}, 1, "invalid -debug \"zz\""},
  };
  // A bare "udp", or "recv" with no arguments, prints help and exits 0, while -h and --help exit
  // 1. Messages may go to either stream, so out and err are searched together.
  for (const row &r : rows) {
    harness::result got = harness::run(r.args);
    EXPECT_EQ(got.status, r.status) << r.args.back();
    EXPECT_NE(plain(got.out + got.err).find(r.text), std::string::npos) << r.args.back() << "\n" << got.out << got.err;
    // A refused option never reaches the cast, so nothing is closed that was not opened.
    EXPECT_EQ(plain(got.out + got.err).find("ASSERT"), std::string::npos) << got.out << got.err;
  }
}

// A datagram that reaches no target is a failure, not "cast -1" and success:
// a bit rate (which the cast clock does not support) suppresses every send,
// and so does a target that refuses everything.
TEST(UdpApplet, SendThatSendsNothingFails) {
  const std::string dir = harness::temp_dir();
  const std::string source = dir + "/in.bin";
  harness::write_file(source, pattern(1316 * 20));
  const std::string target = "127.0.0.1:" + std::to_string(free_udp_port());
  struct row {
    std::vector<std::string> args;
    const char *why;
  } rows[] = {
      {{"udp", "send", "-b", "1000000", "-target", target, "-ps", "1316", source}, "bit rate"},
      {{"udp", "send", "-ps", "1316", source}, "no target"},
      {{"udp", "send", "-loop", "-target", target, "-b", "8", source}, "looping"},
  };
  // The 10 s timeout guards against a send that never stops. Each row must fail with "nothing
  // sent" after exactly one "cast -1/" line.
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    harness::options o;
    o.args = r.args;
    o.timeout_ms = 10000;
    const harness::result got = harness::run(o);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_NE(got.out.find("udp: [ERROR] nothing sent"), std::string::npos) << got.out;
    // It stops at the first datagram that went nowhere.
    EXPECT_EQ(count(got.out, "cast -1/"), 1U) << got.out;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Looping over sources that deliver nothing (empty or missing) waits between
// passes instead of spinning until Ctrl-C.
TEST(UdpApplet, EndlessLoopOverNothingDoesNotSpin) {
  const std::string dir = harness::temp_dir();
  harness::write_file(dir + "/empty", "");
  const std::string target = "127.0.0.1:" + std::to_string(free_udp_port());
  for (const std::string &source : {dir + "/empty", dir + "/missing"}) {
    harness::options o;
    o.args = {"udp", "send", source, "-loop", "-target", target};
    // SIGINT comes after 1.5 s. At most three passes in that window shows the loop waits between
    // passes.
    o.signal_after_ms = 1500;
    o.signal = SIGINT;
    o.timeout_ms = 10000;
    const harness::result got = harness::run(o);
    EXPECT_FALSE(got.timed_out);
    EXPECT_LE(count(got.out, "send : source="), 3U) << source;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// udp send paces a file to udp recv on loopback; the capture holds every full
// datagram and nothing of an older, longer capture.
TEST(UdpApplet, SendToRecvOnLoopbackCapturesExactly) {
  std::string dir = harness::temp_dir();
  std::string source = dir + "/in.bin";
  std::string capture = dir + "/cap.bin";
  std::string data = pattern(1316 * 40 + 100);
  harness::write_file(source, data);
  // The capture starts as 200000 bytes of 'x', so any stale tail left after recv writes would
  // break the final comparison.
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
  // This 0.8 s delay gives recv time to bind before the first datagram is sent.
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
  // 1316 * 40 = 52640 bytes arrive as full datagrams. The 100-byte tail is not expected in the -ts
  // capture.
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
  // Advancing at by one after each match moves past that "cast " so the next find gets the next
  // line.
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
  // 300000 / 65507 is about 4.6, so at least five datagrams are needed. Their sizes must add up to
  // the whole file.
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
  // The script runs in a new user and network namespace, with timeout 60 limiting the whole run.
  // Its output goes to sh.log so a failure can show it.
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
