// A terminal resize (SIGWINCH) interrupts whatever blocking call a thread is
// in.  The handler here is installed without SA_RESTART, the harshest case:
// every interrupted poll, read and recv comes back with EINTR.  Streams fed
// while every thread of the process is signalled without pause must still
// deliver every byte, in order, and end only at the real end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;
using stream_test::pattern;

std::atomic<long> g_caught{0};
void count_signal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

std::vector<pid_t> threads_of_process() {
  std::vector<pid_t> tids;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(dir);
  }
  return tids;
}

// Sends SIGWINCH to every other thread of the process every 200 µs until
// stopped or 20 s passed.
class signaller {
 public:
  signaller() {
    thread_ = std::thread([this] {
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      const std::int64_t give_up = corvex_monotonic_ms() + 20000;
      std::vector<pid_t> tids;
      std::int64_t listed_at = 0;
      while (!stop_.load() && corvex_monotonic_ms() < give_up) {
        if (corvex_monotonic_ms() - listed_at >= 20) {  // services come and go
          tids = threads_of_process();
          listed_at = corvex_monotonic_ms();
        }
        for (pid_t tid : tids)
          if (tid != self && syscall(SYS_tgkill, getpid(), tid, SIGWINCH) == 0) sent_.fetch_add(1);
        timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
      }
    });
  }
  ~signaller() { stop(); }
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return sent_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

class StreamSignal : public captured {
 protected:
  void SetUp() override {
    captured::SetUp();
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    ASSERT_EQ(sigaction(SIGWINCH, &action, &saved_), 0);
    g_caught.store(0);
    dir_ = std::string(testing::TempDir()) + "/zq_stream_signal_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
  }
  void TearDown() override {
    sigaction(SIGWINCH, &saved_, nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
    captured::TearDown();
  }
  // Writes data in slices with short pauses, so the reader blocks often.
  static bool write_slowly(int fd, const std::string &data, std::size_t slice) {
    for (std::size_t at = 0; at < data.size(); at += slice) {
      std::size_t n = std::min(slice, data.size() - at);
      if (zqapi_write_all(fd, data.data() + at, n) != static_cast<t_zqapi_ssize>(n)) return false;
      if ((at / slice) % 4 == 0) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
    return true;
  }
  // Reads the stream to its end while signals fly; false when it did not end.
  static stream_test::collected read_under_signals(ts_zqapi_stream *s, long *sent) {
    signaller storm;
    stream_test::collected c = stream_test::drain(s, 15000);
    *sent = storm.stop();
    return c;
  }
  struct sigaction saved_ {};
  std::string dir_;
};

TEST_F(StreamSignal, FifoBehindAFileUrlDeliversEveryByte) {
  const std::string data = pattern(3000000, 21);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    write_slowly(fd, data, 4096);
    close(fd);
  });
  ts_zqapi_stream *s = zqapi_open_stream(("file://" + fifo).c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->start(s), 1);
  long sent = 0;
  stream_test::collected c = read_under_signals(s, &sent);
  writer.join();
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  EXPECT_EQ(c.bytes.size(), data.size());
  EXPECT_TRUE(c.bytes == data);
  EXPECT_GT(sent, 100) << "the signals were not sent";
  EXPECT_GT(g_caught.load(), 100) << "the signals were not caught";
  zqapi_close_stream(s);
}

TEST_F(StreamSignal, StandardInputPipeDeliversEveryByte) {
  const std::string data = pattern(2000000, 22);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(ends[0], 0), 0);
  close(ends[0]);
  std::thread writer([&] {
    write_slowly(ends[1], data, 4096);
    close(ends[1]);
  });
  ts_zqapi_stream *s = zqapi_open_stream("pipe://");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->start(s), 1);
  long sent = 0;
  stream_test::collected c = read_under_signals(s, &sent);
  writer.join();
  zqapi_close_stream(s);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_TRUE(c.ended);
  EXPECT_TRUE(c.bytes == data) << c.bytes.size() << " of " << data.size();
  EXPECT_GT(g_caught.load(), 100);
}

TEST_F(StreamSignal, TcpSourceDeliversEveryByte) {
  const std::string data = pattern(3000000, 23);
  int port = 0;
  const int listener = loopback::bound_socket(SOCK_STREAM, &port, 1);
  ASSERT_GE(listener, 0);
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    write_slowly(c, data, 8192);
    close(c);
  });
  ts_zqapi_stream *s = zqapi_open_stream(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->start(s), 1);
  long sent = 0;
  stream_test::collected c = read_under_signals(s, &sent);
  server.join();
  close(listener);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  EXPECT_TRUE(c.bytes == data) << c.bytes.size() << " of " << data.size();
  EXPECT_GT(g_caught.load(), 100);
  zqapi_close_stream(s);
}

// UDP has no end of its own: the idle limit ends it after the last datagram.
// The interrupted waits must not count as idle time-outs either.
TEST_F(StreamSignal, UdpSourceDeliversEveryDatagram) {
  const int port = loopback::free_port(SOCK_DGRAM);
  ASSERT_NE(port, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ts_zqapi_stream *s = zqapi_open_stream(("udp://127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_NE(s, nullptr);
  s->idle_limit = 100;  // ten empty waits of 100 ms: one second
  ASSERT_EQ(s->start(s), 1);
  std::string expected;
  std::thread sender([&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (unsigned i = 0; i < 1500; ++i) {
      std::string datagram = pattern(1316, 100 + i);
      if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
          static_cast<ssize_t>(datagram.size()))
        expected += datagram;
      if (i % 8 == 7) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
    close(fd);
  });
  long sent = 0;
  const std::int64_t t0 = corvex_monotonic_ms();
  stream_test::collected c = read_under_signals(s, &sent);
  sender.join();
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.packets.size(), 1500U);
  EXPECT_TRUE(c.bytes == expected) << c.bytes.size() << " of " << expected.size();
  // About 0.2 s of sending and 1 s of idle limit: interrupted waits counted
  // as time-outs would end it early, lost wake-ups would end it late.
  EXPECT_GE(corvex_monotonic_ms() - t0, 1000);
  EXPECT_LT(corvex_monotonic_ms() - t0, 5000);
  EXPECT_GT(g_caught.load(), 100);
  zqapi_close_stream(s);
}

}  // namespace
