#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;
using stream_test::pattern;

// A server on a free loopback port that sends data, then either closes or
// keeps the connection quiet for hold_ms.
struct server {
  int listener = -1;
  int port = 0;
  std::thread thread;
  server(std::string data, int hold_ms) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
    port = ntohs(a.sin_port);
    listen(listener, 1);
    thread = std::thread([this, data = std::move(data), hold_ms] {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      zqapi_write_all(c, data.data(), data.size());
      if (hold_ms > 0) corvex_sleep_ms(hold_ms);
      close(c);
    });
  }
  ~server() {
    thread.join();
    close(listener);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

class StreamTcp : public captured {};

// A stalled consumer must not cost bytes: the service stops reading at the
// byte limit and TCP holds the sender back.
TEST_F(StreamTcp, StalledConsumerHoldsTheSenderBackAndLosesNothing) {
  const std::string data = pattern(4000000, 31);
  server peer(data, 0);
  ts_zqapi_stream *s = zqapi_open_stream(peer.url().c_str());
  s->byte_limit = 65536;
  s->packet_size = 16384;
  ASSERT_EQ(s->start(s), 1);
  corvex_sleep_ms(500);
  EXPECT_LE(s->get_total_packet_size(s), 65536U + 16384U);
  stream_test::collected c = stream_test::drain(s, 15000);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  EXPECT_TRUE(c.bytes == data) << c.bytes.size() << " of " << data.size();
  EXPECT_FALSE(asserted("overflow packet buffer"));
  zqapi_close_stream(s);
}

// The idle limit counts quiet time, limit / 10 waits of 100 ms.
TEST_F(StreamTcp, IdleLimitEndsAQuietConnection) {
  server peer("hello", 3000);
  ts_zqapi_stream *s = zqapi_open_stream(peer.url().c_str());
  s->idle_limit = 50;  // five waits: half a second
  ASSERT_EQ(s->start(s), 1);
  const std::int64_t t0 = corvex_monotonic_ms();
  stream_test::collected c = stream_test::drain(s, 2500);
  const std::int64_t took = corvex_monotonic_ms() - t0;
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.bytes, "hello");
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 1500);
  zqapi_close_stream(s);
}

}  // namespace
