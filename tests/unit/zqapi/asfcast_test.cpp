#include "source.zqapi/asfcast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "source.zqapi/exception.h"
#include "tests/support/asf_builder.h"

namespace {

using namespace asf_builder;

struct mute {
  mute() { g_zqapi_mute_assert = 1; }
  ~mute() { g_zqapi_mute_assert = 0; }
};

// A clock the test moves: every sleep lands exactly on its deadline.
struct fake_clock {
  t_zqapi_int64 now = 1000;
  std::vector<t_zqapi_int64> deadlines;
  static t_zqapi_int64 read(void *c) { return static_cast<fake_clock *>(c)->now; }
  static t_zqapi_int sleep(void *c, t_zqapi_int64 deadline) {
    auto *clock = static_cast<fake_clock *>(c);
    clock->deadlines.push_back(deadline);
    if (deadline > clock->now) clock->now = deadline;
    return 1;
  }
};

struct receiver {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  receiver() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    port = ntohs(a.sin_port);
    int size = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval t{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~receiver() { close(fd); }
  std::vector<std::string> all() {
    std::vector<std::string> out;
    std::string buffer(70000, '\0');
    while (true) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
};

ts_zqapi_asfcast *caster(fake_clock &clock) {
  ts_zqapi_asfcast *cast = zqapi_open_asfcast();
  cast->now = fake_clock::read;
  cast->sleep_until = fake_clock::sleep;
  cast->clock_context = &clock;
  return cast;
}

std::uint32_t le32_at(const std::string &s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// Datagrams carry sequence, packet id and length in front of each packet,
// sent when due by send time; a send time going back restarts the clock, a
// gap of 16 s or more is not waited out, a packet too long for a datagram
// is skipped.
TEST(Asfcast, FramesAndPacesByTheSendTimes) {
  mute m;
  const std::uint32_t times[] = {1000, 1100, 1250, 500, 600, 30000};
  std::vector<std::string> packets;
  for (const std::uint32_t t : times) {
    packet_shape shape;
    shape.size = 500;
    shape.send_time = t;
    packets.push_back(packet({{1, true, 1, 0, t, "t" + std::to_string(t)}}, shape));
  }
  packet_shape big;
  big.size = 65500;
  big.send_time = 30001;
  packets.push_back(packet({{1, true, 1, 0, 30001, "big"}}, big));
  std::string data;
  for (const std::string &p : packets) data += p;
  const std::string bytes = header({file_properties(0, 0, 70000), audio_stream()}) + data_object(data, packets.size());
  receiver r;
  fake_clock clock;
  ts_zqapi_asfcast *cast = caster(clock);
  ASSERT_EQ(cast->set_target(cast, "127.0.0.1", r.port), 1);
  EXPECT_EQ(cast->push(cast, nullptr, 0), 1);  // marker
  for (std::size_t at = 0; at < bytes.size(); at += 1316)
    ASSERT_EQ(cast->push(cast, bytes.data() + at, std::min<std::size_t>(1316, bytes.size() - at)), 1);
  EXPECT_EQ(cast->skipped, 1U);
  const std::uint16_t flag = cast->packet_id_flag;
  zqapi_close_asfcast(cast);
  const std::vector<std::string> got = r.all();
  ASSERT_EQ(got.size(), 1U + 6);
  EXPECT_EQ(got[0], "MSB ");
  for (std::size_t k = 0; k < 6; ++k) {
    const std::string &d = got[k + 1];
    EXPECT_EQ(le32_at(d, 0), k + 1);
    EXPECT_EQ(static_cast<std::uint8_t>(d[4]) | static_cast<std::uint8_t>(d[5]) << 8, flag);
    EXPECT_EQ(static_cast<std::uint8_t>(d[6]) | static_cast<std::uint8_t>(d[7]) << 8, 500);
    EXPECT_EQ(d.substr(8), packets[k]);
  }
  // The marker's pause, then due times: 1100 and 1250 from the start at
  // 1100 (after the pause); 500 restarts; 600 is due 100 later; 30000 is
  // too far ahead to wait for.
  const std::vector<t_zqapi_int64> expected = {1100, 1200, 1350, 1450};
  EXPECT_EQ(clock.deadlines, expected);
}

TEST(Asfcast, CastersAlternateTheTopBitAndNeedATarget) {
  mute m;
  fake_clock clock;
  ts_zqapi_asfcast *a = caster(clock);
  ts_zqapi_asfcast *b = caster(clock);
  EXPECT_EQ(a->packet_id_flag ^ b->packet_id_flag, 0x8000);
  // Without a target every packet is parsed and dropped; a marker fails.
  const std::string bytes = header({file_properties(0, 300, 300), audio_stream()}) +
                            data_object(packet({{1, true, 1, 0, 0, "x"}}, packet_shape{300}), 1);
  EXPECT_EQ(a->push(a, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(a->sequence, 2U);
  EXPECT_EQ(a->push(a, nullptr, 0), -1);
  EXPECT_EQ(a->set_target(a, "127.0.0.1:70000", 0), -1);
  EXPECT_EQ(a->set_target(a, "127.0.0.1", 0), -1);
  EXPECT_EQ(a->set_target(a, "[::1", 5000), -1);
  EXPECT_EQ(a->set_target(a, nullptr, 5000), -1);
  EXPECT_EQ(a->set_target(a, "127.0.0.1:5000", 0), 1);
  EXPECT_EQ(a->bind(a, "127.0.0.1", 0), 1);
  zqapi_close_asfcast(a);
  zqapi_close_asfcast(b);
}

}  // namespace
