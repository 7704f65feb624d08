/*
 * Tests the stream engine's wmls input against a fake server running inside the test. wmls_server
 * listens on two loopback TCP ports. Its thread accepts the session connection, records the
 * 161-byte request and answers with a 115-byte reply whose key, length, message id and announced
 * data port can be changed. It then accepts one data connection and writes the payload. One test
 * reads the payload to its end and checks the request byte by byte. The other makes each bad reply
 * fail start with its own message.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/stream_test_util.h"
#include "tests/support/loopback.h"

namespace {

using stream_test::captured;
using stream_test::drain;
using stream_test::pattern;

// Listening TCP socket on loopback; `port` receives the port that was bound. A 3 s receive timeout
// is set on it.
int listener(int *port) {
  int fd = loopback::bound_socket(SOCK_STREAM, port, 2);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until `size` bytes arrive or recv returns 0 or an error, so a closed or timed-out peer
// gives a shorter string.
std::string read_exact(int fd, std::size_t size) {
  std::string out;
  char buf[256];
  while (out.size() < size) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Little-endian 32-bit read at `at`: bytes 21 00 00 00 give 33.
std::uint32_t le32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The server side of the start exchange, with knobs for the faults.
struct wmls_server {
  int session_port = 0, data_port = 0;
  int session_fd = -1, data_fd = -1;
  std::string request;
  // Defaults are the values the client accepts. Each row of the failure test changes one of them.
  std::uint32_t key = 0x6C2E915B, length = 107;
  std::uint8_t msg_id = 4;
  // A nonzero value replaces the real data port in the reply, which lets a test announce a port
  // above 65535.
  std::uint32_t announced_port = 0;  // 0: the real data port
  std::string payload;
  std::thread thread;

  wmls_server() {
    session_fd = listener(&session_port);
    data_fd = listener(&data_port);
  }
  void start() {
    thread = std::thread([this] {
      // One session connection per server: a failed accept ends the thread without replying.
      int c = accept(session_fd, nullptr, nullptr);
      if (c < 0) return;
      request = read_exact(c, 161);
      // 115 bytes, zero apart from the fields set below: the key big-endian in bytes 0 to 3, the
      // length big-endian in 4 to 7, the message id in byte 8, and the data port little-endian in
      // bytes 106 to 109.
      std::string reply(8 + 17 + 90, '\0');
      for (int i = 0; i < 4; ++i) {
        reply[static_cast<std::size_t>(i)] = static_cast<char>(key >> (24 - 8 * i));
        reply[static_cast<std::size_t>(4 + i)] = static_cast<char>(length >> (24 - 8 * i));
      }
      reply[8] = static_cast<char>(msg_id);
      std::uint32_t port = announced_port != 0 ? announced_port : static_cast<std::uint32_t>(data_port);
      for (int i = 0; i < 4; ++i) reply[static_cast<std::size_t>(25 + 81 + i)] = static_cast<char>(port >> (8 * i));
      (void)!write(c, reply.data(), reply.size());
      // The payload goes out only on the data connection, and closing that connection is what the
      // client reads as the end of the stream.
      int d = accept(data_fd, nullptr, nullptr);
      if (d >= 0) {
        (void)!write(d, payload.data(), payload.size());
        close(d);
      }
      // Keeps the session connection open for 100 ms after the data connection has closed.
      usleep(100000);
      close(c);
    });
  }
  // Joins the thread before closing the listening sockets it may still be using.
  ~wmls_server() {
    if (thread.joinable()) thread.join();
    close(session_fd);
    close(data_fd);
  }
};

class StreamWmls : public captured {};

TEST_F(StreamWmls, StartRequestThenDataSocket) {
  wmls_server server;
  server.payload = pattern(200000);
  server.start();
  // The path gives channel 12, and the query gives CH=7 and then channel=33.
  std::string url = "wmls://127.0.0.1:" + std::to_string(server.session_port) + "/12?CH=7,channel=33";
  ts_zqapi_stream *s = zqapi_open_stream(url.c_str());
  // debug_level 1 makes the stream print the console message checked at the end.
  s->debug_level = 1;
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s, 5000);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.bytes, server.payload);
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  // scale is refused with 0 and a logged message; the stream itself is not affected.
  EXPECT_EQ(s->scale(s, 2, nullptr), 0);
  EXPECT_TRUE(asserted("wmls is not supported scale"));
  zqapi_close_stream(s);
  // The thread writes `request`, so the request is read only after the join.
  server.thread.join();

  const std::string &r = server.request;
  ASSERT_EQ(r.size(), 161U);
  // The request starts with the same key as the reply, followed by its own length big-endian: 0x99
  // = 153, which is 161 minus the 8-byte header.
  EXPECT_EQ(r.substr(0, 8), std::string("\x6C\x2E\x91\x5B\x00\x00\x00\x99", 8));
  EXPECT_EQ(r[8], 3);
  EXPECT_EQ(r[9], 0);
  // Bytes 10 to 23 are decimal digits and byte 24 is the first non-digit.
  EXPECT_EQ(r.find_first_not_of("0123456789", 10), 24U);  // 14 digits and the NUL
  EXPECT_EQ(r[24], '\0');
  EXPECT_EQ(le32(r, 25), 33U);  // the last channel option wins over the path
  // A NUL-terminated string starting at byte 29 must not be empty.
  EXPECT_STRNE(r.c_str() + 29, "");
  EXPECT_EQ(r.substr(82, 71), std::string(71, '\0'));
  EXPECT_EQ(le32(r, 153), 0U);
  EXPECT_EQ(le32(r, 157), 1U);
  // The data port printed in the console message must be the listener's real port.
  EXPECT_NE(console().find("stream: [MESSAGE] connected wmls data socket (tcp_port=" +
                           std::to_string(server.data_port) + ")\n"),
            std::string::npos);
}

// Each row changes one reply field and expects start to fail with that row's message; the request
// must still carry channel 5 from the path.
TEST_F(StreamWmls, ChannelFromPathAndBadReplies) {
  struct row {
    std::uint32_t key, length;
    std::uint8_t msg_id;
    std::uint32_t port;
    const char *message;
  } rows[] = {{0x12345678, 107, 4, 0, "invalid key"},
              {0x6C2E915B, 106, 4, 0, "invalid len"},
              {0x6C2E915B, 107, 5, 0, "s_wmls_msg_header.msg_id == __zqapi_byte_const__(0x04)"},
              {0x6C2E915B, 107, 4, 70000, "invalid tcp port"}};
  for (const row &rw : rows) {
    wmls_server server;
    server.key = rw.key;
    server.length = rw.length;
    server.msg_id = rw.msg_id;
    server.announced_port = rw.port;
    server.start();
    ts_zqapi_stream *s = zqapi_open_stream(("wmls://127.0.0.1:" + std::to_string(server.session_port) + "/5").c_str());
    // After a failed start the stream reports end of stream through check_eos.
    EXPECT_EQ(s->start(s), 0) << rw.message;
    EXPECT_TRUE(asserted(rw.message)) << rw.message;
    EXPECT_EQ(s->check_eos(s), 1);
    zqapi_close_stream(s);
    // Let the server's data accept run out.
    int d = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.data_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(d, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(d);
    server.thread.join();
    // The request is written before the reply is checked, so channel 5 from the path is there even
    // when start fails.
    EXPECT_EQ(le32(server.request, 25), 5U);
  }
  // "none" gives no numeric channel, so start fails on the channel check.
  ts_zqapi_stream *s = zqapi_open_stream("wmls://127.0.0.1/none");
  EXPECT_EQ(s->start(s), 0);
  EXPECT_TRUE(asserted("s_shadow_context->channel != ((__t_zqapi_int__)(-1))"));
  zqapi_close_stream(s);
}

}  // namespace
