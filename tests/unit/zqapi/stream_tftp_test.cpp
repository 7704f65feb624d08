#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/tftp.h"
#include "tests/support/stream_test_util.h"
#include "tests/support/files.h"

namespace {

using stream_test::captured;
using stream_test::drain;
using stream_test::pattern;

// Each head value becomes one byte, so {0, 3, 0, 1} is opcode 3 with block 1, both big-endian
// 16-bit, followed by the tail bytes.
std::string datagram(std::initializer_list<int> head, const std::string &tail = "") {
  std::string d;
  for (int b : head) d.push_back(static_cast<char>(b));
  return d + tail;
}

TEST(TftpPacket, ParsesWithoutTrustingLengths) {
  struct row {
    std::string bytes;
    int ok;
    unsigned opcode, block;
    std::size_t size;
    std::string message;
  } rows[] = {
      {datagram({0, 3, 0, 1}, std::string(512, 'x')), 1, 3, 1, 512, ""},
      {datagram({0, 3, 0xff, 0xff}), 1, 3, 65535, 0, ""},
      {datagram({0, 3, 0, 1}, std::string(513, 'x')), 0, 3, 0, 0, ""},
      {datagram({0, 5, 0, 1}, std::string("File not found") + '\0'), 1, 5, 0, 0, "File not found"},
      {datagram({0, 5, 0, 2}, "no terminator"), 1, 5, 0, 0, "no terminator"},
      {datagram({0, 4, 0, 7}), 1, 4, 7, 0, ""},
      {datagram({0, 1}, std::string("a.ts") + '\0' + "octet" + '\0'), 1, 1, 0, 0, "a.ts"},
      {datagram({0, 1}, std::string("a.ts") + '\0' + "octet"), 0, 1, 0, 0, ""},
      {datagram({0, 3, 0}), 0, 0, 0, 0, ""},
      {"", 0, 0, 0, 0, ""},
  };
  for (const row &r : rows) {
    ts_zqapi_tftp_packet p;
    EXPECT_EQ(zqapi_parse_tftp_packet(r.bytes.data(), r.bytes.size(), &p), r.ok);
    // Fields are only compared when the parse was expected to succeed.
    if (r.ok != 1) continue;
    EXPECT_EQ(p.opcode, r.opcode);
    if (r.opcode == 5) {
      EXPECT_EQ(p.message, r.message);
    } else if (r.opcode == 1) {
      EXPECT_EQ(p.message, r.message);
      EXPECT_EQ(p.mode, "octet");
    } else {
      EXPECT_EQ(p.block, r.block);
      EXPECT_EQ(p.size, r.size);
    }
  }
}

// A scripted server on loopback: each step either sends a datagram from the
// transfer socket or from a stranger, or waits for one datagram.
struct scripted_server {
  // listen_fd takes the request, transfer_fd answers from a different port as a transfer would,
  // and stranger_fd sends from a third port the client has not seen.
  int listen_fd = -1, transfer_fd = -1, stranger_fd = -1;
  int port = 0;
  sockaddr_in client{};
  std::vector<std::string> received;

  static int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    timeval tv{3, 0};
    // A 3-second receive time-out stops a script step from hanging when the client sends nothing;
    // receive then records an empty string.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  scripted_server() {
    listen_fd = udp_socket();
    transfer_fd = udp_socket();
    stranger_fd = udp_socket();
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~scripted_server() {
    close(listen_fd);
    close(transfer_fd);
    close(stranger_fd);
  }
  std::string receive(int fd) {
    char buf[1024];
    socklen_t n = sizeof client;
    // recvfrom overwrites client with the sender's address, so each send replies to whoever spoke
    // last on any socket.
    ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&client), &n);
    std::string d = got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
    received.push_back(d);
    return d;
  }
  void send(int fd, const std::string &d) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client);
  }
};

class Tftp : public captured {};

// The first request goes unanswered, so the client must resend it after retransmit_ms. The
// repeated block 1 is ACKed again but not delivered twice, and the stranger's block 2 gets an
// error 5 reply and is ignored. read_data returns 2 for a full 512-byte block and 1 for the
// 100-byte last block, and exactly six datagrams reach the server.
TEST_F(Tftp, DuplicatesStrangersAndLostRequestsDoNotCorruptTheFile) {
  scripted_server server;
  const std::string block1 = pattern(512, 1), block2 = pattern(100, 2);
  std::thread script([&] {
    server.receive(server.listen_fd);  // RRQ, "lost"
    server.receive(server.listen_fd);  // RRQ again after the client's time-out
    server.send(server.transfer_fd, datagram({0, 3, 0, 1}, block1));
    server.receive(server.transfer_fd);                                // ACK 1
    server.send(server.transfer_fd, datagram({0, 3, 0, 1}, block1));  // late resend of block 1
    server.receive(server.transfer_fd);                                // ACK 1 again
    server.send(server.stranger_fd, datagram({0, 3, 0, 2}, "garbage from elsewhere"));
    server.receive(server.stranger_fd);  // error 5 for the stranger
    server.send(server.transfer_fd, datagram({0, 3, 0, 2}, block2));
    server.receive(server.transfer_fd);  // ACK 2
  });
  ts_zqapi_tftp *t = zqapi_open_tftp();
  t->retransmit_ms = 150;
  t->recv_timeout = 3000;
  ASSERT_EQ(t->connect(t, ("tftp://127.0.0.1:" + std::to_string(server.port) + "/f").c_str()), 1);
  ASSERT_EQ(t->read_request(t, "f", nullptr), 1);
  ASSERT_EQ(t->read_data(t), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->data), t->data_size), block1);
  ASSERT_EQ(t->read_data(t), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->data), t->data_size), block2);
  script.join();
  zqapi_close_tftp(t);
  ASSERT_EQ(server.received.size(), 6U);
  EXPECT_EQ(server.received[0], datagram({0, 1}, std::string("f") + '\0' + "octet" + '\0'));
  EXPECT_EQ(server.received[1], server.received[0]);
  EXPECT_EQ(server.received[2], datagram({0, 4, 0, 1}));
  EXPECT_EQ(server.received[3], datagram({0, 4, 0, 1}));
  // Only the four header bytes are compared: opcode 5, code 5; the message text is not checked.
  EXPECT_EQ(server.received[4].substr(0, 4), datagram({0, 5, 0, 5}));
  EXPECT_EQ(server.received[5], datagram({0, 4, 0, 2}));
}

