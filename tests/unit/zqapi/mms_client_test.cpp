// The MMS client against a scripted server on loopback: each case is a list
// of steps (await one command of the client, then send bytes), so hostile
// replies are exact bytes, not what a well-behaved server would send.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/asf_guids.h"
#include "source.zqapi/mms.h"
#include "source.zqapi/stream.h"
#include "source/break.h"
#include "tests/support/asf_builder.h"
#include "tests/support/loopback.h"
#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;
using stream_test::collected;
using stream_test::drain;
using asf_builder::le16;
using asf_builder::le32;

std::string reply(std::uint32_t id, std::uint32_t status = 0, const std::string &body_in = "") {
  std::string body = body_in;
  body.resize((body.size() + 7) / 8 * 8, '\0');
  return le32(1) + le32(0xB00BFACE) + le32(body.size() + 32) + le32(0x20534D4D) + le32(body.size() / 8 + 4) +
         le32(0) + std::string(8, '\0') + le32(body.size() / 8 + 2) + le32(0x00040000 | id) + le32(status) + le32(0) +
         body;
}
// A command head announcing length L, nothing after it.
std::string head_with_length(std::uint32_t length) {
  return le32(1) + le32(0xB00BFACE) + le32(length) + le32(0x20534D4D);
}
std::string data(std::uint8_t type, const std::string &body, std::uint8_t flags = 0x0C, std::size_t length = 0) {
  return le32(0) + std::string(1, static_cast<char>(type)) + std::string(1, static_cast<char>(flags)) +
         le16(length != 0 ? length : body.size() + 8) + body;
}

constexpr std::uint32_t k_packet = 1000;
// An ASF header of `streams` audio streams (numbers 2, 3, ...) and the head
// of its Data Object, as header packets carry it.
std::string asf_head(int streams = 2, std::uint32_t packet = k_packet) {
  std::vector<std::string> objects = {asf_builder::file_properties(0, packet, packet)};
  for (int i = 0; i < streams; ++i) objects.push_back(asf_builder::audio_stream(static_cast<std::uint8_t>(2 + i)));
  return asf_builder::header(objects) + asf_builder::data_object("", 4, 50 + 4 * k_packet);
}

struct step {
  int await = 0;      // command id to read first (0: none)
  std::string send;   // then these bytes
  bool close = false; // then close the connection
};

struct logged {
  std::uint32_t id, sequence, p1, p2, body;
};

