#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_tools.h"

namespace {

using support::sample;

std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

double monotonic_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A UDP receiver on 127.0.0.1 that keeps every datagram with its arrival
// time until stopped.
class udp_sink {
 public:
  udp_sink() {
    fd_ = loopback::bound_socket(SOCK_DGRAM, &port_);
    int room = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    thread_ = std::thread([this] { run(); });
  }
  ~udp_sink() { stop(); }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until nothing arrived for quiet_ms, then stops.
  void stop(int quiet_ms = 300) {
    if (!thread_.joinable()) return;
    while (monotonic_s() - last_ < quiet_ms / 1000.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done_ = true;
    thread_.join();
    close(fd_);
  }
  std::string bytes() const {
    std::string out;
    for (const auto &d : datagrams_) out += d;
    return out;
  }
  std::vector<std::string> datagrams_;
  std::vector<double> arrivals_;
  std::vector<int> source_ports_;

 private:
  void run() {
    std::vector<char> buffer(70000);
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
      if (n < 0) continue;
      last_ = monotonic_s();
      datagrams_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      arrivals_.push_back(last_);
      source_ports_.push_back(ntohs(from.sin_port));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<double> last_{monotonic_s()};
  std::thread thread_;
};

// The packets of a 192-byte-slot file without their 4-byte prefixes.
std::string without_prefixes(const std::string &slots) {
  std::string out;
  for (std::size_t at = 0; at + 192 <= slots.size(); at += 192) out += slots.substr(at + 4, 188);
  return out;
}

TEST(TscastApplet, UsageAndBadNumbersEndBeforeAnythingIsSent) {
  udp_sink sink;
  const std::string file = sample("ts_m2v.ts");
  const std::string to = sink.address();
  struct row {
    std::vector<std::string> args;
    const char *text;
  } rows[] = {
      {{"tscast"}, "Usage: "},
      {{"tscast", "-h"}, "[-target <address>[:<port>] [...]] [-loop [<count>]] [-bind <bind address>[:<port>]]"},
      {{"tscast", file}, "tscast: [ERROR] no -target given"},
      {{"tscast", file, "-packet_size", "100", "-target", to}, "invalid -packet_size \"100\" (0, or a number from 188 to 65507)"},
      {{"tscast", file, "-packet_size", "65508", "-target", to}, "invalid -packet_size \"65508\""},
      {{"tscast", file, "-packet_size", "1k", "-target", to}, "invalid -packet_size \"1k\""},
      {{"tscast", file, "-ttl", "256", "-target", to}, "invalid -ttl \"256\" (a number from -1 to 255)"},
      {{"tscast", file, "-loop", "2x", "-target", to}, "invalid -loop \"2x\""},
      {{"tscast", file, "-debug", "zz", "-target", to}, "invalid -debug \"zz\""},
      {{"tscast", file, "-target", "127.0.0.1:70000"}, "invalid -target \"127.0.0.1:70000\""},
      {{"tscast", file, "-target", "127.0.0.1:0"}, "invalid -target \"127.0.0.1:0\""},
      {{"tscast", file, "-bind", "127.0.0.1:65536", "-target", to}, "invalid -bind \"127.0.0.1:65536\""},
      {{"tscast", file, "-target", to, "no.such.host.invalid:5000"}, "can not cast to \"no.such.host.invalid:5000\""},
  };
  for (const row &r : rows) {
    const harness::result got = harness::run(r.args);
    EXPECT_EQ(got.status, 1) << r.args.back();
    const std::string out = plain(got.out + got.err);
    EXPECT_NE(out.find(r.text), std::string::npos) << out;
    EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
    EXPECT_EQ(out.find("cast \""), std::string::npos) << out;
  }
  sink.stop(100);
  EXPECT_TRUE(sink.datagrams_.empty());
}

// What arrives equals the file, whatever the form of the cast.
TEST(TscastApplet, CastToLoopbackEqualsTheFile) {
  REQUIRE_PEER("command -v ffmpeg");
  support::scratch_dir dir;
  const std::string m2v = sample("ts_m2v.ts");
  const std::string original = harness::read_file(m2v);
  const std::string m2ts = dir / "m2ts.ts";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -i '" + m2v + "' -c copy -mpegts_m2ts_mode 1 -f mpegts '" + m2ts +
                         "'").c_str()),
            0);
  const std::string slots = harness::read_file(m2ts);
  ASSERT_EQ(slots.size() % 192, 0U);
  const int local = loopback::free_port();
  struct row {
    const char *why;
    std::vector<std::string> args;  // after the target(s)
    std::string expected;
    std::size_t max_datagram = 0x3FE4;
    bool bind = false;
  } rows[] = {
      {"unicast", {m2v}, original},
      {"parts of 1316 bytes", {m2v, "-packet_size", "1316"}, original, 1316},
      {"parts cut to whole packets", {m2v, "-packet_size", "1400"}, original, 1316},
      {"-loop 2 and two names", {m2v, m2v, "-loop", "2"}, original + original + original + original},
      {"192-byte slots", {m2ts}, without_prefixes(slots)},
      {"bind address with port", {m2v, "-bind", "127.0.0.1:" + std::to_string(local)}, original, 0x3FE4, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    udp_sink one, two;
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "tscast");
    args.insert(args.end(), {"-debug", "1", "-target", one.address(), two.address()});
    harness::options o;
    o.args = args;
    o.timeout_ms = 60000;
    const double started = monotonic_s();
    const harness::result got = harness::run(o);
    const double took = monotonic_s() - started;
    one.stop();
    two.stop();
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_NE(plain(got.out).find("cast \"" + r.args[0] + "\" to \"" + one.address() + "\" \"" + two.address() + "\"\n"),
              std::string::npos)
        << got.out;
    for (const udp_sink *sink : {&one, &two}) {
      EXPECT_TRUE(sink->bytes() == r.expected) << sink->bytes().size() << " of " << r.expected.size();
      for (const std::string &d : sink->datagrams_) {
        ASSERT_LE(d.size(), r.max_datagram);
        ASSERT_EQ(d.size() % 188, 0U);
      }
      if (r.bind) {
        for (int port : sink->source_ports_) EXPECT_EQ(port, local);
      }
    }
    // Paced by the stream's clock: a 2-second recording takes about 2
    // seconds a pass, not a burst and not a stall.
    const double passes = static_cast<double>(r.expected.size()) / static_cast<double>(original.size());
    EXPECT_GT(took, 1.7 * passes) << took;
    EXPECT_LT(took, 2.6 * passes + 1.5) << took;
  }
}

