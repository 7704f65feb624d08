// The FTP client's parsers (replies, PASV/EPSV/SIZE, NLST names, progress)
// and the "ftp" stream source against real servers: stalls, pauses, 426.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/ftp.h"
#include "source.zqapi/stream.h"
#include "tests/support/files.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/pieces.h"
#include "tests/support/stream_test_util.h"

namespace {

using Reader = zqapi_ftp_reply_reader;

// Every line the reader gives for input cut as `how`, as "code|more|cont|text".
std::vector<std::string> read_lines(const std::string &input, support::cut how, t_zqapi_int *error = nullptr) {
  Reader reader;
  std::vector<std::string> out;
  t_zqapi_int failed = 0;
  support::push_in_pieces(input.data(), input.size(), how, [&](const char *data, std::size_t size) {
    reader.push(reinterpret_cast<const unsigned char *>(data), size);
    ts_zqapi_ftp_reply_line line;
    t_zqapi_int r;
    while ((r = reader.pull(line)) != Reader::def_need_more) {
      if (r < 0 && r != Reader::def_malformed) {
        failed = r;
        return false;
      }
      if (r == Reader::def_line)
        out.push_back(std::to_string(line.code) + "|" + (line.more ? "m" : "-") + "|" + (line.continuation ? "c" : "-") +
                      "|" + line.text);
    }
    return true;
  });
  if (error != nullptr) *error = failed;
  return out;
}

TEST(FtpReplyReader, SameLinesWhateverTheCut) {
  const std::string input =
      "\r\n220-Welcome\r\n230 still the welcome\r\n 123 text\r\n220 ready\r\n331 password please\r\n"
      "211-Features:\n MDTM\n211-not the end\n211 End\r\n226\r\n";
  const std::vector<std::string> expected = {
      "220|m|-|Welcome", "220|m|c|230 still the welcome", "220|m|c| 123 text", "220|-|-|ready",
      "331|-|-|password please", "211|m|-|Features:", "211|m|c| MDTM", "211|m|c|211-not the end", "211|-|-|End",
      "226|-|-|"};
  for (std::size_t piece : support::k_piece_sizes) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_lines(input, support::cut(piece)), expected);
  }
  EXPECT_EQ(read_lines(input, support::cut(0, 5, 9)), expected);
}

TEST(FtpReplyReader, OverlongAndEndlessRepliesAreErrors) {
  t_zqapi_int error = 0;
  const std::string overlong = "220 " + std::string(def_zqapi_ftp_reply_line_limit + 10, 'x') + "\r\n";
  read_lines(overlong, support::cut(1316), &error);
  EXPECT_EQ(error, Reader::def_too_long);
  // A line that never ends is caught before its end arrives.
  read_lines("220 " + std::string(def_zqapi_ftp_reply_line_limit + 10, 'x'), support::cut(4096), &error);
  EXPECT_EQ(error, Reader::def_too_long);
  std::string endless = "220-start\r\n";
  for (std::size_t i = 0; i < def_zqapi_ftp_reply_lines_limit + 5; ++i) endless += "220-again\r\n";
  read_lines(endless, support::cut(1316), &error);
  EXPECT_EQ(error, Reader::def_too_many);
}

