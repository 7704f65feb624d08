// Where the committed samples are, found from the benchmark's own path.
#pragma once
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/samples_dir.h"

inline std::string zavez_bench_samples_dir() { return zavez_samples_dir("ts_m2v.ts"); }

// A large input made once: `command` (which writes `path`) runs unless the
// file is there with at least min_bytes; the path either way.
inline std::string zavez_bench_made_file(const std::string &path, long long min_bytes, const std::string &command) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size < min_bytes) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot make %s\n", path.c_str());
  }
  return path;
}

inline std::vector<unsigned char> zavez_bench_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The baseline of the demultiplexer benchmarks: the processor seconds of
// ffmpeg reading path (from the page cache) and copying every stream to the
// null muxer; below 0 when ffmpeg failed.
inline double zavez_bench_ffmpeg_copy_to_null_cpu(const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-i", path.c_str(), "-map", "0", "-c", "copy", "-f", "null",
           "-", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
