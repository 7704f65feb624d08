#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"
#include "tests/support/peer_tools.h"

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
      // A zero interval would divide the send clock by nothing.
      {{"ravo", "server", "-interval", "0", "-target", "239.1.1.1:5000"}, 1, "ravo: [ERROR] invalid -interval \"0\""},
      {{"ravo", "server", "-id", "4294967296", "-target", "239.1.1.1:5000"}, 1, "invalid -id \"4294967296\""},
      {{"ravo", "client", "-sync_time", "5s", "-target", "239.1.1.1:5000"}, 1, "invalid -sync_time \"5s\""},
      {{"ravo", "client", "-debug_level", "12abc", "-target", "239.1.1.1:5000"}, 1, "invalid -debug_level \"12abc\""},
  };
  for (const row &r : rows) {
    harness::result got = harness::run(r.args);
    EXPECT_EQ(got.status, r.status) << r.args.back();
    EXPECT_NE(plain(got.out + got.err).find(r.text), std::string::npos) << r.args.back() << "\n" << got.out << got.err;
  }
}

// The namespace scripts below run clients that may try to set the clock. They
// run in a user and network namespace of their own (whose root has no power
// over the machine's clock) and without CAP_SYS_TIME in the bounding, inheritable
// and ambient sets, dropped both before entering the namespace (when the test
// runs as root) and inside it; the script itself refuses to start while the
// capability is still held.
const char *k_drop_sys_time = "setpriv --bounding-set=-sys_time --inh-caps=-all --ambient-caps=-all ";

std::string jail_prefix() {
  std::string outer = ::geteuid() == 0 ? k_drop_sys_time : "";
  return outer + "unshare -rn " + k_drop_sys_time;
}

// Succeeds when the namespace can be made.
std::string jail_probe() { return "timeout 20 " + jail_prefix() + "true"; }

// Prepended to every namespace script: multicast on the loopback, and a stop
// when the shell could still set the clock (bit 25 is CAP_SYS_TIME).
const char *k_script_head = R"(set -e
Z="$1"; D="$2"; SHIM="$3"
for capset in CapEff CapPrm CapBnd CapInh CapAmb; do
  caps=$(sed -n "s/^$capset:[[:space:]]*//p" /proc/self/status)
  if [ -z "$caps" ] || [ $(( (0x$caps >> 25) & 1 )) -ne 0 ]; then echo "CAP_SYS_TIME still in $capset"; exit 3; fi
done
ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo src 127.0.0.1
)";

