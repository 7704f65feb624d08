/*
 * Tests the ravo client and server, which exchange 16-byte packets of four big-endian 32-bit
 * words: magic, id, seconds and microseconds. The client checks each packet and locks onto one
 * sender. It compares the packet's time with its own wall clock and, past a threshold, sets the
 * clock. Further tests cover packet building, target parsing and a server-to-client run over
 * loopback. RavoClient swaps the settimeofday seam for a recorder, makes clock_settime return -1,
 * and routes failed checks into g_asserts through the gateway hook; TearDown puts both back.
 */
#include "source.zqapi/ravo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "oru/oru.h"
#include "oru/seam.h"
#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source/break.h"
#include "tests/support/loopback.h"

namespace {

// record_settimeofday can run while the loopback test polls g_saved, so both sides take this lock.
std::mutex g_saved_lock;
std::vector<timeval> g_saved;
// What the recorder returns: 0 lets a save succeed, -1 makes it fail.
std::atomic<int> g_settime_result{0};

int record_settimeofday(const timeval *tv, const struct timezone *) {
  std::lock_guard<std::mutex> hold(g_saved_lock);
  g_saved.push_back(*tv);
  return g_settime_result.load();
}
int refuse_clock_settime(clockid_t, const timespec *) { return -1; }

std::vector<std::string> g_asserts;
t_zqapi_int capture(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer != nullptr) return 0;  // the hook also sees checks that pass
  g_asserts.emplace_back(expression);
  return 0;
}

t_zqapi_int64 g_client_wall_us = 0;
// Read by the client in place of the real clock, so the offsets built in the tests are exact.
t_zqapi_int64 fixed_wall(ts_zqapi_ravo *) { return g_client_wall_us; }

struct RavoClient : ::testing::Test {
  t_zqapi_assert_handler saved_handler = nullptr;
  void SetUp() override {
    g_oru_seams.settimeofday = record_settimeofday;
    g_oru_seams.clock_settime = refuse_clock_settime;
    g_settime_result = 0;
    g_saved.clear();
    g_asserts.clear();
    saved_handler = g_zqapi_assert_gateway_handler;
    g_zqapi_assert_gateway_handler = capture;
  }
  void TearDown() override {
    g_zqapi_assert_gateway_handler = saved_handler;
    oru_xapi_reset_seams();
  }
  static std::vector<unsigned char> packet(t_zqapi_uint id, t_zqapi_uint sec, t_zqapi_uint usec,
                                           t_zqapi_uint magic = def_zqapi_ravo_magic) {
    std::vector<unsigned char> p(16);
    oru_xapi_put_be32(p.data(), magic);
    oru_xapi_put_be32(p.data() + 4, id);
    oru_xapi_put_be32(p.data() + 8, sec);
    oru_xapi_put_be32(p.data() + 12, usec);
    return p;
  }
  static sockaddr_in from() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = htonl(0x0A000001);
    return a;
  }
  static t_zqapi_ravo_verdict feed(ts_zqapi_ravo *r, const std::vector<unsigned char> &p, t_zqapi_int64 now_ms) {
    sockaddr_in a = from();
    return zqapi_ravo_client_receive(r, p.data(), p.size(), reinterpret_cast<sockaddr *>(&a), now_ms);
  }
  ts_zqapi_ravo *client() {
    ts_zqapi_ravo *r = zqapi_open_ravo(def_zqapi_ravo_client);
    r->wall_clock = fixed_wall;
    g_client_wall_us = 1700000000LL * 1000000;
    return r;
  }
};

// Offsets under 50 ms either way leave the clock alone; from 50 ms on, the packet's time is saved
// exactly. E.g. offset 50: us is the wall clock plus 50000, sent as whole seconds and remainder,
// and settimeofday receives those same two values.
TEST_F(RavoClient, ThresholdDecidesWhetherTheClockIsSet) {
  ts_zqapi_ravo *r = client();
  struct row {
    t_zqapi_int64 offset_ms;
    t_zqapi_ravo_verdict verdict;
  } rows[] = {{0, zqapi_ravo_in_step}, {49, zqapi_ravo_in_step}, {-49, zqapi_ravo_in_step},
              {50, zqapi_ravo_saved},  {-50, zqapi_ravo_saved},  {3600000, zqapi_ravo_saved}};
  g_settime_result = 0;
  for (const row &w : rows) {
    t_zqapi_int64 us = g_client_wall_us + w.offset_ms * 1000;
    g_saved.clear();
    EXPECT_EQ(feed(r, packet(1, static_cast<t_zqapi_uint>(us / 1000000), static_cast<t_zqapi_uint>(us % 1000000)), 1),
              w.verdict)
        << w.offset_ms;
    if (w.verdict == zqapi_ravo_saved) {
      ASSERT_EQ(g_saved.size(), 1U);
      EXPECT_EQ(g_saved[0].tv_sec, us / 1000000);
      EXPECT_EQ(g_saved[0].tv_usec, us % 1000000);
    } else {
      EXPECT_TRUE(g_saved.empty());
    }
  }
  zqapi_close_ravo(r);
}

