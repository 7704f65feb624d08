// Transport stream demultiplexing throughput on a ~100 MB file made at run
// time from a committed sample, side by side with ffmpeg's stream copy to
// the null muxer on the same file (child CPU time).
#include <benchmark/benchmark.h>
#include <limits.h>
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

#include "bench/samples.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/ts.h"

namespace {

const std::string &big_file() {
  // The sample looped with continuous counters and time stamps.
  static const std::string path = zavez_bench_made_file(
      "/tmp/zavez_bench_ts_demux.ts", 90LL * 1000 * 1000,
      "ffmpeg -v error -y -stream_loop 880 -i " + zavez_bench_samples_dir() +
          "/ts_m2v.ts -map 0 -c copy -f mpegts /tmp/zavez_bench_ts_demux.ts");
  return path;
}

const std::vector<unsigned char> &big_bytes() {
  static const std::vector<unsigned char> bytes = zavez_bench_read_file(big_file());
  return bytes;
}

constexpr std::size_t k_chunk = 64 * 1024;

void BM_TsDemuxPayloads(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  const auto &input = big_bytes();
  if (input.empty()) {
    state.SkipWithError("no input");
    return;
  }
  std::uint64_t payloads = 0;
  for (auto _ : state) {
    ts_zqapi_ts *ts = zqapi_open_ts();
    for (std::size_t at = 0; at < input.size(); at += k_chunk) {
      ts->push(ts, input.data() + at, std::min(k_chunk, input.size() - at));
      while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) {
        ++payloads;
        ts->free_payload(p);
      }
    }
    zqapi_close_ts(ts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["payloads"] = static_cast<double>(payloads / state.iterations());
}
BENCHMARK(BM_TsDemuxPayloads)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TsPacketizerOnly(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  const auto &input = big_bytes();
  if (input.empty()) {
    state.SkipWithError("no input");
    return;
  }
  for (auto _ : state) {
    ts_zqapi_ts *ts = zqapi_open_ts();
    for (std::size_t at = 0; at < input.size(); at += k_chunk) {
      ts->push(ts, input.data() + at, std::min(k_chunk, input.size() - at));
      while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) ts->free_packet(p);
    }
    zqapi_close_ts(ts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TsPacketizerOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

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
BENCHMARK(BM_FfmpegCopyToNull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

// Memory on long inputs: the file named by ZAVEZ_TS_RSS_FILE (e.g. 2 GB) is
// read in 64 KiB pieces through the demultiplexer; the counters give the
// peak RSS before and after, which must not grow with the input.
void BM_TsDemuxFileRss(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  const char *path = std::getenv("ZAVEZ_TS_RSS_FILE");
  if (path == nullptr) {
    state.SkipWithError("ZAVEZ_TS_RSS_FILE not set");
    return;
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
      state.SkipWithError("cannot open ZAVEZ_TS_RSS_FILE");
      return;
    }
    std::vector<unsigned char> chunk(k_chunk);
    ts_zqapi_ts *ts = zqapi_open_ts();
    for (;;) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
      if (n == 0) break;
      bytes += n;
      ts->push(ts, chunk.data(), n);
      while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) ts->free_payload(p);
    }
    zqapi_close_ts(ts);
    std::fclose(f);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rss_before_kb"] = static_cast<double>(before.ru_maxrss);
  state.counters["rss_peak_kb"] = static_cast<double>(after.ru_maxrss);
}
BENCHMARK(BM_TsDemuxFileRss)->Unit(benchmark::kMillisecond)->Iterations(1);
