/*
 * Runs the ravo applet through the test harness. One test covers its usage and option errors from
 * a table of argument lists. The other starts two servers and two clients in a private network
 * namespace and checks their logs. The multicast test drives a shell script under unshare so that
 * routes and the loopback device can be changed without touching the host.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"

namespace {

std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

TEST(RavoApplet, UsageAndMissingTarget) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char *text;
  } rows[] = {
      {{"ravo"}, 0, "zqravo"},
      {{"ravo", "both"}, 0, "zqravo"},
      {{"ravo", "server"}, 1, "need -target option"},
      {{"ravo", "client", "-test"}, 1, "Usage: client [-id <id>] [-test] [-interval <msec>] [-sync_time <msec>]"},
      {{"ravo", "server", "-target", "239.1.1.1"}, 1, "invalid remote address or port"},
      {{"ravo", "server", "-interval", "x", "-target", "239.1.1.1:5000"}, 1, "Usage: server [-id <id>]"},
  };
  // Each row needs its exact status and its text somewhere in standard output or error. The last
  // argument labels a failure.
  for (const row &r : rows) {
    harness::result got = harness::run(r.args);
    EXPECT_EQ(got.status, r.status) << r.args.back();
    EXPECT_NE(plain(got.out + got.err).find(r.text), std::string::npos) << r.args.back() << "\n" << got.out << got.err;
  }
}

// Server and clients over multicast in a private network namespace.  The
// namespace's user has no power over the machine's clock, so a client that
// tries to set it fails visibly instead of moving it.
TEST(RavoApplet, ServerAndClientsOverMulticast) {
  // Probes whether an unprivileged user and network namespace can be made here. Without one the
  // test is skipped, except when CI is "true", where it fails instead.
  if (std::system("unshare -rn true > /dev/null 2>&1") != 0) {
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "unshare -rn is not permitted";
    GTEST_SKIP() << "unshare -rn is not permitted";
  }
  std::string dir = harness::temp_dir();
  std::string script = dir + "/run.sh";
  harness::write_file(script, R"(set -e
Z="$1"; D="$2"
ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo src 127.0.0.1
"$Z" ravo client -test -debug_level 2 -target 239.2.2.2:6000 > "$D/test.log" 2>&1 & T=$!
"$Z" ravo client -sync_time 0 -target 239.2.2.2:6000 > "$D/set.log" 2>&1 & C=$!
sleep 0.5
"$Z" ravo server -id 0x1234 -interval 200 -debug_level 2 -target 239.2.2.2:6000 > "$D/server.log" 2>&1 & S=$!
"$Z" ravo server -id 0x5678 -interval 200 -debug_level 2 -bind 127.0.0.1 -target 239.2.2.2:6000 > "$D/other.log" 2>&1 & O=$!
sleep 1.5
kill -INT $S $O $T $C
wait $S; wait $O; wait $T; wait $C
)");
  // timeout 60 bounds a hung run. The script's own output goes to sh.log, which is shown if the
  // script fails.
  std::string cmd = "timeout 60 unshare -rn sh '" + script + "' '" + harness::zavez_path() + "' '" + dir + "' > '" +
                    dir + "/sh.log' 2>&1";
  int status = std::system(cmd.c_str());
  std::string server = plain(harness::read_file(dir + "/server.log"));
  std::string test = plain(harness::read_file(dir + "/test.log"));
  std::string set = plain(harness::read_file(dir + "/set.log"));
  // All three logs are read before this check so they can be printed if the script failed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << harness::read_file(dir + "/sh.log") << server << test << set;
  EXPECT_NE(server.find("ravo: [MESSAGE] sent (check=16, id=00001234H, remote_address=\"239.2.2.2\", remote_port=6000)"),
            std::string::npos)
      << server;
  // One sender is locked; the other one's packets are reported and ignored.
  EXPECT_NE(test.find("ravo: [MESSAGE] lock id from 127.0.0.1:"), std::string::npos) << test;
  // Two servers send to the same group, so the test client is expected to lock onto one id and
  // warn about the other.
  EXPECT_NE(test.find("ravo: [WARNING] ignore diffrent id from 127.0.0.1:"), std::string::npos) << test;
  EXPECT_NE(test.find("need not sync time from 127.0.0.1:"), std::string::npos) << test;
  // A zero threshold always wants the clock set; without the privilege it fails.
  EXPECT_NE(set.find("ravo: [MESSAGE] sync time from 127.0.0.1:"), std::string::npos) << set;
  // The client with -sync_time 0 tries to set the clock and must report an error, because the
  // namespace's user may not set the host's time.
  EXPECT_NE(set.find("ACTIVE, ERROR)"), std::string::npos) << set;
  EXPECT_NE(set.find("s_save_result == __zqapi_true__"), std::string::npos) << set;
}

}  // namespace