// With test set, the packet reports tested and nothing is saved. With active cleared, it reports
// saved but calls no seam. A seam result of -1 gives save_failed after one call and fires the
// check on the save result.
TEST_F(RavoClient, TestModeInactiveAndFailedSaves) {
  ts_zqapi_ravo *r = client();
  t_zqapi_uint far = static_cast<t_zqapi_uint>(g_client_wall_us / 1000000 + 10);
  r->test = 1;
  EXPECT_EQ(feed(r, packet(1, far, 0), 1), zqapi_ravo_tested);
  r->test = 0;
  r->active = 0;
  EXPECT_EQ(feed(r, packet(1, far, 0), 2), zqapi_ravo_saved);
  EXPECT_TRUE(g_saved.empty());
  r->active = 1;
  g_settime_result = -1;
  EXPECT_EQ(feed(r, packet(1, far, 0), 3), zqapi_ravo_save_failed);
  EXPECT_EQ(g_saved.size(), 1U);
  EXPECT_EQ(g_asserts, std::vector<std::string>{"s_save_result == __zqapi_true__"});
  zqapi_close_ravo(r);
}

// 17 and 15 bytes fail the size check, a wrong magic is refused, and 1000000 microseconds fails
// the range check. Each fires its own report in that order, and none sets the clock or takes the
// lock.
TEST_F(RavoClient, RejectsPacketsThatAreNotTimePackets) {
  ts_zqapi_ravo *r = client();
  t_zqapi_uint now = static_cast<t_zqapi_uint>(g_client_wall_us / 1000000 + 10);
  std::vector<unsigned char> longer = packet(1, now, 0);
  longer.push_back(0);
  std::vector<unsigned char> shorter = packet(1, now, 0);
  shorter.pop_back();
  EXPECT_EQ(feed(r, longer, 1), zqapi_ravo_rejected);
  EXPECT_EQ(feed(r, shorter, 1), zqapi_ravo_rejected);
  EXPECT_EQ(feed(r, packet(1, now, 0, 0x52415650), 1), zqapi_ravo_rejected);
  EXPECT_EQ(feed(r, packet(1, now, 1000000), 1), zqapi_ravo_rejected);
  EXPECT_TRUE(g_saved.empty());
  EXPECT_EQ(r->locked, 0);
  EXPECT_EQ(g_asserts, (std::vector<std::string>{"s_recv_bytes == ((__t_zqapi_int__)sizeof(s_packet))",
                                                 "s_recv_bytes == ((__t_zqapi_int__)sizeof(s_packet))",
                                                 "invalid magic code packet", "s_packet.m_usec < 1000000"}));
  zqapi_close_ravo(r);
}

// The first accepted sender is selected, and others are ignored until it has been silent for
// 600000 ms. Trace: A is last seen at t0+500000, and B arriving 599999 ms later is one short and
// ignored. At 600000 B takes over and, being 100 s ahead, is saved; A is then ignored.
TEST_F(RavoClient, LocksOntoTheFirstSenderUntilItFallsSilent) {
  ts_zqapi_ravo *r = client();
  t_zqapi_uint now = static_cast<t_zqapi_uint>(g_client_wall_us / 1000000);
  const t_zqapi_int64 t0 = 1000;
  EXPECT_EQ(feed(r, packet(0xA, now, 0), t0), zqapi_ravo_in_step);
  EXPECT_EQ(r->select_id, 0xAU);
  EXPECT_EQ(feed(r, packet(0xB, now + 100, 0), t0 + 10), zqapi_ravo_ignored);
  EXPECT_TRUE(g_saved.empty());
  // The locked sender keeps the lock fresh.
  EXPECT_EQ(feed(r, packet(0xA, now, 0), t0 + 500000), zqapi_ravo_in_step);
  EXPECT_EQ(feed(r, packet(0xB, now, 0), t0 + 500000 + 599999), zqapi_ravo_ignored);
  // Silent for the whole lock time: the other sender takes over.
  EXPECT_EQ(feed(r, packet(0xB, now + 100, 0), t0 + 500000 + 600000), zqapi_ravo_saved);
  EXPECT_EQ(r->select_id, 0xBU);
  EXPECT_EQ(feed(r, packet(0xA, now, 0), t0 + 500000 + 600001), zqapi_ravo_ignored);
  zqapi_close_ravo(r);
}

