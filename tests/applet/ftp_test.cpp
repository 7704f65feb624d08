// cftp and `cp ftp://` against vsftpd (byte for byte, passive, active,
// resumed, IPv6) and against a table of odd pyftpdlib servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/harness/harness.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/peer_tools.h"

namespace {

class FtpApplet : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FTP_PEERS();
    work_ = harness::temp_dir();
    root_ = work_ + "/root";
    out_ = work_ + "/out";
    std::system(("mkdir -p '" + root_ + "/sub' '" + out_ + "' && chmod 755 '" + work_ + "' '" + root_ + "' '" +
                 root_ + "/sub'")
                    .c_str());
    big_ = peer_tools::random_bytes(3 * 1024 * 1024 + 17, 7);
    harness::write_file(root_ + "/big.bin", big_);
    harness::write_file(root_ + "/sub/deep.bin", big_.substr(0, 100000));
    harness::write_file(root_ + "/empty.bin", "");
    std::system(("chmod 644 '" + root_ + "'/*.bin '" + root_ + "'/sub/*.bin").c_str());
  }
  void TearDown() override {
    if (!work_.empty()) std::system(("rm -rf '" + work_ + "'").c_str());
  }
  harness::result cftp(std::vector<std::string> args, int timeout_ms = 30000) {
    harness::options o;
    o.args = {"cftp"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = out_;
    o.timeout_ms = timeout_ms;
    return harness::run(o);
  }
  std::string url(const std::string &scheme, int port, const std::string &path, bool ipv6 = false) {
    return scheme + "://" + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) + path;
  }
  std::string work_, root_, out_, big_;
};

TEST_F(FtpApplet, CftpAndCpFromVsftpdAreByteExact) {
  struct row {
    const char *scheme;
    bool ipv6;
  };
  for (const row &r : {row{"ftp@passive", false}, row{"ftp@active", false}, row{"ftp@passive", true},
                       row{"ftp@active", true}}) {
    SCOPED_TRACE(std::string(r.scheme) + (r.ipv6 ? " ::1" : " 127.0.0.1"));
    if (r.ipv6 && ftp_peers::free_port(true) == 0) continue;  // no IPv6 loopback here
    ftp_peers::vsftpd server;
    ASSERT_TRUE(server.start(work_, root_, r.ipv6));
    const harness::result got = cftp({url(r.scheme, server.port(), "/big.bin", r.ipv6)});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("simple download : OK"), std::string::npos) << got.out;
    EXPECT_TRUE(harness::read_file(out_ + "/big.bin") == big_);
    // The stream source: the whole file, and a resumed tail (REST).
    const harness::result copy =
        harness::run({"cp", url(r.scheme, server.port(), "/sub/deep.bin", r.ipv6), out_ + "/deep.copy"});
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_TRUE(harness::read_file(out_ + "/deep.copy") == big_.substr(0, 100000));
    const harness::result tail = harness::run(
        {"cp", url(r.scheme, server.port(), "/big.bin", r.ipv6), out_ + "/tail.copy", "-offset", "1000001"});
    ASSERT_EQ(tail.status, 0) << tail.out << tail.err;
    EXPECT_TRUE(harness::read_file(out_ + "/tail.copy") == big_.substr(1000001));
    std::remove((out_ + "/big.bin").c_str());
  }
}

TEST_F(FtpApplet, CftpAgreesWithCurl) {
  REQUIRE_PEER("curl --version");
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  const std::string u = url("ftp", server.port(), "/sub/deep.bin");
  ASSERT_EQ(cftp({u, "-passive"}).status, 0);
  const std::string ours = peer_tools::shell("md5sum < '" + out_ + "/deep.bin'");
  const std::string theirs = peer_tools::shell("curl -s '" + u + "' | md5sum");
  EXPECT_EQ(ours, theirs);
}