// Oracle: what arrived plays as a transport stream without a continuity
// error, and a pass is as long as the recording.
TEST(TscastApplet, ArrivalsArePacedByThePcr) {
  REQUIRE_PEER("command -v tshark");
  support::scratch_dir dir;
  udp_sink sink;
  const std::string two = sample("ts_two.ts");
  const harness::result got = harness::run({"tscast", two, "-target", sink.address(), "-debug", "0"});
  sink.stop();
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  ASSERT_TRUE(sink.bytes() == harness::read_file(two));
  harness::write_file(dir / "got.ts", sink.bytes());
  EXPECT_EQ(peer_tools::shell("tshark -r '" + (dir / "got.ts") + "' -Y mp2t.cc.drop 2>/dev/null | wc -l"), "0\n");
  ASSERT_GE(sink.arrivals_.size(), 10U);
  const double span = sink.arrivals_.back() - sink.arrivals_.front();
  EXPECT_GT(span, 1.3) << span;  // 1.6 s of stream minus its first and last bursts
  EXPECT_LT(span, 1.9) << span;
}

// Two recordings end to end: the second's clock starts again.  The cast
// goes on at the stream's pace across the join, without the cast clock's
// resync and without rushing the second recording out.
TEST(TscastApplet, RecordingsEndToEndKeepTheirPace) {
  support::scratch_dir dir;
  const std::string joined = harness::read_file(sample("ts_m2v.ts")) + harness::read_file(sample("ts_two.ts"));
  harness::write_file(dir / "joined.ts", joined);
  udp_sink sink;
  const harness::result got = harness::run({"tscast", dir / "joined.ts", "-target", sink.address(), "-debug", "0"});
  sink.stop();
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ((got.out + got.err).find("resync clock"), std::string::npos) << got.out << got.err;
  EXPECT_TRUE(sink.bytes() == joined);
  ASSERT_GE(sink.arrivals_.size(), 10U);
  // 2.0 s and 1.6 s of stream, less the first and last bursts.
  const double span = sink.arrivals_.back() - sink.arrivals_.front();
  EXPECT_GT(span, 3.2) << span;
  EXPECT_LT(span, 3.9) << span;
}

