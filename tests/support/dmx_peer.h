// Helpers shared by the demultiplexer tests: committed media samples, real
// peers (ffmpeg, ffprobe, tshark) run at test time, and a recorder for the
// reports of the assertion gateway.
#pragma once
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "source.zqapi/exception.h"
#include "tests/support/console.h"
#include "tests/support/files.h"
#include "tests/support/samples_dir.h"

namespace dmx_peer {

inline std::string samples_dir() { return zavez_samples_dir("ps_mpeg2.vob"); }

inline std::vector<unsigned char> read_file(const std::string &path) { return support::read_bytes(path); }

inline std::string sample(const std::string &name) { return samples_dir() + "/" + name; }

inline bool have_tool(const char *name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Output of a shell command (bounded by `timeout`), or "" on failure.
inline std::string run(const std::string &command, int *status = nullptr) {
  const std::string bounded = "timeout 120 sh -c '" + command + "'";
  FILE *pipe = popen(bounded.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string temp_dir() { return support::temp_dir(); }

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Captures gateway reports for the lifetime of the object.
using report_recorder = support::report_recorder;

}  // namespace dmx_peer

// Skips outside CI when a peer is missing; fails in CI.
#define DMX_REQUIRE_PEER(name)                                                  \
  do {                                                                          \
    if (!dmx_peer::have_tool(name)) {                                           \
      if (dmx_peer::in_ci()) FAIL() << "peer missing in CI: " << (name);        \
      GTEST_SKIP() << "peer missing: " << (name);                               \
    }                                                                           \
  } while (0)
