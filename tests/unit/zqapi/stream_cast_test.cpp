#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "source.zqapi/stream_cast.h"
#include "tests/support/stream_test_util.h"
#include "tests/support/loopback.h"

namespace {

using stream_test::captured;

// A clock in microseconds that only moves when the code under test sleeps.
struct fake_clock {
  t_zqapi_int64 now = 50000000;
  std::vector<t_zqapi_int64> sleeps;  // deadlines asked for
  std::vector<t_zqapi_int64> sends;   // clock value at each send
  static t_zqapi_int64 read(void *c) { return static_cast<fake_clock *>(c)->now; }
  static t_zqapi_int sleep_until(void *c, t_zqapi_int64 deadline) {
    auto *clock = static_cast<fake_clock *>(c);
    clock->sleeps.push_back(deadline);
    if (deadline > clock->now) clock->now = deadline;
    return 1;
  }
  static t_zqapi_int send(void *c, const void *, t_zqapi_size size) {
    static_cast<fake_clock *>(c)->sends.push_back(static_cast<fake_clock *>(c)->now);
    return static_cast<t_zqapi_int>(size);
  }
};

ts_zqapi_cast *fake_cast(fake_clock &clock) {
  ts_zqapi_cast *cast = zqapi_open_cast();
  cast->now = fake_clock::read;
  cast->sleep_until = fake_clock::sleep_until;
  cast->clock_context = &clock;
  cast->send = fake_clock::send;
  cast->send_context = &clock;
  return cast;
}

class CastClock : public captured {};

TEST_F(CastClock, PacesByDataTimeStampsToAbsoluteDeadlines) {
  fake_clock clock;
  ts_zqapi_cast *cast = fake_cast(clock);
  for (t_zqapi_uint64 t : {0ULL, 1000ULL, 2000ULL, 2500ULL}) EXPECT_EQ(zqapi_push_cast(cast, t, "x", 1), 1);
  EXPECT_EQ(clock.sends, (std::vector<t_zqapi_int64>{50000000, 51000000, 52000000, 52500000}));
  EXPECT_EQ(clock.sleeps, (std::vector<t_zqapi_int64>{51000000, 52000000, 52500000}));
  // Late data goes at once; the anchor does not move.
  clock.now += 700000;
  EXPECT_EQ(zqapi_push_cast(cast, 2600, "x", 1), 1);
  EXPECT_EQ(clock.sleeps.size(), 3U);
  zqapi_close_cast(cast);
}

TEST_F(CastClock, JumpInDataResyncsAndReanchors) {
  fake_clock clock;
  ts_zqapi_cast *cast = fake_cast(clock);
  zqapi_push_cast(cast, 0, "x", 1);
  zqapi_push_cast(cast, 1000, "x", 1);
  EXPECT_EQ(zqapi_push_cast(cast, 6000, "x", 1), 1);  // 5 s ahead: no 5 s sleep
  EXPECT_TRUE(asserted("resync clock "));
  EXPECT_EQ(clock.sends.back(), 51000000 + 100000);  // only the resync pause
  EXPECT_EQ(zqapi_push_cast(cast, 7000, "x", 1), 1);
  EXPECT_EQ(clock.sends.back(), 51100000 + 1000000);
  zqapi_close_cast(cast);
}

// 20 Mbit/s of 1316-byte datagrams: one every 526.4 us.  Due times must keep
// that spacing; whole milliseconds would release them in bursts.
TEST_F(CastClock, DueTimesKeepSubMillisecondSpacing) {
  fake_clock clock;
  ts_zqapi_cast *cast = fake_cast(clock);
  cast->settings.time_stamp_rate = 27000000;  // 27 MHz, as a PCR
  const t_zqapi_uint64 step = 27000000ULL * 1316 * 8 / 20000000;  // 14212 ticks
  for (t_zqapi_uint64 i = 0; i < 2000; ++i) zqapi_push_cast(cast, i * step, "x", 1);
  ASSERT_EQ(clock.sends.size(), 2000U);
  for (std::size_t i = 1; i < clock.sends.size(); ++i) {
    const t_zqapi_int64 expected = 50000000 + static_cast<t_zqapi_int64>(i * step * 1000000 / 27000000);
    ASSERT_EQ(clock.sends[i], expected) << i;
    const t_zqapi_int64 spacing = clock.sends[i] - clock.sends[i - 1];
    ASSERT_TRUE(spacing == 526 || spacing == 527) << i << ": " << spacing;
  }
  zqapi_close_cast(cast);
}

TEST_F(CastClock, RatesWaitFlagAndBitRate) {
  fake_clock clock;
  ts_zqapi_cast *cast = fake_cast(clock);
  cast->settings.time_stamp_rate = 90000;
  zqapi_push_cast(cast, 0, "x", 1);
  zqapi_push_cast(cast, 90000 * 3 / 2, "x", 1);  // 1.5 s in 90 kHz units
  EXPECT_EQ(clock.sends.back(), 51500000);
  cast->settings.wait = 0;
  EXPECT_EQ(zqapi_push_cast(cast, 90000 * 2, "x", 1), 0);  // early: not sent
  EXPECT_EQ(clock.sends.size(), 2U);
  cast->settings.bit_rate = 1000000;
  EXPECT_EQ(zqapi_push_cast(cast, 0, "x", 1), -1);
  cast->settings.bit_rate = 0;
  cast->debug_level = 1;
  EXPECT_EQ(zqapi_resync_cast(cast), 1);
  EXPECT_NE(console().find("cast: [MESSAGE] resync time stamp now\n"), std::string::npos);
  zqapi_close_cast(cast);
}

TEST_F(CastClock, RealClockSleepsInsteadOfSpinning) {
  ts_zqapi_cast *cast = zqapi_open_cast();
  clock_t cpu0 = clock();
  const std::int64_t t0 = corvex_monotonic_ms();
  for (t_zqapi_uint64 t = 0; t <= 300; t += 10) zqapi_push_cast(cast, t, "x", 1);
  const std::int64_t elapsed = corvex_monotonic_ms() - t0;
  EXPECT_GE(elapsed, 295);
  EXPECT_LT(elapsed, 400);
  EXPECT_LT(static_cast<double>(clock() - cpu0) / CLOCKS_PER_SEC, 0.1);
  zqapi_close_cast(cast);
}

// The requested time slice of the calling thread in ns (0 = the default), or
// -1 where the kernel cannot tell.
static long long slice_ns() {
#ifdef SYS_sched_getattr
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attributes{};
  if (syscall(SYS_sched_getattr, 0, &attributes, static_cast<unsigned>(sizeof attributes), 0U) != 0) return -1;
  return static_cast<long long>(attributes.runtime);
#else
  return -1;
#endif
}

// The pacing thread asks for real-time priority when it first waits for a
// due time, and close gives the thread back its scheduling and timer slack
// (a caster's thread goes on with other work).  Without the right to it the
// thread asks for the shortest time slice instead, so that its wake-up
// preempts ordinary work, and close gives its slice back; failing both the
// cast goes on at normal priority.  An injected clock leaves scheduling alone.
TEST_F(CastClock, PacingThreadIsRaisedWhileItWaitsAndRestoredOnClose) {
  const int policy_before = sched_getscheduler(0);
  const int slack_before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const long long slice_before = slice_ns();
  ts_zqapi_cast *cast = zqapi_open_cast();
  EXPECT_EQ(zqapi_push_cast(cast, 0, "x", 1), 1);
  EXPECT_EQ(cast->realtime, 0);  // due at once: nothing asked
  EXPECT_EQ(zqapi_push_cast(cast, 3, "x", 1), 1);
  ASSERT_TRUE(cast->realtime == 1 || cast->realtime == 2 || cast->realtime == -1) << cast->realtime;
  if (cast->realtime == 1) {
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_LE(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);  // newer kernels: none at all for real time
  } else {
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
    EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, policy_before);
    if (cast->realtime == 2) {
      EXPECT_EQ(slice_ns(), 100000);
    }
  }
  zqapi_close_cast(cast);
  EXPECT_EQ(sched_getscheduler(0), policy_before);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack_before);
  EXPECT_EQ(slice_ns(), slice_before);

  // Not wanted (priority 0): the slack is still tightened, the policy kept.
  cast = zqapi_open_cast();
  cast->settings.realtime_priority = 0;
  zqapi_push_cast(cast, 0, "x", 1);
  zqapi_push_cast(cast, 2, "x", 1);
  EXPECT_EQ(cast->realtime, -2);
  EXPECT_EQ(sched_getscheduler(0), policy_before);
  zqapi_close_cast(cast);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slack_before);

  fake_clock clock;
  cast = fake_cast(clock);
  zqapi_push_cast(cast, 0, "x", 1);
  zqapi_push_cast(cast, 1000, "x", 1);
  EXPECT_EQ(clock.sleeps.size(), 1U);
  EXPECT_EQ(cast->realtime, 0);
  EXPECT_EQ(sched_getscheduler(0), policy_before);
  zqapi_close_cast(cast);
}