// A stream without any PCR: under 4 MiB it all goes at the end; past 4 MiB
// nothing is sent, "overflow pcr_buffer" is reported and the run fails.
TEST(TscastApplet, StreamWithoutPcr) {
  support::scratch_dir dir;
  // The sample with every PCR_flag cleared.
  std::string cleared = harness::read_file(sample("ts_m2v.ts"));
  for (std::size_t at = 0; at + 188 <= cleared.size(); at += 188) {
    if ((cleared[at + 3] & 0x20) != 0 && cleared[at + 4] != 0) cleared[at + 5] = static_cast<char>(cleared[at + 5] & ~0x10);
  }
  std::string big;
  for (int k = 0; big.size() < 4500000; ++k) {
    std::string p(188, static_cast<char>(k));
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = static_cast<char>(0x10 | (k & 0xF));
    big += p;
  }
  harness::write_file(dir / "cleared.ts", cleared);
  harness::write_file(dir / "big.ts", big);
  {
    udp_sink sink;
    const harness::result got = harness::run({"tscast", dir / "cleared.ts", "-target", sink.address()});
    sink.stop();
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_TRUE(sink.bytes() == cleared);
  }
  udp_sink sink;
  harness::options o;
  o.args = {"tscast", dir / "big.ts", "-loop", "-target", sink.address()};
  o.timeout_ms = 30000;
  const harness::result got = harness::run(o);
  sink.stop(100);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_NE((got.out + got.err).find("overflow pcr_buffer"), std::string::npos) << got.out << got.err;
  EXPECT_TRUE(sink.datagrams_.empty());
}

// A name that cannot be opened fails the run and ends the passes, even with
// an endless -loop; the other names of the pass are still cast.
TEST(TscastApplet, FailingStreamEndsThePasses) {
  support::scratch_dir dir;
  udp_sink sink;
  harness::options o;
  o.args = {"tscast", dir / "missing.ts", sample("ts_m2v.ts"), "-loop", "-target", sink.address(), "-debug", "0"};
  o.timeout_ms = 30000;
  const harness::result got = harness::run(o);
  sink.stop();
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 1);
  EXPECT_NE((got.out + got.err).find("can not start stream"), std::string::npos) << got.out << got.err;
  EXPECT_TRUE(sink.bytes() == harness::read_file(sample("ts_m2v.ts")));
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Nothing to cast must cost no processor: an endless loop over an empty
// file pauses between passes, and a live source that stays silent is
// waited on, both ended by Ctrl-C with status 0.
TEST(TscastApplet, NothingToCastDoesNotSpin) {
  support::scratch_dir dir;
  harness::write_file(dir / "empty.ts", "");
  udp_sink sink;
  const std::string silent = "udp://127.0.0.1:" + std::to_string(loopback::free_port());
  struct row {
    std::vector<std::string> args;
    std::size_t max_passes;
  } rows[] = {
      {{"tscast", dir / "empty.ts", "-loop", "-target", sink.address()}, 3},
      {{"tscast", silent, "-target", sink.address()}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[1]);
    harness::options o;
    o.args = r.args;
    o.signal_after_ms = 2000;
    o.signal = SIGINT;
    o.timeout_ms = 15000;
    const double cpu = harness::children_cpu_seconds();
    const harness::result got = harness::run(o);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_LE(count(plain(got.out), "cast \""), r.max_passes) << got.out;
    // ASan start-up included; a spinning loop would take the whole 2 s.
    EXPECT_LT(harness::children_cpu_seconds() - cpu, 0.6);
  }
  sink.stop(100);
}

// Multicast on a private loopback, received by socat.
TEST(TscastApplet, MulticastInPrivateNamespace) {
  REQUIRE_PEER("unshare -rn true");
  REQUIRE_PEER("command -v socat");
  support::scratch_dir dir;
  const std::string script = dir / "run.sh";
  harness::write_file(script, R"(set -e
Z="$1"; D="$2"; F="$3"
ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo src 127.0.0.1
timeout 20 socat -u -b 65536 UDP4-RECV:5000,ip-add-membership=239.1.1.1:127.0.0.1,rcvbuf=4194304 CREATE:"$D/got.ts" & P=$!
sleep 0.5
"$Z" tscast "$F" -target 239.1.1.1:5000 -ttl 1 -bind 127.0.0.1 > "$D/cast.log" 2>&1
sleep 0.5; kill $P; wait $P || true
)");
  const std::string file = sample("ts_m2v.ts");
  const std::string command = "timeout 60 unshare -rn sh '" + script + "' '" + harness::zavez_path() + "' '" +
                              dir.path + "' '" + file + "' > '" + (dir / "sh.log") + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << harness::read_file(dir / "sh.log") << harness::read_file(dir / "cast.log");
  EXPECT_TRUE(harness::read_file(dir / "got.ts") == harness::read_file(file)) << harness::read_file(dir / "cast.log");
}

}  // namespace