TEST(FtpParsers, PasvEpsvSizePwd) {
  struct pasv_row {
    const char *text;
    bool ok;
    int port;
  };
  for (const pasv_row &r : std::initializer_list<pasv_row>{
           {"Entering Passive Mode (127,0,0,1,195,80).", true, 195 * 256 + 80},
           {"=127,0,0,1,0,21", true, 21},
           {"(127,0,0,1,256,1)", false, 0},
           {"(127,0,0,1,0,0)", false, 0},
           {"(127,0,0,1,1)", false, 0},
           {"(1270,0,0,1,1,1)", false, 0},
           {"(99999999999999999999,0,0,1,1,1)", false, 0},
           {"no numbers", false, 0}}) {
    SCOPED_TRACE(r.text);
    unsigned char address[4];
    int port = 0;
    EXPECT_EQ(zqapi_ftp_parse_pasv(r.text, address, port), r.ok);
    if (r.ok) {
      EXPECT_EQ(port, r.port);
    }
  }
  for (const pasv_row &r : std::initializer_list<pasv_row>{{"Entering Extended Passive Mode (|||40000|)", true, 40000},
                                                           {"(!!!21!)", true, 21},
                                                           {"(|||65536|)", false, 0},
                                                           {"(|||0|)", false, 0},
                                                           {"(||40000|)", false, 0},
                                                           {"(|||40000)", false, 0},
                                                           {"|||40000|", false, 0}}) {
    SCOPED_TRACE(r.text);
    int port = 0;
    EXPECT_EQ(zqapi_ftp_parse_epsv(r.text, port), r.ok);
    if (r.ok) {
      EXPECT_EQ(port, r.port);
    }
  }
  struct size_row {
    const char *text;
    bool ok;
    t_zqapi_uint64 size;
  };
  for (const size_row &r : std::initializer_list<size_row>{{"0", true, 0},
                                                           {"1048576", true, 1048576},
                                                           {" 12 ", true, 12},
                                                           {"9223372036854775807", true, 9223372036854775807ull},
                                                           {"9223372036854775808", false, 0},
                                                           {"-5", false, 0},
                                                           {"12abc", false, 0},
                                                           {"", false, 0}}) {
    SCOPED_TRACE(r.text);
    t_zqapi_uint64 size = 0;
    EXPECT_EQ(zqapi_ftp_parse_size(r.text, size), r.ok);
    if (r.ok) {
      EXPECT_EQ(size, r.size);
    }
  }
  std::string dir;
  EXPECT_TRUE(zqapi_ftp_parse_pwd("\"/pub/\"\"odd\"\" dir\" is current", dir));
  EXPECT_EQ(dir, "/pub/\"\"odd\"\" dir");
  EXPECT_FALSE(zqapi_ftp_parse_pwd("no quote", dir));
}

TEST(FtpNames, SplitterAndPlainNames) {
  const std::string listing = "a.ts\r\nsub/b.ts\n\nbad\rname\nbell\x07.ts\r\nlast";
  for (std::size_t piece : support::k_piece_sizes) {
    SCOPED_TRACE(piece);
    zqapi_ftp_name_splitter splitter;
    std::vector<std::string> names;
    support::push_in_pieces(listing.data(), listing.size(), support::cut(piece), [&](const char *d, std::size_t n) {
      splitter.push(reinterpret_cast<const unsigned char *>(d), n);
    });
    splitter.finish();
    std::string name;
    while (splitter.pull(name) == 1) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.ts", "sub/b.ts", "last"}));
    EXPECT_EQ(splitter.rejected(), 2u);
  }
  for (const char *bad : {"", ".", "..", "a/b", "/etc"}) EXPECT_FALSE(zqapi_ftp_plain_base_name(bad)) << bad;
  EXPECT_TRUE(zqapi_ftp_plain_base_name("..hidden"));
  EXPECT_FALSE(zqapi_ftp_safe_argument("a\r\nDELE b"));
  EXPECT_FALSE(zqapi_ftp_safe_argument("a\n"));
  EXPECT_TRUE(zqapi_ftp_safe_argument("plain name.ts"));
}

TEST(FtpProgress, NoDivisionByZero) {
  // No time yet, no rate, no size: all zero, nothing divided by zero.
  ts_zqapi_ftp_progress p = zqapi_ftp_progress(1000, 0, 5000);
  EXPECT_EQ(p.rate, 0u);
  EXPECT_EQ(p.eta_minutes, 0u);
  p = zqapi_ftp_progress(0, 1000, 5000);
  EXPECT_EQ(p.rate, 0u);
  p = zqapi_ftp_progress(1000000, 1000, 0);
  EXPECT_EQ(p.rate, 1000000u);
  EXPECT_EQ(p.eta_seconds, 0u);
  EXPECT_STREQ(p.prefix, "M");
  EXPECT_EQ(p.whole, 8u);
  p = zqapi_ftp_progress(1000000, 1000, 61000000);
  EXPECT_EQ(p.eta_minutes, 1u);
  EXPECT_EQ(p.eta_seconds, 0u);
  p = zqapi_ftp_progress(UINT64_MAX / 2, 1, 0);  // no overflow into nonsense
  EXPECT_GT(p.rate, 0u);
}