int udp_receiver(int *port) {
  int fd = loopback::bound_socket(SOCK_DGRAM, port);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class StreamCast : public captured {};

TEST_F(StreamCast, SendsEachDatagramToEveryTarget) {
  int p1 = 0, p2 = 0;
  int r1 = udp_receiver(&p1), r2 = udp_receiver(&p2);
  ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
  ASSERT_NE(cast, nullptr);
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(p1)).c_str(), 0, 4), 1);
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, "127.0.0.1", -5, "127.0.0.1", p2, -1), 1);
  EXPECT_EQ(cast->node_count, 2);
  EXPECT_EQ(zqapi_push_stream_cast(cast, "hello", 5, 0), 10);
  char buf[16];
  EXPECT_EQ(recv(r1, buf, sizeof buf, 0), 5);
  EXPECT_EQ(recv(r2, buf, sizeof buf, 0), 5);
  cast->enabled = 0;
  EXPECT_EQ(zqapi_push_stream_cast(cast, "hello", 5, 0), 0);
  EXPECT_EQ(zqapi_reset_stream_cast(cast), 1);
  EXPECT_EQ(cast->node_count, 0);
  zqapi_close_stream_cast(cast);
  close(r1);
  close(r2);
}

TEST_F(StreamCast, BadTargetsAreRefused) {
  ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
  struct row {
    const char *target;
    const char *message;
  } rows[] = {{"127.0.0.1", "invalid remote port"},
              {"127.0.0.1:70000", "invalid remote address or port"},
              {"no.such.host.invalid:5000", "invalid remote address or port"},
              {"[::1", "invalid remote address or port"},
              {"127.0.0.1:x", "invalid remote address or port"}};
  for (const row &r : rows) {
    EXPECT_EQ(zqapi_add_stream_cast_node(cast, nullptr, 0, r.target, 0, -1), -1) << r.target;
    EXPECT_TRUE(asserted(r.message)) << r.target;
  }
  EXPECT_EQ(zqapi_add_stream_cast_node(cast, "::1", 0, "127.0.0.1:5000", 0, -1), -1);
  EXPECT_TRUE(asserted("invalid bind address or port"));
  EXPECT_EQ(cast->node_count, 0);
  EXPECT_EQ(zqapi_push_stream_cast(nullptr, "x", 1, 0), -1);
  EXPECT_TRUE(asserted("s_stream_cast != ((struct ts_zqapi_stream_cast *)0)"));
  zqapi_close_stream_cast(cast);
}

