// Where the committed samples are, found from the benchmark's own path.
#pragma once
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

inline std::string zavez_bench_samples_dir() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  for (int up = 0; up < 8 && !dir.empty(); ++up) {
    dir = dir.substr(0, dir.find_last_of('/'));
    struct stat st {};
    if (stat((dir + "/samples/ts_m2v.ts").c_str(), &st) == 0) return dir + "/samples";
  }
  return "samples";
}