// ---- against servers ----------------------------------------------------------------

class FtpService : public stream_test::captured {
 protected:
  void SetUp() override {
    REQUIRE_FTP_PEERS();
    captured::SetUp();
    saved_ = g_zqapi_ftp_default_timeouts;
    work_ = support::temp_dir();
    root_ = work_ + "/root";
    std::system(("mkdir -p '" + root_ + "' && chmod 755 '" + work_ + "' '" + root_ + "'").c_str());
    data_ = stream_test::pattern(1000000, 3);
    support::write_file(root_ + "/f.bin", data_);
    std::system(("chmod 644 '" + root_ + "/f.bin'").c_str());
  }
  void TearDown() override {
    g_zqapi_ftp_default_timeouts = saved_;
    captured::TearDown();
    if (!work_.empty()) support::remove_tree(work_);
  }
  std::string url(int port, const char *scheme = "ftp@passive") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/f.bin";
  }
  static std::string reports() {
    std::lock_guard<std::mutex> guard(stream_test::g_lock);
    std::string all;
    for (const std::string &a : stream_test::g_asserts) all += a + "\n";
    return all + stream_test::g_console;
  }
  ts_zqapi_ftp_timeouts saved_{};
  std::string work_, root_, data_;
};

// A server that is not there, or refuses the file: the start fails with a
// clear report (FTP and its kvf rows alike).
TEST_F(FtpService, StartFailuresAreClear) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  const int closed = ftp_peers::free_port();
  for (const std::string &u : {"ftp://127.0.0.1:" + std::to_string(closed) + "/f.bin",
                               "kvf1://127.0.0.1:" + std::to_string(closed) + "/f.bin",
                               "ftp://127.0.0.1:" + std::to_string(server.port()) + "/missing.bin"}) {
    SCOPED_TRACE(u);
    ts_zqapi_stream *s = zqapi_open_stream(u.c_str());
    EXPECT_EQ(s->start(s), 0);
    zqapi_close_stream(s);
  }
  EXPECT_TRUE(asserted("can not connect"));
  EXPECT_TRUE(asserted("size quary failed [550"));
}

// A server that stops sending: the stream ends as failed after the data
// time-out, not hanging and not as a clean end.
TEST_F(FtpService, StalledTransferFailsTheStream) {
  g_zqapi_ftp_default_timeouts.data_ms = 1500;
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "stall"));
  ts_zqapi_stream *s = zqapi_open_stream(url(server.port()).c_str());
  ASSERT_EQ(s->start(s), 1);
  const auto c = stream_test::drain(s, 10000);
  EXPECT_TRUE(c.ended);
  EXPECT_LT(c.bytes.size(), data_.size());
  EXPECT_EQ(zqapi_get_stream_error(s), 1);
  EXPECT_NE(console().find("ftp server dead or un-pluged cable ?"), std::string::npos) << reports();
  zqapi_close_stream(s);
}

// A slow server leaves the client with nothing to hand out for a while,
// again and again: that is "nothing yet", never the end of the file.
TEST_F(FtpService, SlowServerIsReadToTheEnd) {
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "throttled"));
  ts_zqapi_stream *s = zqapi_open_stream(url(server.port()).c_str());
  ASSERT_EQ(s->start(s), 1);
  const auto c = stream_test::drain(s, 20000);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0) << reports();
  EXPECT_EQ(c.bytes.size(), data_.size());
  EXPECT_TRUE(c.bytes == data_);
  zqapi_close_stream(s);
}

// A pause longer than the data time-out neither ends nor fails the transfer.
TEST_F(FtpService, PauseIsNotAStall) {
  // The throttled server itself pauses up to 2 s between its bursts.
  g_zqapi_ftp_default_timeouts.data_ms = 3000;
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "throttled"));
  ts_zqapi_stream *s = zqapi_open_stream(url(server.port()).c_str());
  ASSERT_EQ(s->start(s), 1);
  auto first = stream_test::drain(s, 10000, 1);
  ASSERT_FALSE(first.bytes.empty());
  ASSERT_EQ(s->pause(s, nullptr), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  ASSERT_EQ(s->resume(s), 1);
  const auto rest = stream_test::drain(s, 20000);
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 0) << reports();
  EXPECT_TRUE(first.bytes + rest.bytes == data_);
  zqapi_close_stream(s);
}