// With id 0 the server puts local_address in the id word; a set id replaces it. The microseconds
// word stays below one million.
TEST_F(RavoClient, ServerSendsItsAddressWhenIdIsZero) {
  ts_zqapi_ravo *s = zqapi_open_ravo(def_zqapi_ravo_server);
  s->local_address = 0x7F000001;
  unsigned char p[16];
  zqapi_ravo_build_packet(s, p);
  EXPECT_EQ(oru_xapi_be32(p), def_zqapi_ravo_magic);
  EXPECT_EQ(oru_xapi_be32(p + 4), 0x7F000001U);
  EXPECT_LT(oru_xapi_be32(p + 12), 1000000U);
  s->id = 0x12345678;
  zqapi_ravo_build_packet(s, p);
  EXPECT_EQ(oru_xapi_be32(p + 4), 0x12345678U);
  zqapi_close_ravo(s);
}

// A target is host:port or [IPv6]:port, and its port wins over the port argument, so 7000 is
// ignored; new nodes go to the head of the list. A target without a port, or a name that does not
// resolve, returns -1 with a report.
TEST_F(RavoClient, AddNodeTakesThePortFromTheTarget) {
  ts_zqapi_ravo *r = zqapi_open_ravo(def_zqapi_ravo_client);
  EXPECT_EQ(r->add_node(r, nullptr, 0, "239.1.1.1:5000", -1, -1), 1);
  EXPECT_EQ(r->node_head->remote_port, 5000);
  EXPECT_STREQ(r->node_head->remote_address, "239.1.1.1");
  EXPECT_EQ(r->add_node(r, nullptr, 0, "[ff15::1]:6000", 7000, -1), 1);
  EXPECT_EQ(r->node_head->remote_port, 6000);
  EXPECT_EQ(r->add_node(r, nullptr, 0, "239.1.1.1", -1, -1), -1);
  EXPECT_EQ(r->add_node(r, nullptr, 0, "no.such.host.invalid:5000", -1, -1), -1);
  EXPECT_EQ(g_asserts, (std::vector<std::string>{"invalid remote address or port", "invalid remote address or port"}));
  zqapi_close_ravo(r);
}

// The server sends every 50 ms with id 0x42 and a clock seven seconds ahead. Within five seconds
// the client should lock onto 0x42 and save twice, the first save near now plus seven seconds.
TEST_F(RavoClient, ServerAndClientOverLoopback) {
  const int port = loopback::free_port(SOCK_DGRAM);
  ASSERT_NE(port, 0);
  std::string target = "127.0.0.1:" + std::to_string(port);

  ts_zqapi_ravo *c = zqapi_open_ravo(def_zqapi_ravo_client);
  ASSERT_EQ(c->add_node(c, nullptr, 0, target.c_str(), -1, -1), 1);
  ASSERT_EQ(c->start(c), 1);
  ts_zqapi_ravo *s = zqapi_open_ravo(def_zqapi_ravo_server);
  s->interval_ms = 50;
  s->id = 0x42;
  s->wall_offset_us = 7LL * 1000000;  // the server runs seven seconds ahead
  ASSERT_EQ(s->add_node(s, "127.0.0.1", 0, target.c_str(), -1, 1), 1);
  ASSERT_EQ(s->start(s), 1);
  const std::int64_t end = corvex_monotonic_ms() + 5000;
  std::size_t saves = 0;
  while (corvex_monotonic_ms() < end) {
    {
      std::lock_guard<std::mutex> hold(g_saved_lock);
      saves = g_saved.size();
    }
    if (saves >= 2) break;
    corvex_sleep_ms(20);
  }
  s = zqapi_close_ravo(s);
  c->stop(c);
  EXPECT_GE(saves, 2U);
  EXPECT_EQ(c->select_id, 0x42U);
  std::lock_guard<std::mutex> hold(g_saved_lock);
  ASSERT_FALSE(g_saved.empty());
  timeval now{};
  gettimeofday(&now, nullptr);
  // Two seconds of slack cover the time between that save and this reading.
  EXPECT_NEAR(static_cast<double>(g_saved[0].tv_sec), static_cast<double>(now.tv_sec + 7), 2.0);
  zqapi_close_ravo(c);
}

}  // namespace
