// Index building on a ~100 MB transport stream made at run time from a
// committed sample, beside ffprobe listing the video packets of the same
// file (child CPU time); and seeking by time on an index of 500,000 entries.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samples.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/tsindexer.h"

namespace {

// Runs ffmpeg at every process start whether or not the file already exists, looping the sample
// 900 times; a failure is printed and the path is still returned.
const std::string &big_file() {
  static const std::string path = [] {
    const std::string out = "/tmp/zavez_bench_tsindexer.ts";
    const std::string cmd = "ffmpeg -v error -y -stream_loop 900 -i " + zavez_bench_samples_dir() +
                            "/ts_m2v.ts -map 0 -c copy -f mpegts " + out;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed\n");
    return out;
  }();
  return path;
}

// RUSAGE_CHILDREN counts only children that have been waited for; system waits, so the difference
// around one call is that ffprobe run's CPU time.
double child_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_TsindexerBuild(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  const std::string &path = big_file();
  ts_zqapi_tsindexer_build_options options;
  options.verbosity = 0;
  options.force = 1;
  struct stat st {};
  for (auto _ : state) {
    if (zqapi_tsindexer_build(path.c_str(), options) != 1) state.SkipWithError("build failed");
  }
  // The size is read after the loop, giving bytes processed as iterations times the file's size.
  stat(path.c_str(), &st);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}
BENCHMARK(BM_TsindexerBuild)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

void BM_FfprobeVideoPackets(benchmark::State &state) {
  const std::string &path = big_file();
  const std::string cmd =
      "ffprobe -v error -select_streams v -show_entries packet=pos,pts,flags -of csv=p=0 " + path + " > /dev/null";
  for (auto _ : state) {
    const double before = child_cpu_seconds();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffprobe failed");
    state.SetIterationTime(child_cpu_seconds() - before);
  }
}
BENCHMARK(BM_FfprobeVideoPackets)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A file with no stream data: the metadata is written after a hole of original_size bytes, so only
// the index is real.
const std::string &half_million() {
  static const std::string path = [] {
    const std::string out = "/tmp/zavez_bench_tsindexer_500k.ts";
    const std::size_t n = 500000;
    std::vector<t_zqapi_uint64> index(n), time(n);
    for (std::size_t k = 0; k < n; ++k) {
      // << binds tighter than |, so the 0x10 flag lands in the top byte, on entries 1, 13, 25 and
      // so on; the offsets, at most about 188 million, stay far below bit 56. Times: entry 0 is 0,
      // entry 1 is 2040, the last is 20001960.
      index[k] = static_cast<t_zqapi_uint64>(k) * 376 | static_cast<t_zqapi_uint64>(k % 12 == 1 ? 0x10 : 0) << 56;
      time[k] = k == 0 ? 0 : 2000 + 40 * k;
    }
    ts_zqapi_tsindexer_meta_input in{};
    in.index = index.data();
    in.time = time.data();
    in.count = n;
    in.original_size = static_cast<t_zqapi_uint64>(n) * 376;
    unsigned char *meta = nullptr;
    t_zqapi_size meta_size = 0;
    zqapi_tsindexer_make_meta(in, &meta, &meta_size);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    // Seeking past the end and writing gives a file of original_size plus meta_size bytes.
    file.seekp(static_cast<std::streamoff>(in.original_size));
    file.write(reinterpret_cast<const char *>(meta), static_cast<std::streamsize>(meta_size));
    std::free(meta);
    return out;
  }();
  return path;
}

// Seeks between far-apart times inside the loaded window.
void BM_TsindexerSetTime(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  ts_zqapi_tsindexer *t = zqapi_open_tsindexer();
  if (t->load_file(t, half_million().c_str()) != 1) state.SkipWithError("load failed");
  // The times of entries 400000, 1000, 250000 and 100, taken in turn so that each seek jumps far
  // from the last.
  const t_zqapi_uint64 targets[] = {2000 + 40 * 400000, 2000 + 40 * 1000, 2000 + 40 * 250000, 2000 + 40 * 100};
  std::size_t k = 0;
  for (auto _ : state) {
    t->set_time(t, targets[k++ % 4]);
    benchmark::DoNotOptimize(t->current);
  }
  zqapi_close_tsindexer(t);
}
BENCHMARK(BM_TsindexerSetTime)->Unit(benchmark::kMicrosecond);

}  // namespace