// 426 after the data, a SIZE larger than what arrives: failures, not ends.
TEST_F(FtpService, ErrorsMarkTheStreamFailed) {
  for (const char *mode : {"abort426", "sizelong"}) {
    SCOPED_TRACE(mode);
    ftp_peers::odd server;
    ASSERT_TRUE(server.start(work_, root_, mode));
    ts_zqapi_stream *s = zqapi_open_stream(url(server.port()).c_str());
    ASSERT_EQ(s->start(s), 1);
    const auto c = stream_test::drain(s, 10000);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(zqapi_get_stream_error(s), 1);
    zqapi_close_stream(s);
  }
}

// Burst gathers bytes into whole buffers, but against a slow server (a
// steady 200 kB/s, a 512 KiB buffer taking 2.6 s to fill) it hands out what
// it holds once the oldest byte has waited a second: the consumer is fed
// steadily and the held time never counts toward the stall rule.  Without
// burst every piece goes out as it comes.  A throttled pyftpdlib (bursts of
// half a megabyte, then pauses) gives the same bytes either way.
TEST_F(FtpService, BurstGathersButNeverStarvesNorStalls) {
  g_zqapi_ftp_default_timeouts.data_ms = 2500;
  struct row {
    const char *mode;
    int burst;
  };
  std::size_t burst_outs = 0;
  for (const row &r : {row{"trickle", 1}, row{"trickle", 0}, row{"throttled", 1}, row{"throttled", 0}}) {
    SCOPED_TRACE(std::string(r.mode) + " burst " + std::to_string(r.burst));
    {
      std::lock_guard<std::mutex> guard(stream_test::g_lock);
      stream_test::g_console.clear();
    }
    ftp_peers::odd server;
    ASSERT_TRUE(server.start(work_, root_, r.mode));
    ts_zqapi_ftp *ftp = zqapi_open_ftp();
    ftp->burst = r.burst;
    ftp->transfer_mode = def_zqapi_ftp_passive_mode;
    ASSERT_EQ(ftp->connect(ftp, url(server.port(), "ftp").c_str(), 21), 1);
    ASSERT_EQ(ftp->login(ftp, nullptr, nullptr), 1);
    ASSERT_EQ(ftp->type(ftp, "I"), 1);
    ASSERT_EQ(ftp->open_stream(ftp, 0, "RETR f.bin", false), 1);
    std::string got;
    std::vector<std::size_t> outs;
    std::int64_t last = corvex_monotonic_ms(), longest_gap = 0;
    const std::int64_t start = last;
    std::string trace;  // size@ms of every hand-out, for the failure report
    std::vector<unsigned char> buffer(def_zqapi_ftp_data_buffer_size);
    t_zqapi_ssize n;
    while ((n = ftp->get_stream(ftp, buffer.data(), buffer.size(), 100)) >= 0 &&
           corvex_monotonic_ms() < start + 20000) {
      if (n == 0) continue;
      const std::int64_t now = corvex_monotonic_ms();
      longest_gap = std::max(longest_gap, now - last);
      last = now;
      outs.push_back(static_cast<std::size_t>(n));
      trace += std::to_string(n) + "@" + std::to_string(now - start) + " ";
      got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(ftp->close_stream(ftp), 1) << reports();
    zqapi_close_ftp(ftp);
    EXPECT_TRUE(got == data_) << got.size();
    EXPECT_EQ(console().find("ftp server dead"), std::string::npos) << reports();
    if (std::string(r.mode) != "trickle") continue;
    if (r.burst != 0) {
      burst_outs = outs.size();
      // About a second's worth each, about a second apart.
      for (std::size_t i = 0; i + 1 < outs.size(); ++i) EXPECT_GE(outs[i], 120000u) << trace;
      EXPECT_GE(outs.size(), 4u) << trace;
      EXPECT_LT(longest_gap, 1600) << trace;
    } else {
      EXPECT_GT(outs.size(), 8 * burst_outs) << trace;
    }
  }
}

// Paced, a burst hands out each grant whole as it arrives (400 kB a second
// here): holding a spent grant for more would hand the bytes out in
// lumps a second late, unevenly across the seconds.
TEST_F(FtpService, PacedBurstHandsOutEachGrant) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  ts_zqapi_ftp *ftp = zqapi_open_ftp();
  ftp->bitrate = 3200000;
  ftp->transfer_mode = def_zqapi_ftp_passive_mode;
  ASSERT_EQ(ftp->connect(ftp, url(server.port(), "ftp").c_str(), 21), 1);
  ASSERT_EQ(ftp->login(ftp, nullptr, nullptr), 1);
  ASSERT_EQ(ftp->type(ftp, "I"), 1);
  ASSERT_EQ(ftp->open_stream(ftp, 0, "RETR f.bin", false), 1);
  std::string got, trace;
  std::vector<std::size_t> outs;
  std::vector<unsigned char> buffer(def_zqapi_ftp_data_buffer_size);
  const std::int64_t start = corvex_monotonic_ms();
  t_zqapi_ssize n;
  while ((n = ftp->get_stream(ftp, buffer.data(), buffer.size(), 100)) >= 0 &&
         corvex_monotonic_ms() < start + 10000) {
    if (n == 0) continue;
    outs.push_back(static_cast<std::size_t>(n));
    trace += std::to_string(n) + "@" + std::to_string(corvex_monotonic_ms() - start) + " ";
    got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(ftp->close_stream(ftp), 1);
  zqapi_close_ftp(ftp);
  EXPECT_TRUE(got == data_);
  EXPECT_EQ(outs, (std::vector<std::size_t>{400000, 400000, 200000})) << trace;
}

// The client directly: a transfer refused with 425 is tried again in the
// other mode, and the resumed transfer still starts at its offset (REST is
// sent again).
TEST_F(FtpService, FallbackKeepsTheOffset) {
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "retr425"));
  ts_zqapi_ftp *ftp = zqapi_open_ftp();
  ftp->transfer_mode = def_zqapi_ftp_passive_mode;
  ASSERT_EQ(ftp->connect(ftp, url(server.port(), "ftp").c_str(), 21), 1);
  ASSERT_EQ(ftp->login(ftp, nullptr, nullptr), 1);
  ASSERT_EQ(ftp->type(ftp, "I"), 1);
  ASSERT_EQ(ftp->open_stream(ftp, 123456, "RETR f.bin", false), 1);
  EXPECT_EQ(ftp->transfer_mode, def_zqapi_ftp_active_mode);
  std::string got;
  std::vector<unsigned char> buffer(65536);
  const std::int64_t end = corvex_monotonic_ms() + 10000;
  t_zqapi_ssize n;
  while ((n = ftp->get_stream(ftp, buffer.data(), buffer.size(), 100)) >= 0 && corvex_monotonic_ms() < end)
    got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<std::size_t>(n));
  EXPECT_EQ(ftp->close_stream(ftp), 1);
  EXPECT_TRUE(got == data_.substr(123456));
  // A refused transfer (550) in both modes keeps its offset too.
  EXPECT_EQ(ftp->open_stream(ftp, 10, "RETR missing.bin", false), 0);
  EXPECT_NE(ftp->transfer_error & def_zqapi_ftp_error_refused, 0u);
  // CR/LF would smuggle a second command: refused before anything is sent,
  // and the next command still gets its own reply.
  EXPECT_EQ(ftp->user(ftp, "x\r\nDELE f.bin"), 0);
  EXPECT_EQ(ftp->password(ftp, "pw\nQUIT"), 0);
  EXPECT_EQ(ftp->cwd(ftp, "a\rb"), 0);
  EXPECT_EQ(ftp->noop(ftp), 1);
  t_zqapi_uint64 size = 0;
  EXPECT_EQ(ftp->size(ftp, "f.bin", &size), 1);
  EXPECT_EQ(size, data_.size());
  zqapi_close_ftp(ftp);
}

}  // namespace