// Accepts one client and plays the steps; afterwards reads and logs what
// the client sends until it goes or the server is stopped.
class script_server {
 public:
  explicit script_server(std::vector<step> steps) : steps_(std::move(steps)) {
    listener_ = loopback::bound_socket(SOCK_STREAM, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~script_server() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::string url(const std::string &path = "/a.wmv") const {
    return "mms://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<logged> log() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  // The log once it holds at least count commands (or after ms).
  std::vector<logged> log_of(std::size_t count, int ms = 2000) {
    for (int waited = 0; waited < ms && log().size() < count; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log();
  }

 private:
  bool read_exact(int fd, std::string &out, std::size_t n) {
    while (out.size() < n && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char b[65536];
      const ssize_t got = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(b, static_cast<std::size_t>(got));
    }
    return out.size() == n;
  }
  static std::uint32_t u32(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  bool read_command(int fd) {
    std::string m;
    if (!read_exact(fd, m, 16)) return false;
    const std::uint32_t length = u32(m, 8);
    if (length > 65536 || !read_exact(fd, m, 16 + length)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back({u32(m, 36) & 0xFFFF, u32(m, 20), u32(m, 40), u32(m, 44), length - 32});
    return true;
  }
  void send_all(int fd, const std::string &bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void run() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
    }
    if (fd < 0) return;
    for (const step &s : steps_) {
      if (s.await != 0) {
        // Pongs and other commands in between are logged and skipped.
        bool found = false;
        while (!found && read_command(fd)) found = log().back().id == static_cast<std::uint32_t>(s.await);
        if (!found) break;
      }
      send_all(fd, s.send);
      if (s.close) {
        close(fd);
        return;
      }
    }
    while (!stop_ && read_command(fd)) {
    }
    close(fd);
  }

  std::vector<step> steps_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<logged> log_;
};

std::vector<step> opening() {
  return {{0x01, reply(0x01, 0, std::string(48, '\0'))}, {0x02, reply(0x02)}, {0x05, reply(0x06, 0, std::string(100, '\0'))},
          {0x15, reply(0x11) + data(2, asf_head())}, {0x33, reply(0x21)}};
}
std::vector<step> opening_from(std::size_t k) {
  const std::vector<step> all = opening();
  return std::vector<step>(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
}
std::vector<step> plus(std::vector<step> a, const std::vector<step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string media(std::size_t size, char fill = 'm') { return data(4, std::string(size, fill), 0); }

class MmsClient : public captured {
 protected:
  void TearDown() override {
    if (mms_ != nullptr) mms_ = zqapi_close_mms(mms_);
    captured::TearDown();
  }
  ts_zqapi_mms *open(const std::string &url, t_zqapi_int recv_timeout = 3000) {
    mms_ = zqapi_open_mms();
    mms_->recv_timeout = recv_timeout;
    EXPECT_EQ(mms_->set_uri(mms_, "%s", url.c_str()), 1);
    return mms_;
  }
  // Packets until none is left and the state is not "playing", bounded.
  struct taken {
    std::vector<std::size_t> sizes;
    t_zqapi_int state = 0;
  };
  taken take_all(int max_ms = 5000) {
    taken t;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < end) {
      ts_zqapi_mms_packet *p = mms_->get_packet(mms_, &t.state);
      if (p != nullptr) {
        t.sizes.push_back(p->size);
        mms_->free_packet(mms_, p);
        continue;
      }
      if (t.state != 0) break;
    }
    return t;
  }
  ts_zqapi_mms *mms_ = nullptr;
};

TEST_F(MmsClient, SetUriForms) {
  struct row {
    const char *url;
    t_zqapi_int result;
    int port;
    const char *message;
  } rows[] = {
      {"mms://host.example/a.wmv", 1, 1755, nullptr},
      {"mms://10.0.0.1:8080/dir/a.wmv", 1, 8080, nullptr},
      {"mms:///a.wmv", -1, 0, "need host name"},
      {"mms://host.example", -1, 0, "need asset"},
      {"mms://host.example/", -1, 0, "need asset"},
      {"mms://host.example:99999/a", -1, 0, "invalid port"},
  };
  ts_zqapi_mms *mms = zqapi_open_mms();
  for (const row &r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(mms->set_uri(mms, "%s", r.url), r.result);
    if (r.result == 1) {
      EXPECT_EQ(mms->base.uri->port, r.port);
    }
    if (r.message != nullptr) {
      EXPECT_TRUE(asserted(r.message));
    }
  }
  EXPECT_EQ(mms->set_uri(mms, "mms://%s:%d/%s", "h", 1, "x"), 1);
  EXPECT_STREQ(mms->base.uri->uri, "mms://h:1/x");
  EXPECT_EQ(mms->set_uri(mms, nullptr), 1);
  EXPECT_EQ(mms->base.uri, nullptr);
  EXPECT_EQ(mms->connect(mms), -1);
  EXPECT_TRUE(asserted("need set_uri"));
  zqapi_close_mms(mms);
}

TEST_F(MmsClient, MethodIdsAndPreconditions) {
  ts_zqapi_mms *mms = zqapi_open_mms();
  struct row {
    t_zqapi_uint method;
    const char *message;
  } rows[] = {
      {0, "invalid method [method=00000000H]"},   {17, "invalid method [method=00000011H]"},
      {18, "invalid method [method=00000012H]"},  {33, "invalid method [method=00000021H]"},
      {34, "invalid method [method=00000022H]"},  {99, "unknown method [method=99]"},
      {64, "need describe"},                      {80, "need describe"},
      {32, "demux error - null specific header"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(mms->method(mms, r.method), 0);
    EXPECT_TRUE(asserted(r.message));
  }
  EXPECT_EQ(mms->method(nullptr, 1), -1);
  t_zqapi_int state = 0;
  EXPECT_EQ(mms->get_packet(nullptr, &state), nullptr);
  EXPECT_EQ(state, -1);
  EXPECT_TRUE(asserted("s_mms != ((struct ts_zqapi_mms *)0)"));
  zqapi_close_mms(mms);
}

// A whole session: the header as the specific header, every stream
// selected, media packets padded to the packet size, end of stream.
TEST_F(MmsClient, SessionFromConnectToEndOfStream) {
  script_server server(plus(opening(), {{0x07, reply(0x05) + media(k_packet) + media(600) + reply(0x1E)}}));
  ts_zqapi_mms *mms = open(server.url());
  ASSERT_EQ(mms->connect(mms), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mms->session.specific_header), mms->session.specific_header_size),
            asf_head());
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_setup), 1);
  EXPECT_EQ(mms->state, 0);
  const taken t = take_all();
  EXPECT_EQ(t.sizes, (std::vector<std::size_t>{k_packet, k_packet}));
  EXPECT_EQ(t.state, 1);
  const auto log = server.log();
  ASSERT_EQ(log.size(), 6u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].sequence, i);
  // Stream switch names the second stream after the first.
  EXPECT_EQ(log[4].id, 0x33u);
  EXPECT_EQ(log[4].p1, 2u);
  EXPECT_EQ(log[4].p2, 0x2FFFFu);
  EXPECT_EQ(log[4].body, 8u);
  EXPECT_EQ(log[5].p2, 0x2FFFFu);
}

struct scripted {
  const char *name;
  std::vector<step> steps;
  // Results of connect, describe, setup (stopping at the first not 1).
  std::vector<t_zqapi_int> results;
  t_zqapi_int final_state;  // of get packet, when setup succeeded
  const char *message;      // printed, or null
  t_zqapi_int recv_timeout = 3000;
};

TEST_F(MmsClient, ScriptedServers) {
  const std::string head = asf_head();
  const scripted cases[] = {
      {"refused protocol", {{0x01, reply(0x03)}}, {0}, 0, "protocol refused by server [method=00000001H]"},
      {"refused asset",
       plus({opening()[0], opening()[1]}, {{0x05, reply(0x06, 0x80070002)}}),
       {1, 0}, 0, "status=80070002H"},
      {"password required", plus({opening()[0], opening()[1]}, {{0x05, reply(0x1A)}}), {1, 0}, 0,
       "password required by server"},
      {"length above 64 KiB", {{0x01, head_with_length(0x10001)}}, {-1}, 0, "command length 65537 above 65536"},
      {"length 2^32-1", {{0x01, head_with_length(0xFFFFFFFF) + std::string(70000, 'x')}}, {-1}, 0,
       "command length 4294967295 above 65536"},
      {"length below a command head", {{0x01, head_with_length(8)}}, {-1}, 0, "command length 8 below 32"},
      {"no signature", {{0x01, "HTTP/1.0 200 OK\r\n\r\n"}}, {-1}, 0, "missing signature"},
      {"data packet shorter than its head", {{0x01, data(4, "", 0, 4)}}, {-1}, 0, "data packet length 4 below 8"},
      {"closed before a reply", {{0x01, "", true}}, {-1}, 0, "disconnected by server [recv]"},
      {"closed mid command", {{0x01, reply(0x01).substr(0, 30), true}}, {-1}, 0, "disconnected by server [recv]"},
      {"silent on open file", {opening()[0], opening()[1]}, {1, 0}, 0, nullptr, 300},
      {"header that ends the stream",
       plus({opening()[0], opening()[1], opening()[2]}, {{0x15, reply(0x11) + data(2, head.substr(0, 100)) + reply(0x1E)}}),
       {1, 0}, 0, "demux error - more header object"},
      {"unknown command while playing", plus(opening(), {{0x07, reply(0x05) + media(100) + reply(0x77)}}), {1, 1, 1}, -1,
       "unknown command [method=00000000H, command=00000077H]"},
      // Every media packet is padded to the header's size: one no data
      // packet can carry is refused before anything is allocated at it.
      {"packet size above what a data packet carries",
       plus({opening()[0], opening()[1], opening()[2]}, {{0x15, reply(0x11) + data(2, asf_head(2, 0x7FFFFFF0))}}),
       {1, -1}, 0, "invalid packet size [packet_size=2147483632]"},
      {"media packet longer than the packet size", plus(opening(), {{0x07, reply(0x05) + media(k_packet + 1)}}),
       {1, 1, 1}, -1, "media packet longer than the packet size"},
      {"closed while playing", plus(opening(), {{0x07, reply(0x05) + media(10), true}}), {1, 1, 1}, -1,
       "disconnected by server [recv]"},
      {"silent while playing", plus(opening(), {{0x07, reply(0x05) + media(10)}}), {1, 1, 1}, -1, "no data from server",
       400},
      // A media packet ends the wait for start playing and is queued; the
      // reply itself, coming later, is skipped.
      {"media before the start reply", plus(opening(), {{0x07, media(10) + reply(0x05) + reply(0x1E)}}), {1, 1, 1}, 1,
       nullptr},
      // Header packets outside read block are dropped.
      {"header packet before read block",
       plus(plus({{0x01, reply(0x01) + data(2, "junk")}}, opening_from(1)), {{0x07, reply(0x05) + reply(0x1E)}}),
       {1, 1, 1}, 1, nullptr},
  };
  for (const scripted &c : cases) {
    SCOPED_TRACE(c.name);
    script_server server(c.steps);
    ts_zqapi_mms *mms = open(server.url(), c.recv_timeout);
    const auto start = std::chrono::steady_clock::now();
    std::vector<t_zqapi_int> results;
    results.push_back(mms->connect(mms));
    if (results.back() == 1) results.push_back(mms->method(mms, def_zqapi_mms_method_describe));
    if (results.back() == 1) results.push_back(mms->method(mms, def_zqapi_mms_method_setup));
    EXPECT_EQ(results, c.results);
    if (results.size() == 3 && results.back() == 1 && c.final_state != 0) {
      EXPECT_EQ(take_all().state, c.final_state);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, c.recv_timeout + 1500) << "failed late";
    if (c.message != nullptr) {
      EXPECT_TRUE(asserted(c.message)) << c.message;
    }
    mms_ = zqapi_close_mms(mms_);
  }
}

TEST_F(MmsClient, PingIsAnsweredWithTheCurrentSequence) {
  std::vector<step> steps = opening();
  steps[2].send = reply(0x1B) + steps[2].send;  // while open file waits
  steps.push_back({0x07, reply(0x05) + reply(0x1B) + media(10) + reply(0x1E)});
  script_server server(steps);
  ts_zqapi_mms *mms = open(server.url());
  ASSERT_EQ(mms->connect(mms), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_setup), 1);
  EXPECT_EQ(take_all().sizes.size(), 1u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const logged &l : server.log_of(8)) seen.emplace_back(l.id, l.sequence);
  using p = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(seen, (std::vector<p>{{0x01, 0}, {0x02, 1}, {0x05, 2}, {0x1B, 2}, {0x15, 3}, {0x33, 4}, {0x07, 5}, {0x1B, 5}}));
}

// Streams beyond the seventh still fit: the stream list is sized from the
// count; a header without streams fails setup instead of underflowing.
TEST_F(MmsClient, StreamSwitchListSizedFromTheCount) {
  for (int streams : {0, 1, 9}) {
    SCOPED_TRACE(streams);
    std::vector<step> steps = opening();
    steps[3].send = reply(0x11) + data(2, asf_head(streams));
    steps.push_back({0x07, reply(0x05)});
    script_server server(steps);
    ts_zqapi_mms *mms = open(server.url());
    ASSERT_EQ(mms->connect(mms), 1);
    ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
    EXPECT_EQ(mms->method(mms, def_zqapi_mms_method_setup), streams == 0 ? 0 : 1);
    if (streams == 0) {
      EXPECT_TRUE(asserted("can not select streams [count=0"));
    } else {
      const logged l = server.log().at(4);
      EXPECT_EQ(l.id, 0x33u);
      EXPECT_EQ(l.p1, static_cast<std::uint32_t>(streams));
      EXPECT_EQ(l.body, (6u * (streams - 1) + 2 + 7) / 8 * 8);
    }
    mms_ = zqapi_close_mms(mms_);
  }
}

// Header packets that never complete are cut off at the parser's limit.
TEST_F(MmsClient, EndlessHeaderIsCapped) {
  std::string flood = reply(0x11) + data(2, asf_head().substr(0, 30), 0x04);
  for (int i = 0; i < 80; ++i) flood += data(2, std::string(65000, '\0'), 0x04);
  std::vector<step> steps = {opening()[0], opening()[1], opening()[2], {0x15, flood}};
  script_server server(steps);
  ts_zqapi_mms *mms = open(server.url());
  ASSERT_EQ(mms->connect(mms), 1);
  EXPECT_EQ(mms->method(mms, def_zqapi_mms_method_describe), -1);
  EXPECT_LE(mms->session.header.size(), 4194304u);
}

// Media packets no one takes: past 1 MiB queued the next one fails the read.
TEST_F(MmsClient, QueueOverflowFailsTheRead) {
  std::string burst;
  for (int i = 0; i < 1100; ++i) burst += media(k_packet);
  script_server server(plus(opening(), {{0x07, reply(0x05) + burst}}));
  ts_zqapi_mms *mms = open(server.url());
  ASSERT_EQ(mms->connect(mms), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_setup), 1);
  // Each pause waits for a reply that a media packet ends, queueing it.
  t_zqapi_int r = 1;
  for (int i = 0; i < 1200 && r == 1; ++i) r = mms->method(mms, def_zqapi_mms_method_pause);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(asserted("overflow packet buffer [method=00000050H, packet_size=1000]"));
  EXPECT_LE(mms->queued_bytes, 1048576u + k_packet);
}

