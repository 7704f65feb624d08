// Re-running part of a test program inside a private network namespace
// (`unshare -rn`), where it may set up multicast routes and veth pairs of its
// own without touching the machine's network.
#pragma once
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"

namespace support {

// Shell commands that make a fresh namespace's loopback carry IPv4 multicast.
inline const char *const k_multicast_loopback =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1";

// Whether this process is the re-run: the marker variable is in its environment.
inline bool inside_namespace(const char *marker) { return std::getenv(marker) != nullptr; }

struct rerun_result {
  int status = -1;  // exit status of the re-run, -1 when it did not end normally
  std::string log;  // everything it printed
};

// Runs this test program again as root of a new user and network namespace:
// first `setup` (shell; "$self" is this program), then the program itself with
// `environment` (NAME=VALUE words) and only the tests of `filter`, all within
// `seconds`. The script and its log live in a private temporary folder.
// `unshare_flags` adds namespaces ("-rmn": a mount namespace too, where the
// setup may put a tmpfs on /tmp; the script is already open by then).
inline rerun_result rerun_in_namespace(const std::string &setup, const std::string &environment,
                                       const std::string &filter, int seconds = 120,
                                       const std::string &unshare_flags = "-rn") {
  rerun_result r;
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return r;
  scratch_dir dir;
  const std::string script = dir / "rerun.sh", log = dir / "rerun.log";
  write_file(script, "set -e\nself=\"$1\"\n" + setup + "\n" + environment + " \"$self\" --gtest_filter='" + filter +
                         "' --gtest_brief=1\n");
  const std::string command = "timeout " + std::to_string(seconds) + " unshare " + unshare_flags + " sh '" + script + "' '" + self +
                              "' > '" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = read_file(log);
  return r;
}

}  // namespace support
