// ASF parsing throughput on a ~64 MB file ffmpeg makes at run time, pushed
// in 64 KiB pieces with every payload taken, side by side with ffmpeg's
// stream copy to the null muxer on the same file (child CPU time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "source.zqapi/asf.h"
#include "source.zqapi/exception.h"

namespace {

const std::string &big_file() {
  static const std::string path = [] {
    const std::string out = "/tmp/zavez_bench_asf_demux.wmv";
    struct stat st {};
    if (stat(out.c_str(), &st) != 0 || st.st_size < 60 * 1000 * 1000) {
      // About 68 MB: noisy pictures at a fixed quantiser keep the bit rate
      // up (some 40 Mbit/s) for 13 s.
      const std::string cmd =
          "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=sample_rate=44100 "
          "-t 13 -vf noise=alls=30:allf=t -c:v wmv2 -q:v 4 -c:a wmav2 -b:a 128k -f asf " + out;
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot make %s\n", out.c_str());
    }
    return out;
  }();
  return path;
}

const std::vector<unsigned char> &big_bytes() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream in(big_file(), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

constexpr std::size_t k_chunk = 64 * 1024;

void BM_AsfDemuxPayloads(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  const auto &input = big_bytes();
  if (input.empty()) {
    state.SkipWithError("no input");
    return;
  }
  std::uint64_t payloads = 0;
  for (auto _ : state) {
    ts_zqapi_asf *asf = zqapi_open_asf();
    for (std::size_t at = 0; at < input.size(); at += k_chunk) {
      asf->push(asf, input.data() + at, std::min(k_chunk, input.size() - at));
      asf->demux(asf);
      while (asf->get_payload(asf) != nullptr) ++payloads;
    }
    zqapi_asf_end_of_input(asf);
    while (asf->get_payload(asf) != nullptr) ++payloads;
    zqapi_close_asf(asf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["payloads"] = static_cast<double>(payloads / state.iterations());
}
BENCHMARK(BM_AsfDemuxPayloads)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: ffmpeg reading the same file (page cache) and copying every
// stream to the null muxer; the time is the child's CPU time.
void BM_FfmpegCopyToNull(benchmark::State &state) {
  const std::string path = big_file();
  const std::size_t size = big_bytes().size();
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-v", "error", "-nostdin", "-i", path.c_str(), "-map", "0", "-c", "copy", "-f",
             "null", "-", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(cpu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FfmpegCopyToNull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
