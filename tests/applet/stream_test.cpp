#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "source.zqapi/puts.h"
#include "source/md5.h"
#include "tests/harness/harness.h"
#include "tests/support/loopback.h"
#include "tests/support/pattern.h"
#include "tests/support/peer_tools.h"
#include "tests/support/files.h"

namespace {

// The stand-ins of the build under test: the box's build names its own.
std::string plugin_dir() {
  const char *named = std::getenv("ZAVEZ_TEST_PLUGIN_DIR");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_PLUGIN_DIR);
}

std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

using harness::pattern;

std::string md5_hex(const std::string &data) {
  unsigned char digest[16];
  corvex_md5(data.data(), data.size(), digest);
  char text[33];
  return corvex_md5_hex(digest, text, 0);
}

class StreamApplets : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = harness::temp_dir(); }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(StreamApplets, CpCopiesAndPrintsTheDigest) {
  struct row {
    std::size_t size;
    std::vector<std::string> extra;
    std::size_t from;
  } rows[] = {{200000, {}, 0}, {200000, {"-offset", "1000"}, 1000}, {0, {}, 0}, {32768, {"-direct"}, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    const std::string data = pattern(r.size);
    harness::write_file(path("src"), data);
    unlink(path("dst").c_str());  // an unknown size is shown against the old target's size
    std::vector<std::string> args = {"cp", path("src"), path("dst")};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const harness::result res = harness::run(args);
    const std::string out = plain(res.out);
    EXPECT_EQ(res.status, 0) << out << res.err;
    EXPECT_EQ(harness::read_file(path("dst")), data.substr(r.from));
    EXPECT_NE(out.find("md5sum: " + md5_hex(data.substr(r.from)) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Syncing..."), std::string::npos);
    EXPECT_NE(out.find("Copy \"" + path("src") + "\" to \"" + path("dst") + "\" (total=" +
                       std::to_string((r.size - r.from) / 1024) + "KBytes)"),
              std::string::npos)
        << out;
    struct stat info {};
    ASSERT_EQ(stat(path("dst").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644U);
  }
}

TEST_F(StreamApplets, CpFailuresExitOne) {
  harness::result r = harness::run({"cp", path("missing"), path("dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("can not start stream"), std::string::npos) << r.out;
  // Positional words come first.
  harness::write_file(path("src"), "x");
  r = harness::run({"cp", "-repeat", path("src"), path("dst")});
  EXPECT_NE(r.out.find("Usage: cp <source> <target> [-repeat] [-offset <source offset>] [-direct]\n"),
            std::string::npos);
  // An offset past the end of a source of known size copies nothing and fails.
  r = harness::run({"cp", path("src"), path("dst"), "-offset", "2"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(plain(r.out).find("cp: [ERROR] offset 2 is beyond the end of"), std::string::npos) << r.out;
  EXPECT_NE(access(path("dst").c_str(), F_OK), 0);
  r = harness::run({"cp", path("src"), path("dst"), "-offset", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(harness::read_file(path("dst")), "");
  unlink(path("dst").c_str());
  // A directory as source: the read fails.
  r = harness::run({"cp", dir_, path("dst2")});
  EXPECT_EQ(r.status, 1) << r.out;
  // A target that cannot be written.
  r = harness::run({"cp", path("src"), dir_ + "/no/such/dir/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("s_write_handle != ((__t_zqapi_int__)(-1))"), std::string::npos) << r.out;
}

// Every number on the command line is checked: a bad one is a usage error
// naming the option and the value, and nothing is read or written.
TEST_F(StreamApplets, BadNumbersAreUsageErrors) {
  harness::write_file(path("src"), pattern(5000));
  struct row {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } rows[] = {
      {{"cp", path("src"), path("dst"), "-offset", "xyz"}, "cp: [ERROR] invalid -offset \"xyz\"", "Usage: cp "},
      {{"cp", path("src"), path("dst"), "-offset", "-5"}, "cp: [ERROR] invalid -offset \"-5\"", "Usage: cp "},
      {{"cp", path("src"), path("dst"), "-offset"}, "cp: [ERROR] -offset needs a value", "Usage: cp "},
      {{"stream", path("src"), "-offset", "12abc"}, "stream: [ERROR] invalid -offset \"12abc\"", "Usage: stream "},
      {{"stream", path("src"), "-debug_level", "zz"}, "stream: [ERROR] invalid -debug_level \"zz\"",
       "Usage: stream "},
      {{"stream", path("src"), "-offset", "99999999999999999999"}, "invalid -offset", "Usage: stream "},
      // Help is not a URL.
      {{"stream", "-h"}, "", "Usage: stream "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args.back());
    const harness::result got = harness::run(r.args);
    const std::string out = plain(got.out);
    EXPECT_EQ(got.status, 1) << out;
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_NE(out.find(r.usage), std::string::npos) << out;
    EXPECT_EQ(out.find("s=", 0), std::string::npos) << out;  // nothing was read
    EXPECT_NE(access(path("dst").c_str(), F_OK), 0);
  }
}

// A copy onto its own source is refused before anything is truncated,
// whether the target is the same name, a symbolic link or a hard link.
TEST_F(StreamApplets, CpRefusesToCopyAFileOntoItself) {
  const std::string data = pattern(300000, 7);
  harness::write_file(path("same.ts"), data);
  ASSERT_EQ(symlink(path("same.ts").c_str(), path("link.ts").c_str()), 0);
  ASSERT_EQ(link(path("same.ts").c_str(), path("hard.ts").c_str()), 0);
  for (const std::string &target : {path("same.ts"), path("link.ts"), path("hard.ts")}) {
    for (const std::string &source : {path("same.ts"), "file://" + path("same.ts"), "file@seek://" + path("same.ts")}) {
      SCOPED_TRACE(source + " -> " + target);
      const harness::result r = harness::run({"cp", source, target});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(plain(r.out).find("are the same file"), std::string::npos) << r.out;
      EXPECT_TRUE(harness::read_file(path("same.ts")) == data);
    }
  }
  // Through a link the copy writes the file the link names, and keeps the link.
  harness::write_file(path("other"), "x");
  ASSERT_EQ(symlink(path("other").c_str(), path("to-other").c_str()), 0);
  const harness::result r = harness::run({"cp", path("same.ts"), path("to-other")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::read_file(path("other")) == data);
  struct stat info {};
  ASSERT_EQ(lstat(path("to-other").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // A dangling link: the file it names is made.
  ASSERT_EQ(symlink(path("made").c_str(), path("to-made").c_str()), 0);
  EXPECT_EQ(harness::run({"cp", path("same.ts"), path("to-made")}).status, 0);
  EXPECT_TRUE(harness::read_file(path("made")) == data);
  ASSERT_EQ(lstat(path("to-made").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// A copy that fails on the way leaves the old target as it was (or no target
// at all), and no temporary file behind.
TEST_F(StreamApplets, CpThatFailsLeavesNoCompleteLookingFile) {
  const std::string old_target = pattern(1000, 5);
  harness::write_file(path("dst"), old_target);
  for (const std::string &target : {path("dst"), path("new")}) {
    SCOPED_TRACE(target);
    // The inbr stand-in fails its source once 200000 of 400000 bytes are out.
    harness::options o;
    o.args = {"cp", "inbr://pattern", target};
    o.env = {"LD_LIBRARY_PATH=" + plugin_dir(), "ZQSTUB_INBR_SIZE=400000",
             "ZQSTUB_INBR_FAIL_AT=200000"};
    const harness::result r = harness::run(o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(plain(r.out).find("the source failed"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(harness::read_file(path("dst")) == old_target);
  std::string cmd = "ls -A '" + dir_ + "' > '" + path("ls.txt") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(harness::read_file(path("ls.txt")), "dst\nls.txt\n");
}

// cp reads the URLs of the "inbr" plug-in when it is installed, as stream -ext does.
TEST_F(StreamApplets, CpOpensInbrUrls) {
  harness::options o;
  o.args = {"cp", "inbr://pattern?size=70000", path("dst")};
  o.env = {"LD_LIBRARY_PATH=" + plugin_dir()};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string copied = harness::read_file(path("dst"));
  EXPECT_EQ(copied.size(), 70000U);
  EXPECT_NE(r.out.find("md5sum: " + md5_hex(copied)), std::string::npos) << r.out;
  EXPECT_NE(plain(r.out).find("(total=68KBytes)"), std::string::npos) << r.out;
}

// "q" on the terminal ends a copy whose source has gone quiet; a source of
// unknown size has no other end, so what came is kept.
TEST_F(StreamApplets, CpQuitsOnQ) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    EXPECT_EQ(write(fd, "abc", 3), 3);
    usleep(3000 * 1000);
    close(fd);
  });
  harness::options o;
  o.pty = true;
  o.args = {"cp", path("fifo"), path("dst")};
  o.keys = {{"Copy", 300, "q"}};
  o.timeout_ms = 10000;
  const auto start = std::chrono::steady_clock::now();
  const harness::result r = harness::run(o);
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(harness::read_file(path("dst")), "abc");
}

TEST_F(StreamApplets, CpFromPipeAndFifo) {
  const std::string data = pattern(150000, 3);
  harness::options o;
  o.args = {"cp", "pipe://", path("dst")};
  o.input = data;
  harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(harness::read_file(path("dst")), data);

  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!write(fd, data.data(), data.size());
    close(fd);
  });
  r = harness::run({"cp", "file://" + path("fifo"), path("dst2")});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(harness::read_file(path("dst2")), data);
  EXPECT_NE(r.out.find("md5sum: " + md5_hex(data)), std::string::npos);
}

// A TCP server on loopback that sends data and then closes, or resets.
struct tcp_server {
  int fd = -1;
  int port = 0;
  std::thread thread;
  tcp_server(std::string data, bool reset) {
    fd = loopback::bound_socket(SOCK_STREAM, &port, 1);
    thread = std::thread([this, data = std::move(data), reset] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      (void)!write(c, data.data(), data.size());
      if (reset) {
        usleep(200000);
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(c);
    });
  }
  ~tcp_server() {
    thread.join();
    close(fd);
  }
};

TEST_F(StreamApplets, CpFromTcpEndsCleanlyOrFailsOnReset) {
  const std::string data = pattern(300000, 4);
  {
    tcp_server server(data, false);
    harness::result r = harness::run({"cp", "tcp://127.0.0.1:" + std::to_string(server.port), path("dst")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(harness::read_file(path("dst")), data);
  }
  {
    tcp_server server(data, true);
    harness::result r = harness::run({"cp", "tcp://127.0.0.1:" + std::to_string(server.port), path("dst")});
    EXPECT_EQ(r.status, 1) << r.out;
  }
}

TEST_F(StreamApplets, StreamPrintsOneLinePerPacket) {
  harness::write_file(path("src"), pattern(70000));
  harness::result r = harness::run({"stream", path("src")});
  EXPECT_EQ(r.status, 0);
  const std::string out = plain(r.out);
  EXPECT_NE(out.find("s=32768, rp=   "), std::string::npos) << out;
  EXPECT_NE(out.find(", off=0/"), std::string::npos) << out;
  EXPECT_NE(out.find("s= 4464, rp=   0, off=65536/70000/70000, ct=00000000H, ci=00000000H, seq=0, "
                     "ts=00000000H(0.000 sec)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("EOS\n"), std::string::npos);

  r = harness::run({"stream", "-offset", "65536", "file@seek://" + path("src"), path("missing")});
  EXPECT_EQ(r.status, 1);  // the second URL failed
  EXPECT_NE(plain(r.out).find("s= 4464, rp=   0, off=65536/70000/70000"), std::string::npos) << r.out;

  r = harness::run({"stream"});
  EXPECT_NE(r.out.find("Usage: stream <uri> [<uri>...]"), std::string::npos);
}

// Output nobody reads is lost: an applet whose reader went away (a closed
// pipe) ends soon and fails, saying so, instead of reporting success.
TEST_F(StreamApplets, ClosedOutputPipeFailsTheRun) {
  harness::write_file(path("big"), pattern(4 << 20));
  const std::string ps = std::string(ZAVEZ_SOURCE_DIR) + "/samples/ps_mpeg2.vob";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"stream", path("big")}, {"psdemux", ps}}) {
    SCOPED_TRACE(args[0]);
    harness::options o;
    o.args = args;
    o.close_stdout_after_bytes = true;
    o.stdout_limit = 10;
    o.timeout_ms = 15000;
    const harness::result r = harness::run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard output closed"), std::string::npos) << r.err;
  }
}

// A source that opens but cannot be read (a directory) says why it failed.
TEST_F(StreamApplets, UnreadableSourceSaysWhy) {
  for (const char *applet : {"stream", "psdemux"}) {
    const harness::result r = harness::run({applet, dir_});
    EXPECT_EQ(r.status, 1) << applet;
    EXPECT_NE(r.out.find("can not read file [uri=" + dir_ + "] (Is a directory)"), std::string::npos)
        << applet << "\n" << r.out;
  }
}

// Repeating over sources that deliver nothing (empty or missing) waits
// between passes instead of spinning until Ctrl-C.
TEST_F(StreamApplets, RepeatOverNothingDoesNotSpin) {
  harness::write_file(path("empty"), "");
  struct row {
    std::vector<std::string> args;
    std::string pass;  // printed once per pass
  } rows[] = {
      {{"stream", "-loop", path("empty")}, "EOS\n"},
      {{"stream", "-loop", path("missing")}, "EOS\n"},
      {{"cp", path("empty"), path("dst"), "-repeat"}, "Copy \""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[2]);
    harness::options o;
    o.args = r.args;
    o.signal_after_ms = 1500;
    o.signal = SIGINT;
    o.timeout_ms = 10000;
    const harness::result got = harness::run(o);
    EXPECT_FALSE(got.timed_out);
    std::size_t passes = 0;
    for (std::size_t at = got.out.find(r.pass); at != std::string::npos; at = got.out.find(r.pass, at + 1)) ++passes;
    EXPECT_LE(passes, 3U);
  }
}

TEST_F(StreamApplets, StreamKeysPauseAndQuit) {
  // A UDP source with no sender: only the keys can end it.
  harness::options o;
  o.pty = true;
  o.args = {"stream", "udp://127.0.0.1:47999"};
  o.timeout_ms = 10000;
  o.keys = {{"", 300, "p"}, {"pause", 100, "p"}, {"resume", 100, "q"}};
  harness::result r = harness::run(o);
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("pause"), std::string::npos);
  EXPECT_NE(r.out.find("resume"), std::string::npos);
  EXPECT_NE(r.out.find("EOS"), std::string::npos);
}

// "q" is heard while a source read on demand never runs dry: a large sparse
// file through file@seek (stream) and a plain file (cp) both stop at once;
// the copy, short of the file's size, fails.
TEST_F(StreamApplets, QuitKeyStopsSourcesThatNeverRunDry) {
  const int fd = open(path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(8) << 30), 0);
  close(fd);
  struct row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"stream", "file@seek://" + path("big")}, 0},
      {{"cp", path("big"), "/dev/null"}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    harness::options o;
    o.pty = true;
    o.args = r.args;
    o.keys = {{r.args[0] == "cp" ? "Copy" : "s=", 300, "q"}};
    o.timeout_ms = 30000;
    const auto start = std::chrono::steady_clock::now();
    const harness::result got = harness::run(o);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, r.status) << got.out.substr(0, 2000);
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(got.out.find("off=8589901824/"), std::string::npos);  // the last packet was never reached
  }
}

// ---- real peers ----------------------------------------------------------------------

TEST_F(StreamApplets, CpFromSocatTcpIsByteExact) {
  REQUIRE_PEER("command -v socat");
  const std::string data = pattern(2000000, 9);
  harness::write_file(path("src"), data);
  int port = 0;
  {
    tcp_server probe("", false);  // borrow a free port, then let it go
    port = probe.port;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(c);
  }
  std::string cmd = "timeout 20 socat -u OPEN:'" + path("src") + "' TCP4-LISTEN:" + std::to_string(port) +
                    ",bind=127.0.0.1,reuseaddr & sleep 0.3; true";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  harness::result r = harness::run({"cp", "tcp://127.0.0.1:" + std::to_string(port), path("dst")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::read_file(path("dst")) == data);
  EXPECT_NE(r.out.find("md5sum: " + md5_hex(data)), std::string::npos);
}

// ffmpeg sends the bundled sample to a multicast group inside a private
// network namespace while zavez copies the group (tests/peer/stream_multicast.sh).
TEST_F(StreamApplets, CpFromFfmpegMulticast) {
  REQUIRE_PEER("command -v ffmpeg");
  REQUIRE_PEER("unshare -rn true");
  const std::string script = support::source_dir() + "/tests/peer/stream_multicast.sh";
  const std::string sample = support::sample("ts_m2v.ts");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const char *mode : {"udp", "rtp"}) {
    SCOPED_TRACE(mode);
    unlink(path("received.bin").c_str());
    std::string cmd = "timeout 60 unshare -rn sh '" + script + "' '" + harness::zavez_path() + "' '" + sample +
                      "' '" + dir_ + "' " + mode + " > '" + path("peer.log") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << harness::read_file(path("peer.log"));
    EXPECT_NE(harness::read_file(path("peer.log")).find("cp exit 0"), std::string::npos);
    const std::string received = harness::read_file(path("received.bin"));
    const std::string reference = harness::read_file(path("reference.ts"));
    ASSERT_FALSE(reference.empty());
    if (std::string(mode) == "udp") {
      EXPECT_TRUE(received == reference) << received.size() << " vs " << reference.size();
      continue;
    }
    // RTP: datagrams are kept whole, header included: 12 + 7 * 188 bytes,
    // version 2, payload type 33, consecutive sequence numbers.
    ASSERT_EQ(received.size() % 1328, 0U);
    ASSERT_GT(received.size(), 50U * 1328);
    unsigned previous = 0;
    for (std::size_t at = 0; at < received.size(); at += 1328) {
      const auto *d = reinterpret_cast<const unsigned char *>(received.data() + at);
      EXPECT_EQ(d[0] >> 6, 2);
      EXPECT_EQ(d[1] & 0x7f, 33);
      unsigned sequence = (unsigned(d[2]) << 8) | d[3];
      if (at > 0) {
        EXPECT_EQ(sequence, (previous + 1) & 0xffffU);
      }
      previous = sequence;
      for (std::size_t p = 12; p < 1328; p += 188) EXPECT_EQ(d[p], 0x47);
    }
  }
}

// IPv6 multicast over a veth pair: ffmpeg sends from a second namespace, zavez
// cp and stream receive in the first (tests/peer/stream_multicast6.sh).  Every
// datagram must arrive once: a join on every interface must not double them.
TEST_F(StreamApplets, CpAndStreamFromFfmpegIpv6MulticastOverVeth) {
#ifdef ZAVEZ_TEST_EMULATED
  GTEST_SKIP() << "runs zavez inside namespaces: native builds only";
#endif
  REQUIRE_PEER("command -v ffmpeg");
  REQUIRE_PEER("command -v nsenter && command -v ip");
  REQUIRE_PEER("unshare -rn sh -c 'ip link add va type veth peer name vb'");
  const std::string script = support::source_dir() + "/tests/peer/stream_multicast6.sh";
  const std::string sample = support::sample("ts_m2v.ts");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string cmd = "timeout 90 unshare -rn sh '" + script + "' '" + harness::zavez_path() + "' '" + sample + "' '" +
                    dir_ + "' > '" + path("peer.log") + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << harness::read_file(path("peer.log"));
  const std::string log = harness::read_file(path("peer.log"));
  EXPECT_NE(log.find("cp exit 0"), std::string::npos) << log;
  EXPECT_NE(log.find("stream exit 0"), std::string::npos) << log;

  const std::string received = harness::read_file(path("received.bin"));
  const std::string reference = harness::read_file(path("reference.ts"));
  ASSERT_GT(reference.size(), 50U * 1316);
  EXPECT_TRUE(received == reference) << received.size() << " vs " << reference.size();
  EXPECT_NE(harness::read_file(path("cp.txt")).find("md5sum: " + md5_hex(reference)), std::string::npos);

  // stream prints one line per datagram: their sizes add up to the reference.
  const std::string lines = harness::read_file(path("stream.txt"));
  const std::size_t reference2 = harness::read_file(path("reference2.ts")).size();
  std::size_t total = 0, count = 0;
  for (std::size_t at = lines.find("s="); at != std::string::npos; at = lines.find("\ns=", at + 1)) {
    if (lines[at] == '\n') ++at;
    total += std::strtoul(lines.c_str() + at + 2, nullptr, 10);
    ++count;
  }
  EXPECT_GT(count, 50U);
  EXPECT_EQ(total, reference2) << lines.substr(0, 2000);
}

// Terminal resizes while cp reads a FIFO: every poll and read of the service
// is interrupted over and over; the copy must still be whole and end only
// when the writer closes.
TEST_F(StreamApplets, CpOfAFifoSurvivesATerminalResizeStorm) {
  const std::string data = pattern(3000000, 41);
  harness::write_file(path("src"), data);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The writer sends in 64 KiB pieces with pauses, so the reader waits often;
  // the signaller resizes until cp is gone (at most 20000 times).
  const std::string script =
      "cd '" + dir_ + "'\n"
      "'" + harness::zavez_path() + "' cp fifo dst > cp.txt 2>&1 &\n"
      "pid=$!\n"
      "(i=0; while [ $i -lt 20000 ] && kill -WINCH $pid 2>/dev/null; do i=$((i+1)); sleep 0.001; done; "
      "echo $i > sent.count) &\n"
      "i=0; while [ $i -lt " + std::to_string((data.size() + 65535) / 65536) + " ]; do "
      "dd if=src bs=65536 skip=$i count=1 2>/dev/null; i=$((i+1)); sleep 0.01; done > fifo\n"
      "wait $pid; echo $? > cp.status\n"
      "wait\n";
  harness::write_file(path("storm.sh"), script);
  ASSERT_EQ(std::system(("timeout 60 sh '" + path("storm.sh") + "'").c_str()), 0);
  EXPECT_EQ(harness::read_file(path("cp.status")), "0\n") << harness::read_file(path("cp.txt"));
  EXPECT_TRUE(harness::read_file(path("dst")) == data) << harness::read_file(path("dst")).size();
  EXPECT_NE(harness::read_file(path("cp.txt")).find("md5sum: " + md5_hex(data)), std::string::npos);
  EXPECT_GT(std::atoi(harness::read_file(path("sent.count")).c_str()), 20);
}

// Writes are gathered; a target that refuses them still fails the copy.
TEST_F(StreamApplets, CpToAFullDeviceFails) {
  harness::write_file(path("src"), pattern(100000, 43));
  harness::result r = harness::run({"cp", path("src"), "/dev/full"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("s_write_bytes > ((__t_zqapi_ssize__)0)"), std::string::npos) << r.out;
}

}  // namespace