namespace {

// A scripted server on 127.0.0.1: enough FTP for one active download.
int listen_loopback(int &port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 1);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 1000 && recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void say(int fd, const std::string &text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Connects from `from` to 127.0.0.x:port; -1 when refused.
int connect_from(const char *from, const char *to, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  inet_pton(AF_INET, to, &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
  if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Active mode: the client listens on the command connection's own address
// (not the any-address, so other interfaces cannot reach it) and takes the
// data connection only from the server's host.
TEST(FtpClient, ActiveModeListensOnItsAddressAndTakesOnlyTheServer) {
  int port = 0;
  const int listener = listen_loopback(port);
  std::string port_line, other_interface, foreign_closed;
  std::thread server([&] {
    const int c = accept(listener, nullptr, nullptr);
    say(c, "220 scripted\r\n");
    read_line(c);  // USER
    say(c, "230 in\r\n");
    port_line = read_line(c);
    unsigned h[4], p[2];
    if (std::sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) {
      close(c);
      return;
    }
    const int data_port = static_cast<int>(p[0] * 256 + p[1]);
    say(c, "200 ok\r\n");
    read_line(c);  // RETR
    // Another address of this host cannot reach the listener at all.
    const int other = connect_from("127.0.0.3", "127.0.0.3", data_port);
    other_interface = other < 0 ? "refused" : "reached";
    if (other >= 0) close(other);
    say(c, "150 here it comes\r\n");
    // A foreign host that gets in first is shut out.
    const int foreign = connect_from("127.0.0.2", "127.0.0.1", data_port);
    if (foreign >= 0) {
      timeval wait{5, 0};
      setsockopt(foreign, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte;
      foreign_closed = recv(foreign, &byte, 1, 0) == 0 ? "closed" : "kept";
      close(foreign);
    }
    const int data = connect_from("127.0.0.1", "127.0.0.1", data_port);
    say(data, "payload");
    close(data);
    say(c, "226 done\r\n");
    read_line(c);
    close(c);
  });
  ts_zqapi_ftp *ftp = zqapi_open_ftp();
  ftp->auto_transfer = 0;
  ASSERT_EQ(ftp->connect(ftp, ("ftp@active://127.0.0.1:" + std::to_string(port) + "/x").c_str(), 21), 1);
  ASSERT_EQ(ftp->login(ftp, "u", nullptr), 1);
  ASSERT_EQ(ftp->open_stream(ftp, 0, "RETR x", false), 1);
  std::string got;
  unsigned char buffer[64];
  t_zqapi_ssize n;
  const std::int64_t end = corvex_monotonic_ms() + 10000;
  while ((n = ftp->get_stream(ftp, buffer, sizeof buffer, 100)) >= 0 && corvex_monotonic_ms() < end)
    got.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
  EXPECT_EQ(ftp->close_stream(ftp), 1);
  zqapi_close_ftp(ftp);
  server.join();
  close(listener);
  EXPECT_EQ(port_line.rfind("PORT 127,0,0,1,", 0), 0u) << port_line;
  EXPECT_EQ(other_interface, "refused");
  EXPECT_EQ(foreign_closed, "closed");
  EXPECT_EQ(got, "payload");
}

// Uploads (STOR through put stream) to vsftpd arrive whole in both modes; a
// bitrate limit paces them (1 MB at 400 kB/s: the third grant, two seconds
// in, finishes it) by waiting for the next grant, not by spinning.
TEST_F(FtpService, UploadsArriveWholeAndPaced) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_, false, true));
  struct row {
    const char *scheme;
    t_zqapi_uint64 bitrate;
  };
  for (const row &r : {row{"ftp@passive", 0}, row{"ftp@active", 0}, row{"ftp@passive", 3200000}}) {
    SCOPED_TRACE(std::string(r.scheme) + " " + std::to_string(r.bitrate));
    const std::string name = "up/" + std::string(r.scheme).substr(4) + std::to_string(r.bitrate) + ".bin";
    ts_zqapi_ftp *ftp = zqapi_open_ftp();
    ftp->auto_transfer = 0;
    ftp->bitrate = r.bitrate;
    ASSERT_EQ(ftp->connect(ftp, url(server.port(), r.scheme).c_str(), 21), 1);
    ASSERT_EQ(ftp->login(ftp, nullptr, nullptr), 1);
    ASSERT_EQ(ftp->type(ftp, "I"), 1);
    timespec cpu_start{}, cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const std::int64_t start = corvex_monotonic_ms();
    ASSERT_EQ(ftp->open_stream(ftp, 0, ("STOR " + name).c_str(), true), 1);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data_.data());
    for (std::size_t done = 0; done < data_.size();) {
      const std::size_t piece = std::min<std::size_t>(65536, data_.size() - done);
      ASSERT_EQ(ftp->put_stream(ftp, bytes + done, piece), static_cast<t_zqapi_ssize>(piece));
      done += piece;
    }
    EXPECT_EQ(ftp->close_stream(ftp), 1) << reports();
    const std::int64_t elapsed = corvex_monotonic_ms() - start;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    const double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                       static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    zqapi_close_ftp(ftp);
    EXPECT_TRUE(support::read_file(root_ + "/" + name) == data_);
    if (r.bitrate != 0) {
      EXPECT_GE(elapsed, 1900);
      EXPECT_LT(elapsed, 6000);
      EXPECT_LT(cpu, 0.5);
    }
  }
}

// kvf frames: what one side frames the other reads back, whatever the cut;
// a frame shorter than its length field or with a text longer than the frame
// is an error.
TEST(FtpKvfFrames, RoundTripAndBadFrames) {
  ts_corvex_seed_key key{};
  const unsigned char user_key[16] = {0x12, 0x34, 0x56, 0x78};
  corvex_seed_set_key(&key, user_key);
  const std::vector<std::string> texts = {"220 ready\r\n", "", std::string(40, 'x'), "331-a\r\n331 b\r\n"};
  std::string wire;
  for (const std::string &t : texts) wire += zqapi_ftp_kvf_frame(key, t);
  // A frame with a clear tail: 18 bytes, one block enciphered, two clear.
  std::string plain = std::string("\x05\x00", 2) + "hello" + std::string(11, '\0') + "zz";
  corvex_seed_encrypt_ecb(&key, plain.data(), plain.size());
  wire += std::string("\x12\x00", 2) + plain;
  for (std::size_t piece : support::k_piece_sizes) {
    SCOPED_TRACE(piece);
    zqapi_ftp_kvf_decoder decoder;
    decoder.set_key(key);
    std::vector<std::string> got;
    support::push_in_pieces(wire.data(), wire.size(), support::cut(piece), [&](const char *d, std::size_t n) {
      decoder.push(reinterpret_cast<const unsigned char *>(d), n);
      std::string text;
      t_zqapi_size frame = 0, length = 0;
      while (decoder.pull(text, frame, length) == zqapi_ftp_kvf_decoder::def_text) got.push_back(text);
    });
    std::vector<std::string> want = texts;
    want.push_back("hello");
    EXPECT_EQ(got, want);
  }
  zqapi_ftp_kvf_decoder decoder;
  decoder.set_key(key);
  std::string text;
  t_zqapi_size frame = 0, length = 0;
  decoder.push(reinterpret_cast<const unsigned char *>("\x01\x00x"), 3);
  EXPECT_EQ(decoder.pull(text, frame, length), zqapi_ftp_kvf_decoder::def_short_frame);
  std::string bad = std::string("\x40\x00", 2) + std::string(14, 'y');  // n = 64 in a 16-byte frame
  corvex_seed_encrypt_ecb(&key, bad.data(), bad.size());
  const std::string framed = std::string("\x10\x00", 2) + bad;
  decoder.push(reinterpret_cast<const unsigned char *>(framed.data()), framed.size());
  EXPECT_EQ(decoder.pull(text, frame, length), zqapi_ftp_kvf_decoder::def_bad_size);
  EXPECT_EQ(frame, 16u);
  EXPECT_EQ(length, 64u);
}
