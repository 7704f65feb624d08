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

#include "bench/samples.h"
#include "source.zqapi/asf.h"
#include "source.zqapi/exception.h"

namespace {

const std::string &big_file() {
  // About 68 MB: noisy pictures at a fixed quantiser keep the bit rate up
  // (some 40 Mbit/s) for 13 s.
  static const std::string path = zavez_bench_made_file(
      "/tmp/zavez_bench_asf_demux.wmv", 60LL * 1000 * 1000,
      "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=sample_rate=44100 "
      "-t 13 -vf noise=alls=30:allf=t -c:v wmv2 -q:v 4 -c:a wmav2 -b:a 128k -f asf /tmp/zavez_bench_asf_demux.wmv");
  return path;
}

const std::vector<unsigned char> &big_bytes() {
  static const std::vector<unsigned char> bytes = zavez_bench_read_file(big_file());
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
    const double cpu = zavez_bench_ffmpeg_copy_to_null_cpu(path);
    if (cpu < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(cpu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FfmpegCopyToNull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
