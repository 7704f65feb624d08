// Copy plus MD5 through the stream engine (a plain loop, and the cp applet)
// against GNU cp followed by md5sum,
// on a file made at run time (256 MiB; ZQ_BENCH_CP_MB changes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source/md5.h"

namespace {

// Built once per process by the function-local static: ZQ_BENCH_CP_MB blocks of 1 MiB (256 when
// unset), so ZQ_BENCH_CP_MB=16 gives a 16 MiB file; a value atol cannot read gives 0 and an empty
// file.
const std::string &source_file() {
  static std::string path = [] {
    std::string p = "/tmp/zq_bench_cp_src.bin";
    long mb = std::getenv("ZQ_BENCH_CP_MB") != nullptr ? std::atol(std::getenv("ZQ_BENCH_CP_MB")) : 256;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    // The block is filled with a pattern computed from each byte's offset, so it is not a run of
    // one value.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761U >> 24);
    for (long i = 0; i < mb; ++i) {
      // Stamping the block number into the first byte makes neighbouring MiB blocks differ; past
      // 256 blocks the stamp wraps.
      block[0] = static_cast<char>(i);
      zqapi_write_all(fd, block.data(), block.size());
    }
    close(fd);
    return p;
  }();
  return path;
}

// Packets are pulled until check_eos reports 1; a null packet only means none is ready yet, so it
// waits up to 100 ms and tries again.
void BM_StreamCopyMd5(benchmark::State &state) {
  const std::string &src = source_file();
  for (auto _ : state) {
    ts_zqapi_stream *s = zqapi_open_stream(src.c_str());
    // Set before start, which comes next; the two arguments compare 32 KiB and 256 KiB packets.
    s->packet_size = static_cast<t_zqapi_int>(state.range(0));
    s->start(s);
    int out = open("/tmp/zq_bench_cp_dst.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ts_corvex_md5 md5;
    corvex_md5_init(&md5);
    std::uint64_t bytes = 0;
    while (s->check_eos(s) != 1) {
      ts_zqapi_stream_packet *p = s->get_packet(s);
      if (p == nullptr) {
        zqapi_wait_stream(s, 100);
        continue;
      }
      corvex_md5_update(&md5, p->data, p->size);
      zqapi_write_all(out, p->data, p->size);
      bytes += p->size;
      s->free_packet(s, p);
    }
    unsigned char digest[16];
    corvex_md5_final(&md5, digest);
    // The timed copy includes flushing the destination to disk, as the sync in the GNU command
    // does.
    fsync(out);
    close(out);
    zqapi_close_stream(s);
    benchmark::DoNotOptimize(digest);
    // Accumulates across the three iterations, so the reported rate is total bytes over total
    // time.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(bytes));
  }
}
BENCHMARK(BM_StreamCopyMd5)->Arg(32768)->Arg(262144)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The cp applet itself (its gathered writes, MD5 and fsync), console muted.
t_zqapi_int mute(const char *text) {
  // Reports the whole text as written, so the applet sees no console failure while nothing is
  // printed.
  return text != nullptr ? static_cast<t_zqapi_int>(std::char_traits<char>::length(text)) : 0;
}

void BM_ZavezCpApplet(benchmark::State &state) {
  const std::string &src = source_file();
  for (auto _ : state) {
    std::string a0 = "cp", a1 = src, a2 = "/tmp/zq_bench_cp_dst.bin";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    g_zqapi_puts_handler = mute;
    const int status = zqcp_main(3, argv);
    // Restored right after the call so the muting covers only this applet run.
    g_zqapi_puts_handler = nullptr;
    if (status != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_ZavezCpApplet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GnuCpThenMd5sum(benchmark::State &state) {
  const std::string &src = source_file();
  // The source path is quoted for the shell; the destination's sync makes this side pay the same
  // disk flush as the stream engine's fsync.
  std::string cmd = "cp '" + src + "' /tmp/zq_bench_cp_dst.bin && sync /tmp/zq_bench_cp_dst.bin && md5sum /tmp/zq_bench_cp_dst.bin > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp or md5sum failed");
  }
}
BENCHMARK(BM_GnuCpThenMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