TEST_F(FtpApplet, EmptyRemoteFileStillCreatesTheFile) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  const harness::result got = cftp({url("ftp", server.port(), "/empty.bin"), "-passive"});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  struct stat info {};
  ASSERT_EQ(stat((out_ + "/empty.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(FtpApplet, MissingFileAndBadArgumentsFail) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  // vsftpd lists a missing file as an empty list with 226.
  EXPECT_EQ(cftp({url("ftp", server.port(), "/nothing.bin")}).status, 1);
  // A CR/LF in the path would be a second command: refused before sending.
  const harness::result injected = cftp({url("ftp", server.port(), "/big.bin\r\nDELE big.bin")});
  EXPECT_EQ(injected.status, 1);
  EXPECT_NE((injected.out + injected.err).find("CR, LF or NUL"), std::string::npos) << injected.out << injected.err;
  EXPECT_EQ(cftp({"sftp://127.0.0.1:" + std::to_string(server.port()) + "/big.bin"}).status, 1);
  EXPECT_EQ(cftp({url("ftp@sideways", server.port(), "/big.bin")}).status, 1);
  // What a new user may type: nothing, or numbers out of range.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {url("ftp", server.port(), "/big.bin"), "-bitrate", "abc"},
        {url("ftp", server.port(), "/big.bin"), "-bitrate", "99999999999999999999999"},
        {url("ftp", server.port(), "/big.bin"), "-retry", "-5"},
        {url("ftp", server.port(), "/big.bin"), "-retry", "99999999999"}}) {
    const harness::result bad = cftp(args);
    EXPECT_EQ(bad.status, 1) << (args.empty() ? "" : args.back());
    EXPECT_NE((bad.out + bad.err).find("Usage: "), std::string::npos) << bad.out << bad.err;
  }
  // A folder where the file should land: the download fails with the
  // reason, the folder stays, and no temporary file is left behind.
  std::system(("mkdir -p '" + out_ + "/big.bin/keep'").c_str());
  const harness::result folder = cftp({url("ftp", server.port(), "/big.bin")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE((folder.out + folder.err).find("Is a directory"), std::string::npos) << folder.out << folder.err;
  struct stat info {};
  EXPECT_EQ(stat((out_ + "/big.bin/keep").c_str(), &info), 0);
  EXPECT_EQ(peer_tools::shell("ls -A '" + out_ + "'"), "big.bin\n");
}

// One table of odd servers: what cftp must make of each.
TEST_F(FtpApplet, OddServers) {
  struct row {
    const char *mode;
    const char *scheme;
    bool ok;
    const char *says;  // in the output, or ""
    const char *option = nullptr;  // an extra option
  };
  const row rows[] = {
      {"normal", "ftp@passive", true, ""},
      {"banner120", "ftp@passive", true, ""},  // preliminary: wait for the 220
      {"banner421", "ftp@passive", false, "421"},
      {"multiline", "ftp@passive", true, ""},  // "230 ..." inside a 220 reply is text
      // The 227 names 127.0.0.2, where nothing listens: only the command
      // connection's peer works (no fall-back to active to hide it).
      {"foreign227", "ftp@passive", true, "", "-disable_auto_transfer"},
      {"longline", "ftp@passive", false, "reply line too long"},  // a 70000-byte line
      {"endless", "ftp@passive", false, "endless multi-line reply"},
      {"nopasv", "ftp@passive", true, ""},      // refused passive: active instead
      {"nopasv", "ftp@active", true, ""},
      {"bare226", "ftp@passive", true, ""},
      {"abort426", "ftp@passive", false, "ERROR"},
      {"sizelong", "ftp@passive", false, "short download"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.scheme);
    ftp_peers::odd server;
    ASSERT_TRUE(server.start(work_, root_, r.mode));
    std::remove((out_ + "/deep.bin").c_str());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {url(r.scheme, server.port(), "/sub/deep.bin")};
    if (r.option != nullptr) args.emplace_back(r.option);
    const harness::result got = cftp(args, 40000);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, r.ok ? 0 : 1) << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(r.says), std::string::npos) << got.out << got.err;
    EXPECT_LT(seconds, 15);
    if (r.ok) {
      EXPECT_TRUE(harness::read_file(out_ + "/deep.bin") == big_.substr(0, 100000));
    } else {
      struct stat info {};
      EXPECT_NE(stat((out_ + "/deep.bin").c_str(), &info), 0) << "a failed download left a file";
    }
  }
}

// A failed download leaves the good copy already there untouched, and no
// temporary file behind.
TEST_F(FtpApplet, FailedRedownloadKeepsTheGoodCopy) {
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "abort426"));
  harness::write_file(out_ + "/deep.bin", "the good copy");
  EXPECT_EQ(cftp({url("ftp@passive", server.port(), "/sub/deep.bin")}).status, 1);
  EXPECT_EQ(harness::read_file(out_ + "/deep.bin"), "the good copy");
  EXPECT_EQ(peer_tools::shell("ls -A '" + out_ + "'"), "deep.bin\n");
}

TEST_F(FtpApplet, CpFailsWhenTheTransferFails) {
  for (const char *mode : {"abort426", "sizelong", "sizejunk"}) {
    SCOPED_TRACE(mode);
    ftp_peers::odd server;
    ASSERT_TRUE(server.start(work_, root_, mode));
    const harness::result got =
        harness::run({"cp", url("ftp@passive", server.port(), "/sub/deep.bin"), out_ + "/copy.bin"});
    EXPECT_EQ(got.status, 1) << got.out << got.err;
  }
}