TEST_F(Tftp, ErrorPacketAndSilenceAreFailures) {
  scripted_server server;
  std::thread script([&] {
    server.receive(server.listen_fd);
    server.send(server.transfer_fd, datagram({0, 5, 0, 1}, std::string("File not found") + '\0'));
  });
  ts_zqapi_tftp *t = zqapi_open_tftp();
  t->recv_timeout = 3000;
  ASSERT_EQ(t->connect(t, ("127.0.0.1:" + std::to_string(server.port)).c_str()), -1);  // not a URL: no port
  ASSERT_EQ(t->connect(t, ("tftp://127.0.0.1:" + std::to_string(server.port)).c_str()), 1);
  ASSERT_EQ(t->read_request(t, "missing", nullptr), 1);
  // The error packet makes read_data return -1 and asserts its code and message.
  EXPECT_EQ(t->read_data(t), -1);
  script.join();
  EXPECT_TRUE(asserted("error code=1 [message: File not found]"));
  t->retransmit_ms = 100;
  t->recv_timeout = 400;
  // Nothing answers this request: with 100 ms resends and a 400 ms time-out, read_data must fail
  // well within one second.
  ASSERT_EQ(t->read_request(t, "silence", nullptr), 1);
  const std::int64_t t0 = corvex_monotonic_ms();
  EXPECT_EQ(t->read_data(t), -1);
  EXPECT_LT(corvex_monotonic_ms() - t0, 1000);
  EXPECT_TRUE(asserted("s_recv_bytes >= ((__t_zqapi_int__)4)"));
  zqapi_close_tftp(t);
}

// ---- against tftpd-hpa ------------------------------------------------------------

class TftpdHpa : public captured {
 protected:
  void SetUp() override {
    captured::SetUp();
    if (access("/usr/sbin/in.tftpd", X_OK) != 0) {
      const char *ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "tftpd-hpa is not installed";
      GTEST_SKIP() << "tftpd-hpa is not installed";
    }
    dir_ = support::temp_dir();
    chmod(dir_.c_str(), 0755);
    // Binding the probe's listen socket finds a free UDP port; closing it frees that port for
    // in.tftpd.
    scripted_server probe;  // borrow a free port
    port_ = probe.port;
    close(probe.listen_fd);
    probe.listen_fd = -1;
    pid_ = fork();
    if (pid_ == 0) {
      std::string address = "127.0.0.1:" + std::to_string(port_);
      // -L keeps in.tftpd in the foreground so pid_ is the server itself and SIGTERM in TearDown
      // stops it; -s serves from dir_ and -u nobody drops privileges, which is why dir_ is 0755
      // and files are 0644.
      execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-4", "-a", address.c_str(), "-s", dir_.c_str(), "-u", "nobody",
            static_cast<char *>(nullptr));
      // If exec fails the child exits at once, so it never runs the rest of the test.
      _exit(127);
    }
    // A fixed pause gives the server time to bind before the first request.
    corvex_sleep_ms(200);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    captured::TearDown();
  }
  void put(const std::string &name, const std::string &data) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), 0644);
  }
  std::string url(const std::string &name) { return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TftpdHpa, DownloadsAreByteExact) {
  // Sizes 0, 512 and 1536 are exact multiples of 512, so each transfer has to end on an empty
  // final block; 100000 bytes take 196 blocks.
  for (std::size_t size : {std::size_t(0), std::size_t(512), std::size_t(3 * 512), std::size_t(100000)}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size, static_cast<unsigned>(size));
    put("f" + std::to_string(size), data);
    ts_zqapi_stream *s = zqapi_open_stream(url("f" + std::to_string(size)).c_str());
    ASSERT_EQ(s->start(s), 1);
    auto c = drain(s, 10000);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.bytes, data);
    EXPECT_EQ(zqapi_get_stream_error(s), 0);
    zqapi_close_stream(s);
  }
}

TEST_F(TftpdHpa, MissingFileIsAFailureAndCloseIsPrompt) {
  ts_zqapi_stream *s = zqapi_open_stream(url("nothing-here").c_str());
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s, 5000);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 1);
  // A missing file ends the stream with error 1 and asserts the error-or-timeout message.
  EXPECT_TRUE(asserted("tftp error or timeout"));
  zqapi_close_stream(s);

  // A server that never answers: close must not wait for the time-out.
  scripted_server silent;
  // The silent server's sockets never reply, so the stream's service is left waiting for data.
  s = zqapi_open_stream(("tftp://127.0.0.1:" + std::to_string(silent.port) + "/x").c_str());
  ASSERT_EQ(s->start(s), 1);
  corvex_sleep_ms(150);
  const std::int64_t t0 = corvex_monotonic_ms();
  zqapi_close_stream(s);
  // Closing must cut that wait short: 200 ms is far below the client's receive time-out.
  EXPECT_LT(corvex_monotonic_ms() - t0, 200);
}

}  // namespace
