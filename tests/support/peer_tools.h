// Independent tools as test peers: whether one is there, what a shell
// command prints, and random inputs to feed both sides.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace peer_tools {

inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto &c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Runs a shell command and returns its standard output.
inline std::string shell(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

inline bool have(const std::string &check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace peer_tools

// A missing peer skips on a developer's machine and fails in CI.
#define REQUIRE_PEER(check)                                                         \
  do {                                                                              \
    if (!peer_tools::have(check)) {                                                 \
      if (peer_tools::in_ci()) FAIL() << "peer missing: " << (check);               \
      GTEST_SKIP() << "peer missing: " << (check);                                  \
    }                                                                               \
  } while (0)