TEST_F(FtpApplet, RetriesWaitAndCount) {
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(work_, root_, "banner421"));
  const auto start = std::chrono::steady_clock::now();
  const harness::result got = cftp({url("ftp", server.port(), "/big.bin"), "-retry", "2"});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("retry_count=2/2"), std::string::npos) << got.out;
  EXPECT_GE(ms, 2000);
  // Several URLs: 0 only when every one arrived.
  ftp_peers::vsftpd good;
  ASSERT_TRUE(good.start(work_, root_));
  EXPECT_EQ(cftp({url("ftp", good.port(), "/empty.bin"), url("ftp", good.port(), "/missing.bin")}).status, 1);
  EXPECT_EQ(cftp({url("ftp", good.port(), "/empty.bin"), url("ftp", good.port(), "/sub/deep.bin")}).status, 0);
}

}  // namespace

namespace {

// kvf through the scripted front to vsftpd: with and without a fixed data
// port, by cftp and by the stream source; broken fronts fail at once.
TEST_F(FtpApplet, KvfThroughTheFront) {
  ftp_peers::vsftpd backend;
  ASSERT_TRUE(backend.start(work_, root_));
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed data port" : "no fixed data port");
    ftp_peers::kvf_front front;
    ASSERT_TRUE(front.start(work_, backend.port(), fixed));
    std::remove((out_ + "/big.bin").c_str());
    const harness::result got = cftp({url("kvf", front.port(), "/big.bin")});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_TRUE(harness::read_file(out_ + "/big.bin") == big_);
    EXPECT_EQ(got.out.find("fixed data port") != std::string::npos, fixed) << got.out;
    const harness::result copy = harness::run({"cp", url("kvf1", front.port(), "/sub/deep.bin"), out_ + "/kvf.copy"});
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_TRUE(harness::read_file(out_ + "/kvf.copy") == big_.substr(0, 100000));
  }
  struct row {
    const char *mode;
    const char *says;
  };
  for (const row &r : {row{"short_handshake", "can not recv encrypted key"}, row{"short_frame", "invalid real data size"},
                       row{"bad_size", "invalid real data size [encrypt_data_size="}}) {
    SCOPED_TRACE(r.mode);
    ftp_peers::kvf_front front;
    ASSERT_TRUE(front.start(work_, backend.port(), false, r.mode));
    const auto start = std::chrono::steady_clock::now();
    const harness::result got = cftp({url("kvf", front.port(), "/big.bin")});
    EXPECT_EQ(got.status, 1);
    EXPECT_NE((got.out + got.err).find(r.says), std::string::npos) << got.out << got.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace

namespace {

// -bitrate grants limit/8 bytes a second: 100000 bytes at 40000 bytes a
// second take two grants after the first, never less.
TEST_F(FtpApplet, BitrateLimitPaces) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  const auto start = std::chrono::steady_clock::now();
  const harness::result got = cftp({url("ftp", server.port(), "/sub/deep.bin"), "-passive", "-bitrate", "320000"});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(harness::read_file(out_ + "/deep.bin") == big_.substr(0, 100000));
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 6000);
}

// Ctrl-C while the server sends nothing (after some data, or right after its
// 150): cftp ends within a second of it, as cancelled, without a retry and
// without leaving a partial file.
TEST_F(FtpApplet, InterruptEndsAStalledTransferAtOnce) {
  for (const char *mode : {"stall", "silent"}) {
    SCOPED_TRACE(mode);
    ftp_peers::odd server;
    ASSERT_TRUE(server.start(work_, root_, mode));
    harness::options o;
    o.args = {"cftp", url("ftp", server.port(), "/big.bin"), "-passive", "-retry", "3"};
    o.cwd = out_;
    o.signal_after_ms = 1500;
    o.signal = SIGINT;
    o.timeout_ms = 15000;
    const auto start = std::chrono::steady_clock::now();
    const harness::result got = harness::run(o);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 1);
    EXPECT_LT(ms, 2500);
    EXPECT_NE(got.out.find("CANCEL"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("retry_count=1"), std::string::npos) << got.out;
    EXPECT_EQ(peer_tools::shell("ls -A '" + out_ + "'"), "");
  }
}

// -loop fetches again after each success until Ctrl-C, which makes the
// status 1 (not every download was whole).
TEST_F(FtpApplet, LoopRepeatsUntilInterrupted) {
  ftp_peers::vsftpd server;
  ASSERT_TRUE(server.start(work_, root_));
  harness::options o;
  o.args = {"cftp", url("ftp", server.port(), "/empty.bin"), "-loop"};
  o.cwd = out_;
  o.signal_after_ms = 2600;
  o.signal = SIGINT;
  o.timeout_ms = 15000;
  const harness::result got = harness::run(o);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status, 1);
  std::size_t count = 0;
  for (auto at = got.out.find("simple download : OK"); at != std::string::npos;
       at = got.out.find("simple download : OK", at + 1))
    ++count;
  EXPECT_GE(count, 2u) << got.out;
  EXPECT_LE(count, 4u) << got.out;  // a second apart, not a spin
}

}  // namespace
