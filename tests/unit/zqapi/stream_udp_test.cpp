/*
 * Tests the stream engine's UDP input: unicast datagrams on loopback, running byte offsets,
 * address validation, bounded buffering when nobody reads, and IPv4 and IPv6 multicast joins. Two
 * helpers carry every test. One sends datagrams from a chosen local address. The other drains
 * packets from a stream until a count or a deadline is reached. The multicast tests re-run this
 * same binary inside private network namespaces set up by a parent test, and the inner fixtures
 * skip unless an environment variable marks them as inside. The IPv6 receiver then launches the
 * binary once more in a second namespace to act as the sender. Stream fields such as packet_size,
 * byte_limit or source are set between zqapi_open_stream and start.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/stream_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/netns.h"
#include "tests/support/peer_tools.h"

namespace {

using stream_test::captured;
using stream_test::pattern;

// Picks the loopback port for the unicast tests through the loopback support, asking for a
// datagram socket.
int free_udp_port() { return loopback::free_port(SOCK_DGRAM); }

// Sends each datagram from a socket bound to `from` (port 0).
void send_datagrams(const char *from, const char *to, int port, const std::vector<std::string> &datagrams) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << from;
  in_addr via{};
  inet_pton(AF_INET, "127.0.0.1", &via);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &remote.sin_addr);
  // Each sendto must report the whole length. ASSERT_EQ returns from this helper at the first
  // short send.
  for (const std::string &d : datagrams)
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&remote), sizeof remote),
              static_cast<ssize_t>(d.size()));
  close(fd);
}

// Gathers up to `count` datagrams as strings, waiting at most 50 ms per empty poll, until
// `deadline_ms` has passed. A short result is how tests show that nothing more arrived, as in
// take(s, 1, 200) expecting none.
std::vector<std::string> take(ts_zqapi_stream *s, std::size_t count, int deadline_ms = 2000) {
  std::vector<std::string> out;
  const std::int64_t end = corvex_monotonic_ms() + deadline_ms;
  while (out.size() < count && corvex_monotonic_ms() < end) {
    ts_zqapi_stream_packet *p = s->get_packet(s);
    if (p == nullptr) {
      zqapi_wait_stream(s, 50);
      continue;
    }
    // Copies the bytes before free_packet hands the packet back to the stream.
    out.emplace_back(reinterpret_cast<char *>(p->data), p->size);
    s->free_packet(s, p);
  }
  return out;
}

class StreamUdp : public captured {};

TEST_F(StreamUdp, UnicastDatagramsArriveWholeUpToTheLargest) {
  int port = free_udp_port();
  std::string url = "udp://127.0.0.1:" + std::to_string(port);
  ts_zqapi_stream *s = zqapi_open_stream(url.c_str());
  // packet_size is set before start, and it is smaller than the 65507-byte datagram sent below,
  // yet every datagram must come out whole.
  s->packet_size = 1316;  // a small read size must not cut datagrams
  ASSERT_EQ(s->start(s), 1);
  // Sizes are 1, 1316, 65507 (the largest UDP payload over IPv4) and an empty datagram, which must
  // arrive as a zero-size packet.
  std::vector<std::string> sent = {pattern(1), pattern(1316, 2), pattern(65507, 3), std::string()};
  send_datagrams("127.0.0.1", "127.0.0.1", port, sent);
  auto got = take(s, sent.size());
  EXPECT_EQ(got, sent);
  // The offset counts payload bytes: 1 + 1316 + 65507 = 66824, and the empty datagram adds
  // nothing.
  EXPECT_EQ(s->get_offset(s), 1U + 1316U + 65507U);
  // Closing an idle stream must take under 200 ms.
  const std::int64_t t0 = corvex_monotonic_ms();
  zqapi_close_stream(s);
  EXPECT_LT(corvex_monotonic_ms() - t0, 200);
}

// A burst larger than one receive batch, of mixed sizes with a largest
// datagram inside it: every datagram once, whole, in order, each packet at the
// offset where the one before it ended.
TEST_F(StreamUdp, BurstArrivesInOrderWithRunningOffsets) {
  int port = free_udp_port();
  ts_zqapi_stream *s = zqapi_open_stream(("udp://127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_EQ(s->start(s), 1);
  std::vector<std::string> sent;
  // Sizes cycle as 1 + (i * 37) % 1500: i = 0 gives 1, i = 1 gives 38, and i = 2 gives 75. Index
  // 100 is replaced by a 65507-byte datagram, and the second pattern argument makes each body
  // differ.
  for (int i = 0; i < 300; ++i) sent.push_back(pattern(i == 100 ? 65507 : 1 + (i * 37) % 1500, i));
  send_datagrams("127.0.0.1", "127.0.0.1", port, sent);
  std::vector<std::string> got;
  t_zqapi_uint64 expected_offset = 0;
  const std::int64_t end = corvex_monotonic_ms() + 3000;
  while (got.size() < sent.size() && corvex_monotonic_ms() < end) {
    ts_zqapi_stream_packet *p = s->get_packet(s);
    if (p == nullptr) {
      zqapi_wait_stream(s, 50);
      continue;
    }
    // Each offset is the sum of all earlier sizes: 0 for the first packet, 1 for the second, and
    // 39 for the third.
    EXPECT_EQ(p->offset, expected_offset) << got.size();
    expected_offset += p->size;
    got.emplace_back(reinterpret_cast<char *>(p->data), p->size);
    s->free_packet(s, p);
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
  EXPECT_EQ(s->get_offset(s), expected_offset);
  // At the default limits a 300-datagram burst must not trigger the overflow message.
  EXPECT_FALSE(asserted("overflow packet buffer"));
  zqapi_close_stream(s);
}

// Each URL must make start return 0 and log the listed message, and the stream must still close.
// The rows cover no port, a port of 65536, a port too large for any integer field, a tcp scheme
// with a bad port, and a host under the reserved .invalid domain.
TEST_F(StreamUdp, BadAddressesFailToStart) {
  struct row {
    const char *url;
    const char *message;
  } rows[] = {
      {"udp://127.0.0.1", "(s_stream->uri->host != __zqapi_null_string__) && (s_stream->uri->port > ((__t_zqapi_int__)0))"},
      {"udp://127.0.0.1:65536", "invalid port [port=65536]"},
      {"rtp://127.0.0.1:99999999999", "invalid port"},
      {"tcp://127.0.0.1:70000", "invalid port [port=70000]"},
      {"udp://no.such.host.invalid:5000", "invalid zone"},
  };
  for (const row &r : rows) {
    ts_zqapi_stream *s = zqapi_open_stream(r.url);
    EXPECT_EQ(s->start(s), 0) << r.url;
    EXPECT_TRUE(asserted(r.message)) << r.url;
    zqapi_close_stream(s);
  }
}

// A reader that never reads: the queue must stop growing at byte_limit and report the overflow.
TEST_F(StreamUdp, StalledConsumerKeepsMemoryBoundedAndReportsOverflow) {
  int port = free_udp_port();
  ts_zqapi_stream *s = zqapi_open_stream(("udp://127.0.0.1:" + std::to_string(port)).c_str());
  // byte_limit is ten 1316-byte packets, 13160 bytes, and is set before start.
  s->byte_limit = 10 * 1316;
  ASSERT_EQ(s->start(s), 1);
  send_datagrams("127.0.0.1", "127.0.0.1", port, std::vector<std::string>(300, pattern(1316)));
  // Polls every 20 ms for up to 2 s until the overflow message shows up.
  const std::int64_t end = corvex_monotonic_ms() + 2000;
  while (corvex_monotonic_ms() < end && !asserted("overflow packet buffer")) corvex_sleep_ms(20);
  EXPECT_TRUE(asserted("overflow packet buffer"));
  // Both the byte total and the packet count must stay at the limit: 10 packets of 1316 bytes.
  // Later datagrams are dropped, not queued.
  EXPECT_LE(s->get_total_packet_size(s), 10U * 1316U);
  EXPECT_EQ(s->get_packet_count(s), 10);
  zqapi_close_stream(s);
}

// ---- multicast, inside a private network namespace ---------------------------------

bool in_namespace() { return support::inside_namespace("ZQ_STREAM_NS"); }

// Runs the StreamUdpNs tests in a fresh network namespace in which loopback carries multicast,
// passing ZQ_STREAM_NS=1 so that their SetUp does not skip. The test passes only if that child run
// exits with status 0 and its log says PASSED.
TEST(StreamUdpMulticast, InPrivateNamespace) {
#ifdef ZAVEZ_TEST_EMULATED
  GTEST_SKIP() << "re-runs itself in a namespace: native builds only";
#endif
  if (in_namespace()) GTEST_SKIP() << "already inside";
  // Skips unless an unprivileged user and network namespace can be created on this host.
  REQUIRE_PEER("unshare -rn true");
  const support::rerun_result r =
      support::rerun_in_namespace(support::k_multicast_loopback, "ZQ_STREAM_NS=1", "StreamUdpNs.*");
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("PASSED"), std::string::npos) << r.log;
}

class StreamUdpNs : public captured {
 protected:
  // Skips before captured::SetUp runs, so outside the namespace nothing is set up.
  void SetUp() override {
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespace of StreamUdpMulticast";
    captured::SetUp();
  }
};

TEST_F(StreamUdpNs, AnySourceJoinGetsOnlyItsGroup) {
  for (const char *scheme : {"udp", "multicast", "rtp"}) {
    ts_zqapi_stream *s = zqapi_open_stream((std::string(scheme) + "://239.1.1.1:5000").c_str());
    ASSERT_EQ(s->start(s), 1);
    // A second socket joined to another group on the same port.
    ts_zqapi_stream *other = zqapi_open_stream("udp://239.1.1.2:5000");
    ASSERT_EQ(other->start(other), 1);
    send_datagrams("127.0.0.1", "239.1.1.2", 5000, {"other group"});
    send_datagrams("127.0.0.1", "239.1.1.1", 5000, {"a", pattern(1316), "c"});
    auto got = take(s, 3);
    ASSERT_EQ(got.size(), 3U) << scheme;
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[2], "c");
    // A further 200 ms without a packet shows that the datagram for the other group did not reach
    // `s`.
    EXPECT_EQ(take(s, 1, 200).size(), 0U);
    EXPECT_EQ(take(other, 1), std::vector<std::string>{"other group"});
    // Both streams close inside the loop, which frees port 5000 for the next scheme.
    zqapi_close_stream(other);
    zqapi_close_stream(s);
  }
}

TEST_F(StreamUdpNs, SourceSpecificJoinFiltersSenders) {
  ts_zqapi_stream *s = zqapi_open_stream("udp://232.1.1.1:5030");
  s->source[0] = "127.0.0.2";
  ASSERT_EQ(s->start(s), 1);
  send_datagrams("127.0.0.3", "232.1.1.1", 5030, {"foreign"});
  send_datagrams("127.0.0.2", "232.1.1.1", 5030, {"wanted"});
  EXPECT_EQ(take(s, 2, 500), std::vector<std::string>{"wanted"});
  zqapi_close_stream(s);
}

// ---- IPv6 multicast across a veth pair ----------------------------------------------
// IPv6 multicast does not work on lo, and with both ends of a veth pair in one
// namespace a join on every interface gets each datagram twice.  So the test
// re-runs itself in a private namespace holding one end (the receiver, the
// stream engine), and runs its sender half in a second namespace that holds
// the other end.

const char *ns6_role() { return std::getenv("ZQ_STREAM_NS6"); }

// The parent of the IPv6 multicast tests. It needs veth creation inside an unprivileged namespace
// and nsenter, and skips otherwise.
TEST(StreamUdpMulticast6, OverVethBetweenTwoNamespaces) {
#ifdef ZAVEZ_TEST_EMULATED
  GTEST_SKIP() << "re-runs itself in namespaces: native builds only";
#endif
  if (ns6_role() != nullptr) GTEST_SKIP() << "already inside";
  REQUIRE_PEER("unshare -rn sh -c 'ip link add va type veth peer name vb'");
  REQUIRE_PEER("command -v nsenter");
  // A second namespace, held by a sleeping process, takes the far end.
  const std::string setup =
      "ip link set lo up; ip link add va type veth peer name vb\n"
      "unshare -n sleep 60 & holder=$!; trap 'kill $holder' EXIT; n=0\n"
      "while [ \"$(readlink /proc/$holder/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do "
      "n=$((n+1)); [ $n -lt 100 ]; sleep 0.02; done\n"
      "ip link set vb netns $holder; ip link set va up; ip -6 addr add fd00:5a::1/64 dev va nodad\n"
      "nsenter -t $holder -n sh -c 'ip link set lo up; ip link set vb up; "
      "ip -6 addr add fd00:5a::2/64 dev vb nodad; ip -6 addr add fd00:5a::3/64 dev vb nodad'";
  // The setup script brings up lo, creates the veth pair, and starts a sleeping process in its own
  // network namespace. It polls every 20 ms until /proc shows that process in a different
  // namespace, then moves vb there. va gets fd00:5a::1 and vb gets ::2 and ::3, with nodad so the
  // addresses work at once. The holder's PID reaches the receiving run through
  // ZQ_STREAM_NS6_HOLDER, and the trap kills the holder when the script exits.
  const support::rerun_result r = support::rerun_in_namespace(
      setup, "ZQ_STREAM_NS6=receive ZQ_STREAM_NS6_HOLDER=$holder", "StreamUdpNs6.*", 60);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("PASSED  ] 2 tests"), std::string::npos) << r.log;  // both receivers ran
}

// Sends what ZQ_STREAM_NS6_SEND names, from the far namespace.
void send6(const char *from, const char *group, int port, const std::vector<std::string> &datagrams) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from, &local.sin6_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << from;
  // IPV6_MULTICAST_IF takes an interface index, not an address. Here it sends the group traffic
  // out through vb and across to va.
  unsigned index = if_nametoindex("vb");
  setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, group, &remote.sin6_addr);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    ASSERT_EQ(sendto(fd, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<sockaddr *>(&remote),
                     sizeof remote),
              static_cast<ssize_t>(datagrams[i].size()));
    // Sleeps 1 ms after every tenth datagram (i = 9, 19, ...), which paces the 300-datagram burst.
    if (i % 10 == 9) corvex_sleep_ms(1);
  }
  close(fd);
}

// Sender and receiver each build this same list of 300 datagrams of 1316 bytes, with seeds 200 to
// 499, so the receiver can compare without any data passing between the processes.
std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(pattern(1316, static_cast<unsigned>(200 + i)));
  return out;
}

class StreamUdpNs6 : public captured {
 protected:
  void SetUp() override {
    if (ns6_role() == nullptr) GTEST_SKIP() << "runs inside the namespaces of StreamUdpMulticast6";
    captured::SetUp();
  }
  // Runs this binary's sender half in the far namespace.
  static int far_send(const std::string &what) {
    // readlink does not add a terminating NUL. The zeroed buffer and the size - 1 limit keep the
    // path terminated.
    char path[4096] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) <= 0) return -1;
    // Runs this binary in the holder's network namespace with the send role and a filter that
    // selects only Sender. std::system returns its exit status, which the receivers require to be
    // 0.
    std::string cmd = std::string("nsenter -t ") + std::getenv("ZQ_STREAM_NS6_HOLDER") +
                      " -n env ZQ_STREAM_NS6=send ZQ_STREAM_NS6_SEND=" + what + " " + path +
                      " --gtest_filter=StreamUdpNs6.Sender --gtest_brief=1";
    return std::system(cmd.c_str());
  }
};

// Only the process started by far_send runs this. "numbered" sends 300 datagrams to ff15::5a:2
// port 5010. "sources" sends "foreign" from ::3, then "wanted" from ::2, to the source-specific
// group ff35::5a:3.
TEST_F(StreamUdpNs6, Sender) {
  if (std::string(ns6_role()) != "send") GTEST_SKIP() << "the far half";
  // Without ZQ_STREAM_NS6_SEND the choice is empty and nothing is sent.
  const std::string what = std::getenv("ZQ_STREAM_NS6_SEND") != nullptr ? std::getenv("ZQ_STREAM_NS6_SEND") : "";
  if (what == "numbered") send6("fd00:5a::2", "ff15::5a:2", 5010, numbered(300));
  if (what == "sources") {
    send6("fd00:5a::3", "ff35::5a:3", 5012, {"foreign"});
    send6("fd00:5a::2", "ff35::5a:3", 5012, {"wanted"});
  }
}

TEST_F(StreamUdpNs6, AnySourceJoinDeliversEachDatagramOnceInOrder) {
  if (std::string(ns6_role()) != "receive") GTEST_SKIP() << "the near half";
  ts_zqapi_stream *s = zqapi_open_stream("udp://[ff15::5a:2]:5010");
  // The stream joins before far_send starts, so datagrams sent before the join cannot be missed.
  ASSERT_EQ(s->start(s), 1);
  ASSERT_EQ(far_send("numbered"), 0);
  const std::vector<std::string> sent = numbered(300);
  auto got = take(s, sent.size(), 5000);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  // Any packet within a further 300 ms means a datagram was delivered twice.
  EXPECT_EQ(take(s, 1, 300).size(), 0U) << "a datagram came twice";
  zqapi_close_stream(s);
}

TEST_F(StreamUdpNs6, SourceSpecificJoinFiltersSenders) {
  if (std::string(ns6_role()) != "receive") GTEST_SKIP() << "the near half";
  ts_zqapi_stream *s = zqapi_open_stream("udp://[ff35::5a:3]:5012");
  // source[0] restricts the join to fd00:5a::2, so the datagram from ::3 must not arrive.
  s->source[0] = "fd00:5a::2";
  ASSERT_EQ(s->start(s), 1);
  ASSERT_EQ(far_send("sources"), 0);
  EXPECT_EQ(take(s, 2, 1000), std::vector<std::string>{"wanted"});
  zqapi_close_stream(s);
}

}  // namespace