// "-bind host:port": the port is split off the bind address (the resolver
// would take the whole text for a host name), and every target shares it.
TEST_F(StreamCast, BindAddressCarriesAPortThatTargetsShare) {
  int p1 = 0, p2 = 0;
  int r1 = udp_receiver(&p1), r2 = udp_receiver(&p2);
  const int local = loopback::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(local);
  ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
  ASSERT_NE(cast, nullptr);
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, bind.c_str(), -1, ("127.0.0.1:" + std::to_string(p1)).c_str(), 0, -1), 1);
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, bind.c_str(), -1, ("127.0.0.1:" + std::to_string(p2)).c_str(), 0, -1), 1);
  EXPECT_EQ(zqapi_push_stream_cast(cast, "hello", 5, 0), 10);
  for (int fd : {r1, r2}) {
    char buf[16];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    EXPECT_EQ(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &length), 5);
    EXPECT_EQ(ntohs(from.sin_port), local);
  }
  struct row {
    const char *bind;
    t_zqapi_int result;
  } rows[] = {{"127.0.0.1:70000", -1}, {"127.0.0.1:x", -1}, {"[::1]:5000", -1}, {"127.0.0.1", 1}, {"", 1}};
  for (const row &r : rows)
    EXPECT_EQ(zqapi_add_stream_cast_node(cast, r.bind, 0, ("127.0.0.1:" + std::to_string(p1)).c_str(), 0, -1),
              r.result)
        << r.bind;
  EXPECT_TRUE(asserted("invalid bind address or port"));
  zqapi_close_stream_cast(cast);
  close(r1);
  close(r2);

  std::string host;
  t_zqapi_int64 port = 0;
  EXPECT_EQ(zqapi_split_cast_address("[::1]:5004", host, port), 1);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 5004);
  EXPECT_EQ(zqapi_split_cast_address("239.1.1.1", host, port), 1);
  EXPECT_EQ(port, -1);
  EXPECT_EQ(zqapi_split_cast_address("udp://239.1.1.1:1234", host, port), 1);
  EXPECT_EQ(host, "239.1.1.1");
  EXPECT_EQ(port, 1234);
  for (const char *bad : {"h:65536", "h:", ":5", "[::1]x", "h:1x"}) EXPECT_EQ(zqapi_split_cast_address(bad, host, port), 0) << bad;
}

// A destination whose sends fail is reported once; the others still get
// every datagram and the sum counts them.
TEST_F(StreamCast, FailingDestinationIsReportedOnceAndOthersGoOn) {
  int p1 = 0, p2 = 0;
  int r1 = udp_receiver(&p1), r2 = udp_receiver(&p2);
  ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(p1)).c_str(), 0, -1), 1);
  ASSERT_EQ(zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(p2)).c_str(), 0, -1), 1);
  // The head node is the second target: make its socket something that
  // cannot send.
  const int broken = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(broken, 0);
  ASSERT_GE(dup2(broken, cast->node_head->socket), 0);
  close(broken);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(zqapi_push_stream_cast(cast, "hello", 5, 0), 5);
  char buf[16];
  for (int k = 0; k < 3; ++k) EXPECT_EQ(recv(r1, buf, sizeof buf, 0), 5);
  int reports = 0;
  {
    std::lock_guard<std::mutex> guard(stream_test::g_lock);
    for (const std::string &a : stream_test::g_asserts)
      if (a.find("can not send to \"127.0.0.1:" + std::to_string(p2) + "\"") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1);
  // With every destination failing nothing is sent: -1.
  const int broken2 = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dup2(broken2, cast->node_head->next->socket), 0);
  close(broken2);
  EXPECT_EQ(zqapi_push_stream_cast(cast, "hello", 5, 0), -1);
  zqapi_close_stream_cast(cast);
  close(r1);
  close(r2);
}

}  // namespace