// Runs `script` (after the common head) in the jail with a 60 s limit; returns
// the shell's wait status. Its own output goes to dir/sh.log.
int run_jailed(const std::string &dir, const std::string &script) {
  std::string path = dir + "/run.sh";
  harness::write_file(path, std::string(k_script_head) + script);
  std::string cmd = "timeout 60 " + jail_prefix() + "sh '" + path + "' '" + harness::zavez_path() + "' '" + dir +
                    "' '" + harness::clock_shim() + "' > '" + dir + "/sh.log' 2>&1";
  return std::system(cmd.c_str());
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::int64_t wall_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Server and clients over multicast. A client without the shim that wants the
// clock set fails visibly instead of moving it.
TEST(RavoApplet, ServerAndClientsOverMulticast) {
  REQUIRE_PEER(jail_probe());
  std::string dir = harness::temp_dir();
  int status = run_jailed(dir, R"(
"$Z" ravo client -test -debug_level 2 -target 239.2.2.2:6000 > "$D/test.log" 2>&1 & T=$!
"$Z" ravo client -sync_time 0 -target 239.2.2.2:6000 > "$D/set.log" 2>&1 & C=$!
sleep 0.5
"$Z" ravo server -id 0x1234 -interval 200 -debug_level 2 -target 239.2.2.2:6000 > "$D/server.log" 2>&1 & S=$!
"$Z" ravo server -id 0x5678 -interval 200 -debug_level 2 -bind 127.0.0.1 -target 239.2.2.2:6000 > "$D/other.log" 2>&1 & O=$!
sleep 1.5
kill -INT $S $O $T $C
wait $S; wait $O; wait $T; wait $C
)");
  std::string server = plain(harness::read_file(dir + "/server.log"));
  std::string test = plain(harness::read_file(dir + "/test.log"));
  std::string set = plain(harness::read_file(dir + "/set.log"));
  ASSERT_TRUE(exited_zero(status)) << harness::read_file(dir + "/sh.log") << server << test << set;
  EXPECT_NE(server.find("ravo: [MESSAGE] sent (check=16, id=00001234H, remote_address=\"239.2.2.2\", remote_port=6000)"),
            std::string::npos)
      << server;
  // One sender is locked; the other one's packets are reported and ignored.
  EXPECT_NE(test.find("ravo: [MESSAGE] lock id from 127.0.0.1:"), std::string::npos) << test;
  EXPECT_NE(test.find("ravo: [WARNING] ignore diffrent id from 127.0.0.1:"), std::string::npos) << test;
  EXPECT_NE(test.find("need not sync time from 127.0.0.1:"), std::string::npos) << test;
  // A zero threshold always wants the clock set; without the privilege it fails.
  EXPECT_NE(set.find("ravo: [MESSAGE] sync time from 127.0.0.1:"), std::string::npos) << set;
  EXPECT_NE(set.find("ACTIVE, ERROR)"), std::string::npos) << set;
  EXPECT_NE(set.find("s_save_result == __zqapi_true__"), std::string::npos) << set;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// Reads "diff_time=<n>/" from the first line containing `marker`; -1 if none.
long diff_after(const std::string &text, const std::string &marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  at = text.find("diff_time=", at);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + 10, nullptr, 10);
}

// Clients under the clock shim follow a server whose clock runs 3 s ahead
// (or a server in step), set their clock only through settimeofday, and then
// read the clock they set. Every client and server logs its setting calls to
// its own file; only the one client that should set the clock may have one.
TEST(RavoApplet, ClientsSetTheirClockThroughTheShim) {
  REQUIRE_PEER(jail_probe());
  struct row {
    const char *name;      // log file stem
    const char *group;     // "A": server 3 s ahead; "B": server in step
    const char *offset;    // the client's own clock offset, microseconds
    const char *args;      // extra client options
    int sets;              // settimeofday calls expected
    std::int64_t value_s;  // the value set, seconds ahead of real time
    const char *need;      // message that must appear
    const char *not_need;  // message that must not appear
  } rows[] = {
      // Follows the server once, then is in step with it.
      {"follow", "A", "0", "-sync_time 1000", 1, 3, "] sync time from 127.0.0.1:", "ERROR"},
      // Test mode reports and never sets.
      {"test", "A", "0", "-test -sync_time 1000", 0, 0, "ACTIVE, TEST)", "SAVE)"},
      // Already 3 s ahead through its own offset: in step with the server.
      {"ahead", "A", "+3000000", "-sync_time 1000", 0, 0, "need not sync time from", "] sync time from"},
      // 3 s apart but within a wider threshold.
      {"wide", "A", "0", "-sync_time 5000", 0, 0, "need not sync time from", "] sync time from"},
      // Server and client in step.
      {"step", "B", "0", "-sync_time 1000", 0, 0, "need not sync time from", "] sync time from"},
      // 2 s behind a server in step with real time: set back to real time.
      {"behind", "B", "-2000000", "-sync_time 1000", 1, 0, "] sync time from 127.0.0.1:", "ERROR"},
  };
  std::string script =
      // A sanitizer runtime wants to be first in the preload list; the shim
      // works in front of it as well.
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n";
  auto shim = [](const std::string &name, const std::string &offset) {
    return "env " + harness::preload_setting("\"$SHIM\"") + " ZAVEZ_CLOCK_SHIM_LOG=\"$D/" + name + ".shim\" ZAVEZ_CLOCK_SHIM_OFFSET_US=" + offset +
           " \"$Z\" ravo ";
  };
  std::string pids;
  for (const row &r : rows) {
    std::string target = std::string(r.group) == "A" ? "239.2.3.1:6100" : "239.2.3.2:6200";
    script += shim(r.name, r.offset) + "client -debug_level 2 " + r.args +
              " -target " + target + " > \"$D/" + r.name + ".log\" 2>&1 & P_" + r.name + "=$!\n";
    pids += std::string(" $P_") + r.name;
  }
  script += "sleep 0.5\n" + shim("serverA", "+3000000") +
            "server -id 0xAA -interval 200 -debug_level 2 -target 239.2.3.1:6100 > \"$D/serverA.log\" 2>&1 & SA=$!\n" +
            shim("serverB", "0") +
            "server -id 0xBB -interval 200 -debug_level 2 -target 239.2.3.2:6200 > \"$D/serverB.log\" 2>&1 & SB=$!\n" +
            "sleep 2\n"
      "kill -INT $SA $SB" +
      pids + "\nfor p in $SA $SB" + pids + "; do wait $p; done\n";
  std::string dir = harness::temp_dir();
  std::int64_t before_us = wall_us();
  int status = run_jailed(dir, script);
  std::int64_t after_us = wall_us();
  std::string all = harness::read_file(dir + "/sh.log");
  for (const char *name : {"serverA", "serverB", "follow", "test", "ahead", "wide", "step", "behind"})
    all += std::string("--- ") + name + "\n" + plain(harness::read_file(dir + "/" + name + ".log")) +
           harness::read_file(dir + "/" + name + ".shim");
  ASSERT_TRUE(exited_zero(status)) << all;
  // Servers send, never set.
  for (const char *server : {"serverA", "serverB"}) {
    EXPECT_NE(harness::read_file(dir + "/" + server + ".log").find("ravo: [MESSAGE] sent (check=16"),
              std::string::npos)
        << server;
    EXPECT_EQ(harness::read_file(dir + "/" + server + ".shim"), "") << server;
  }
  // The server's offset reaches the wire: a client in real time sees it 3 s ahead.
  long seen = diff_after(plain(harness::read_file(dir + "/test.log")), "] sync time from 127.0.0.1:");
  EXPECT_TRUE(seen >= 2900 && seen <= 3100) << seen << "\n" << all;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string log = plain(harness::read_file(dir + "/" + r.name + ".log"));
    std::string calls = harness::read_file(dir + "/" + r.name + ".shim");
    EXPECT_NE(log.find("lock id from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(r.need), std::string::npos) << log;
    EXPECT_EQ(log.find(r.not_need), std::string::npos) << log;
    if (r.sets == 0) {
      EXPECT_EQ(calls, "") << log;
      continue;
    }
    // A lambda, so that a broken log line ends only this row.
    [&] {
      // Exactly one call, setting the server's clock as it was when it sent.
      ASSERT_EQ(calls.rfind("settimeofday ", 0), 0U) << calls;
      ASSERT_EQ(calls.find('\n'), calls.size() - 1) << calls;
      char *end = nullptr;
      long long seconds = std::strtoll(calls.c_str() + 13, &end, 10);
      ASSERT_TRUE(end != nullptr && *end == '.' && std::strlen(end) == 8) << calls;
      long long micros = std::strtoll(end + 1, nullptr, 10);
      std::int64_t set_us = seconds * 1000000LL + micros - r.value_s * 1000000LL;
      // Sent between the two readings; 100 ms of slack besides.
      EXPECT_GE(set_us, before_us - 100000) << calls;
      EXPECT_LE(set_us, after_us + 100000) << calls;
      // The sync is logged once; afterwards the client reads the clock it set and is in step.
      const std::string sync_text = "ravo: [MESSAGE] sync time from 127.0.0.1:";
      std::size_t sync = log.find(sync_text);
      ASSERT_NE(sync, std::string::npos) << log;
      EXPECT_NE(log.find("ACTIVE, SAVE)", sync), std::string::npos) << log;
      EXPECT_EQ(log.find("] sync time from", sync + sync_text.size()), std::string::npos) << log;
      std::size_t calm = log.find("need not sync time from 127.0.0.1:", sync);
      EXPECT_NE(calm, std::string::npos) << log;
      long after_diff = diff_after(log.substr(calm == std::string::npos ? 0 : calm), "need not sync time");
      EXPECT_TRUE(after_diff >= 0 && after_diff < 200) << after_diff << "\n" << log;
    }();
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