// A reader thread and a control thread on one client: the control thread's
// calls get the lock within a wait slice, and a disconnect ends the reader.
TEST_F(MmsClient, ReaderAndControlThreadsShareTheClient) {
  script_server server(plus(opening(), {{0x07, reply(0x05) + media(10) + media(20)}}));
  ts_zqapi_mms *mms = open(server.url());
  ASSERT_EQ(mms->connect(mms), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_setup), 1);
  std::atomic<int> packets{0}, last_state{0};
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {  // 200 waits of at most 100 ms
      t_zqapi_int state = 0;
      ts_zqapi_mms_packet *p = mms->get_packet(mms, &state);
      if (p != nullptr) ++packets;
      mms->free_packet(mms, p);
      last_state = state;
      if (p == nullptr && state != 0) return;
    }
  });
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mms->method(mms, def_zqapi_mms_method_play), 0);  // no command, only the lock
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mms->disconnect(mms), 1);
  reader.join();
  EXPECT_EQ(packets.load(), 2);
  EXPECT_EQ(last_state.load(), 1);
}

// Waiting for packets from a silent server sleeps: get packet waits up to
// its slice on the socket instead of polling it in a loop.
TEST_F(MmsClient, SilenceCostsNoProcessorTime) {
  script_server server(plus(opening(), {{0x07, reply(0x05)}}));
  ts_zqapi_mms *mms = open(server.url(), 1500);
  ASSERT_EQ(mms->connect(mms), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 1);
  ASSERT_EQ(mms->method(mms, def_zqapi_mms_method_setup), 1);
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const double before = cpu_ms();
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  t_zqapi_int state = 0;
  for (; calls < 100 && state == 0; ++calls) EXPECT_EQ(mms->get_packet(mms, &state), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(state, -1);  // silence past the receive time-out
  EXPECT_TRUE(asserted("no data from server"));
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LE(calls, 20) << "each call waits about 100 ms";
  EXPECT_LT(cpu_ms() - before, 150.0);
}

// A server that floods pings and reads nothing fills the connection: the
// pong that cannot go out in time ends the method instead of blocking, and
// one cut part way through drops the connection (it has lost its framing).
TEST_F(MmsClient, PongThatCannotBeSentEndsTheWait) {
  std::string flood;
  for (int i = 0; i < 200000; ++i) flood += reply(0x1B);
  script_server server({opening()[0], opening()[1], {0x05, flood}});
  ts_zqapi_mms *mms = open(server.url());
  mms->send_timeout = 300;
  ASSERT_EQ(mms->connect(mms), 1);
  const auto start = std::chrono::steady_clock::now();
  const t_zqapi_int r = mms->method(mms, def_zqapi_mms_method_describe);
  // Taking in the flood until the connection is full lasts seconds under
  // TSan on a loaded machine; a pong sent without its 300 ms would block for
  // the default 16 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8000));
  EXPECT_LE(r, 0);
  if (r < 0) {
    EXPECT_TRUE(asserted("disconnected from server [send]"));
    EXPECT_EQ(mms->method(mms, def_zqapi_mms_method_describe), -1);
    EXPECT_TRUE(asserted("connection drop"));
  }
}

// The break flag ends a wait on a silent server within a slice.
TEST_F(MmsClient, BreakEndsAWait) {
  script_server server({opening()[0], opening()[1]});
  ts_zqapi_mms *mms = open(server.url(), 16000);
  ASSERT_EQ(mms->connect(mms), 1);
  std::thread breaker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    corvex_set_global_break(1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mms->method(mms, def_zqapi_mms_method_describe), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
  breaker.join();
  corvex_set_global_break(0);
}

// The "mms" row of the source table: header first, then the media packets.
TEST_F(MmsClient, StreamSourceDeliversHeaderThenPackets) {
  script_server server(plus(opening(), {{0x07, reply(0x05) + media(k_packet) + media(300) + reply(0x1E)}}));
  ts_zqapi_stream *s = zqapi_open_stream(server.url().c_str());
  ASSERT_EQ(s->start(s), 1);
  const collected c = drain(s);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.bytes, asf_head() + std::string(k_packet, 'm') + std::string(300, 'm') + std::string(k_packet - 300, '\0'));
  EXPECT_EQ(s->check_eos(s), 1);
  zqapi_close_stream(s);
}

}  // namespace
