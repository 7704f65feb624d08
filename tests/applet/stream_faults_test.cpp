// Stream engine faults seen through the built binary: ranges read through a
// threaded URL, keys on a terminal for every kind of source, and indexed
// files whose entries are larger than one block.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/loopback.h"
#include "tests/support/pattern.h"
#include "tests/support/peer_tools.h"

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct fixture_dir {
  std::string path = harness::temp_dir();
  ~fixture_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string put(const std::string &name, const std::string &data) const {
    harness::write_file(path + "/" + name, data);
    return path + "/" + name;
  }
};

std::string md5_of(const std::string &bytes, const std::string &dir) {
  harness::write_file(dir + "/md5_input", bytes);
  std::string hex = peer_tools::shell("md5sum '" + dir + "/md5_input' | cut -c1-32 | tr a-f A-F");
  return hex.substr(0, 32);
}

// A "wmls" server that starts the channel and then sends nothing on the data
// connection, until the test ends.
class silent_wmls_server {
 public:
  silent_wmls_server() {
    session_ = loopback::bound_socket(SOCK_STREAM, &port, 2);
    data_ = loopback::bound_socket(SOCK_STREAM, &data_port_, 2);
    thread_ = std::thread([this] { serve(); });
  }
  ~silent_wmls_server() {
    done_ = true;
    thread_.join();
    for (int fd : {session_, data_}) close(fd);
  }
  int port = 0;

 private:
  int accept_bounded(int fd) {
    for (int i = 0; i < 200 && !done_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return accept(fd, nullptr, nullptr);
    }
    return -1;
  }
  void serve() {
    const int session = accept_bounded(session_);
    if (session < 0) return;
    char request[161];
    std::size_t got = 0;
    for (int i = 0; i < 50 && got < sizeof request; ++i) {
      pollfd p{session, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(session, request + got, sizeof request - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::string reply(8 + 17 + 90, '\0');
    const unsigned char head[8] = {0x6C, 0x2E, 0x91, 0x5B, 0, 0, 0, 107};
    reply.replace(0, 8, reinterpret_cast<const char *>(head), 8);
    reply[8] = 4;
    for (int i = 0; i < 4; ++i) reply[25 + 81 + static_cast<std::size_t>(i)] = static_cast<char>(data_port_ >> (8 * i));
    (void)!write(session, reply.data(), reply.size());
    const int data = accept_bounded(data_);
    // Silent: hold both connections until the test is over.
    for (int i = 0; i < 300 && !done_; ++i) usleep(50000);
    if (data >= 0) close(data);
    close(session);
  }
  int session_ = -1, data_ = -1, data_port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// dump -o/-s through a file:// URL: the seek reaches the file service even
// when it has already read to the end, and the range dumped is the range
// asked for.  Repeated, because the end may come before or after the seek.
TEST(StreamFaults, DumpRangeOfThreadedUrl) {
  REQUIRE_PEER("command -v md5sum");
  fixture_dir dir;
  struct row {
    std::size_t size;
    std::string offset, count;
  } rows[] = {{9, "4", "2"}, {100000, "99990", "5"}, {100000, "0x10", "40000"}};
  for (const row &r : rows) {
    const std::string data = r.size == 9 ? std::string("123456789") : harness::pattern(r.size);
    const std::string path = dir.put("n", data);
    const std::size_t at = std::stoull(r.offset, nullptr, 0);
    const std::string want = "  MD5SUM: " + md5_of(data.substr(at, std::stoull(r.count)), dir.path) + "\n";
    for (int run = 0; run < 15; ++run) {
      harness::result res = harness::run({"dump", "-o", r.offset, "-s", r.count, "file://" + path});
      ASSERT_EQ(res.status, 0) << r.size << " run " << run << "\n" << res.err;
      ASSERT_TRUE(has(res.out, want)) << r.size << " run " << run << "\n" << res.out;
    }
  }
}

// A range that runs past the end of a file is cut at the end, not short.
TEST(StreamFaults, RangePastTheEndIsNotShort) {
  fixture_dir dir;
  const std::string path = dir.put("nine", "123456789");
  harness::result res = harness::run({"dump", "-o", "20", "-s", "4", path});
  EXPECT_EQ(res.status, 0) << res.err;
  res = harness::run({"dump", "-o", "7", "-s", "4", path});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(has(res.out, "  00000007 38 39")) << res.out;
}

// 'q' on a terminal ends `stream` on a direct source that delivers nothing,
// long before the source's own 16 s of idle time.
TEST(StreamFaults, QuitKeyIsReadForASilentDirectSource) {
  silent_wmls_server server;
  ASSERT_GT(server.port, 0);
  harness::options o;
  o.args = {"stream", "wmls://127.0.0.1:" + std::to_string(server.port) + "/7", "-debug_level", "1"};
  o.pty = true;
  o.keys = {{"connected wmls data socket", 300, "q"}};
  o.timeout_ms = 8000;
  const auto start = std::chrono::steady_clock::now();
  const harness::result res = harness::run(o);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE(res.timed_out) << res.out;
  EXPECT_TRUE(has(res.out, "EOS")) << res.out;
  EXPECT_LT(took.count(), 5000);
}

// An index entry longer than the reader's 1 MiB block (audio that runs on
// after the video has ended) is delivered in pieces: the copy through the
// tsindexer URL holds every byte of the recording after the PAT and PMT.
TEST(StreamFaults, IndexedEntryOfMoreThanOneBlockIsDelivered) {
  REQUIRE_PEER("command -v ffmpeg");
  fixture_dir dir;
  const std::string make = "cd '" + dir.path +
                           "' && ffmpeg -v error -f lavfi -i testsrc=size=352x288:rate=25:duration=2 -f lavfi -i "
                           "sine=sample_rate=48000:duration=60 -c:v mpeg2video -g 12 -c:a mp2 -b:a 384k -f mpegts "
                           "tail.ts && cp tail.ts original.ts";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string original = harness::read_file(dir.path + "/original.ts");
  ASSERT_GT(original.size(), 3u << 20);
  harness::options o;
  o.cwd = dir.path;
  o.args = {"tsindexer", "tail.ts"};
  ASSERT_EQ(harness::run(o).status, 0);

  o.args = {"cp", "tsindexer://tail.ts", "copy.ts"};
  harness::result res = harness::run(o);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  const std::string copy = harness::read_file(dir.path + "/copy.ts");
  ASSERT_GE(copy.size(), original.size());
  EXPECT_TRUE(copy.compare(copy.size() - original.size(), std::string::npos, original) == 0)
      << copy.size() << " bytes copied of " << original.size();

  // The stream's offset reaches the end of the recording before EOS.
  o.args = {"stream", "tsindexer://tail.ts"};
  res = harness::run(o);
  const std::string end = "/" + std::to_string(original.size()) + "/" + std::to_string(original.size()) + ", ";
  EXPECT_TRUE(has(res.out, end + "ct=")) << res.out.substr(res.out.size() > 600 ? res.out.size() - 600 : 0);
  EXPECT_TRUE(has(res.out, "EOS"));
}
