// Byte buffer throughput: a FIFO fed in datagram-sized pieces and drained in
// small parser-sized pieces, beside std::deque and a bare two-memcpy ring;
// peeking every byte of a large queue; popping text lines.
//
// BM_LineFile reads the file named by ZQAPI_BUFFER_LINE_FILE (see
// bench/buffer_line.sh, which compares it with `wc -l`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "source.zqapi/buffer.h"

namespace {

// Each timed iteration pushes 1316 bytes at a time while the pushed total is below 1 GiB, which
// takes 815,914 pushes; the last one overshoots 2^30 by 1,000 bytes.
constexpr std::size_t k_total = std::size_t{1} << 30;
// 1316 is exactly 7 × 188, so each push is drained by seven pops of k_pop bytes and the queue is
// empty again after every push.
constexpr std::size_t k_push = 1316;
constexpr std::size_t k_pop = 188;

// One push-sized block filled with i*7 truncated to a byte, so the content is fixed but not
// uniform; for example, byte 40 is 280 mod 256 = 24.
std::vector<unsigned char> source_bytes() {
  std::vector<unsigned char> v(k_push);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 7);
  return v;
}

// The buffer is opened once, outside the timing loop, and reused by every iteration; because each
// push is fully drained, each iteration starts with an empty queue.
void BM_FifoBuffer(benchmark::State &state) {
  const auto in = source_bytes();
  unsigned char out[k_pop];
  ts_zqapi_buffer *b = zqapi_open_buffer();
  for (auto _ : state) {
    // Pops run while at least 188 bytes are queued; with 1316 = 7 × 188 nothing is left behind
    // between pushes.
    for (std::size_t pushed = 0; pushed < k_total; pushed += k_push) {
      zqapi_push_buffer(b, in.data(), k_push);
      while (zqapi_get_buffer_size(b) >= k_pop) zqapi_pop_buffer_ex(b, out, k_pop, 0);
    }
    // Keeps the last popped bytes observable so the pops cannot be optimised away.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_total));
  zqapi_close_buffer(b);
}
BENCHMARK(BM_FifoBuffer)->Unit(benchmark::kMillisecond);

// The same push and drain pattern on std::deque: it appends the whole block, then copies 188 bytes
// out and erases them from the front.
void BM_FifoDeque(benchmark::State &state) {
  const auto in = source_bytes();
  unsigned char out[k_pop];
  std::deque<unsigned char> q;
  for (auto _ : state) {
    for (std::size_t pushed = 0; pushed < k_total; pushed += k_push) {
      q.insert(q.end(), in.begin(), in.end());
      while (q.size() >= k_pop) {
        std::copy(q.begin(), q.begin() + k_pop, out);
        q.erase(q.begin(), q.begin() + k_pop);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_FifoDeque)->Unit(benchmark::kMillisecond);

// The limit: every byte copied in once and out once, no bookkeeping.
void BM_FifoMemcpy(benchmark::State &state) {
  const auto in = source_bytes();
  unsigned char out[k_pop];
  // A 64 KiB linear array that is compacted instead of wrapped; head is the read position and tail
  // the write position.
  std::vector<unsigned char> ring(64 * 1024);
  for (auto _ : state) {
    std::size_t head = 0, tail = 0;
    for (std::size_t pushed = 0; pushed < k_total; pushed += k_push) {
      // After 49 pushes tail is 64,484 and the next push would reach 65,800 > 65,536, so the
      // unread bytes are slid to the front. Here that is zero bytes, since every push drains
      // fully.
      if (tail + k_push > ring.size()) {
        std::memmove(ring.data(), ring.data() + head, tail - head);
        tail -= head;
        head = 0;
      }
      std::memcpy(ring.data() + tail, in.data(), k_push);
      tail += k_push;
      while (tail - head >= k_pop) {
        std::memcpy(out, ring.data() + head, k_pop);
        // This is inside the drain loop so that each 188-byte copy stays observable.
        benchmark::DoNotOptimize(out);
        head += k_pop;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_FifoMemcpy)->Unit(benchmark::kMillisecond);

// The 16 MiB queue used by the peek and span benchmarks.
constexpr std::size_t k_peek_queue = 16U << 20;

ts_zqapi_buffer *filled_queue() {
  const auto in = source_bytes();
  ts_zqapi_buffer *b = zqapi_open_buffer();
  // There are 12,749 pushes; std::min trims the last one to the 848 bytes that remain (16,777,216
  // − 12,748 × 1316).
  for (std::size_t n = 0; n < k_peek_queue; n += k_push) zqapi_push_buffer(b, in.data(), std::min(k_push, k_peek_queue - n));
  return b;
}

// Every byte of a 16 MiB queue (4096 nodes) by offset: linear thanks to the
// cached node position.
void BM_PeekEveryByte(benchmark::State &state) {
  ts_zqapi_buffer *b = filled_queue();
  for (auto _ : state) {
    unsigned sum = 0;
    // Offsets are visited in increasing order, so each lookup starts from a position just past the
    // previous one.
    for (std::size_t off = 0; off < k_peek_queue; ++off) sum += static_cast<unsigned>(zqapi_peek_buffer_byte(b, off));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_peek_queue));
  zqapi_close_buffer(b);
}
BENCHMARK(BM_PeekEveryByte)->Unit(benchmark::kMillisecond);

// Reads 4 bytes through zqapi_peek_buffer_ledword at every start offset up to size − 4, which is
// 16,777,213 reads. That includes words that straddle the edge between two pushed pieces.
void BM_PeekDwordEveryOffset(benchmark::State &state) {
  ts_zqapi_buffer *b = filled_queue();
  for (auto _ : state) {
    t_zqapi_uint sum = 0, v = 0;
    for (std::size_t off = 0; off + 4 <= k_peek_queue; ++off) {
      zqapi_peek_buffer_ledword(b, off, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_peek_queue));
  zqapi_close_buffer(b);
}
BENCHMARK(BM_PeekDwordEveryOffset)->Unit(benchmark::kMillisecond);

// Walks the queue run by run: each call that returns 1 gives a contiguous run p[0..n) starting at
// off, and adding n moves to the next run. Any other return value ends the walk.
void BM_SpanEveryByte(benchmark::State &state) {
  ts_zqapi_buffer *b = filled_queue();
  for (auto _ : state) {
    unsigned sum = 0;
    std::size_t off = 0;
    const unsigned char *p = nullptr;
    t_zqapi_size n = 0;
    while (zqapi_get_buffer_span(b, off, &p, &n) == 1) {
      for (t_zqapi_size i = 0; i < n; ++i) sum += p[i];
      off += n;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_peek_queue));
  zqapi_close_buffer(b);
}
BENCHMARK(BM_SpanEveryByte)->Unit(benchmark::kMillisecond);

// Pops every line of the file: pushed in 64 KiB adopted blocks as a stream
// reader hands them over, or mapped whole without a copy.
std::size_t pop_lines(ts_zqapi_buffer *b) {
  // Each line comes back as its own allocation, which is released with std::free. A null return
  // ends the loop.
  std::size_t lines = 0;
  while (char *line = zqapi_pop_buffer_line(b)) {
    ++lines;
    std::free(line);
  }
  return lines;
}

// The same into one reused string: what a protocol reader loops on.
std::size_t pop_lines_to(ts_zqapi_buffer *b) {
  std::size_t lines = 0;
  // One string is refilled on every call, so its capacity is kept across lines; any return other
  // than 1 stops the loop.
  std::string line;
  while (zqapi_pop_buffer_line_to(b, line) == 1) ++lines;
  benchmark::DoNotOptimize(line.data());
  return lines;
}

// The same through views into the queue: no copy for lines inside a node.
std::size_t pop_lines_view(ts_zqapi_buffer *b) {
  std::size_t lines = 0;
  std::string_view line;
  // Only the view's pointer is touched; the lines are counted without reading their bytes.
  while (zqapi_pop_buffer_line_view(b, &line) == 1) {
    ++lines;
    benchmark::DoNotOptimize(line.data());
  }
  return lines;
}

// mapped chooses mmap over 64 KiB reads; view takes precedence over reuse when both are set, and
// with neither, each line is popped as a freed allocation.
void line_file(benchmark::State &state, bool mapped, bool reuse = false, bool view = false) {
  const char *path = std::getenv("ZQAPI_BUFFER_LINE_FILE");
  if (path == nullptr) {
    state.SkipWithError("ZQAPI_BUFFER_LINE_FILE not set (run bench/buffer_line.sh)");
    return;
  }
  std::size_t lines = 0, bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
      state.SkipWithError("cannot open ZQAPI_BUFFER_LINE_FILE");
      return;
    }
    // The size comes from seeking to the end, then the descriptor is rewound so the read path
    // starts at byte 0.
    bytes = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
    ts_zqapi_buffer *b = zqapi_open_buffer();
    lines = 0;
    if (mapped) {
      // MAP_POPULATE faults the whole file in during the map call, so the popping itself does not
      // stall on page faults.
      void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (map == MAP_FAILED) {
        state.SkipWithError("cannot map ZQAPI_BUFFER_LINE_FILE");
        return;
      }
      ::madvise(map, bytes, MADV_SEQUENTIAL);
      zqapi_push_buffer_map(b, map, bytes);
      // All lines are popped before the mapping is removed on the next line.
      lines = view ? pop_lines_view(b) : reuse ? pop_lines_to(b) : pop_lines(b);
      ::munmap(map, bytes);
    } else {
      for (;;) {
        // Each block is malloc'd and, after a successful read, handed to the buffer with
        // zqapi_push_buffer_alloced and not freed here. Only the block that hits end of file or an
        // error is freed locally.
        auto *block = static_cast<unsigned char *>(std::malloc(65536));
        const ssize_t n = ::read(fd, block, 65536);
        if (n <= 0) {
          std::free(block);
          break;
        }
        zqapi_push_buffer_alloced(b, block, static_cast<t_zqapi_size>(n));
        // Lines are popped after each block, so the count accumulates block by block.
        lines += view ? pop_lines_view(b) : reuse ? pop_lines_to(b) : pop_lines(b);
      }
    }
    zqapi_close_buffer(b);
    ::close(fd);
  }
  // Reports the line count of the last iteration; every iteration reads the same file.
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Mapped file, with each line popped as a freed allocation.
void BM_LineFile(benchmark::State &state) { line_file(state, true); }
BENCHMARK(BM_LineFile)->Unit(benchmark::kMillisecond);
// Mapped file, with lines popped into one reused string.
void BM_LineFileTo(benchmark::State &state) { line_file(state, true, true); }
BENCHMARK(BM_LineFileTo)->Unit(benchmark::kMillisecond);
// Mapped file, with lines taken as views into the queue.
void BM_LineFileView(benchmark::State &state) { line_file(state, true, false, true); }
BENCHMARK(BM_LineFileView)->Unit(benchmark::kMillisecond);
// Read in 64 KiB blocks handed over without a copy, as `wc -l` reads.
void BM_LineFileReadView(benchmark::State &state) { line_file(state, false, false, true); }
BENCHMARK(BM_LineFileReadView)->Unit(benchmark::kMillisecond);
// 64 KiB reads, with each line popped as a freed allocation.
void BM_LineFileRead(benchmark::State &state) { line_file(state, false); }
BENCHMARK(BM_LineFileRead)->Unit(benchmark::kMillisecond);

// The same without a file: 8 MiB of ~60-byte lines from memory.
void BM_LineMemory(benchmark::State &state) {
  std::string text;
  // Appends lines until the text reaches at least 8 MiB. Each line embeds the current text length,
  // so the lines grow by a few digits as the text grows; the first one starts "GET /stream/0".
  while (text.size() < (8U << 20)) {
    text += "GET /stream/" + std::to_string(text.size()) + " HTTP/1.1 host: box.example.net x-id: 42\r\n";
  }
  for (auto _ : state) {
    ts_zqapi_buffer *b = zqapi_open_buffer();
    // The same text is pushed with zqapi_push_buffer_map in every iteration, so only the popping
    // is measured.
    zqapi_push_buffer_map(b, text.data(), text.size());
    std::size_t lines = 0;
    while (char *line = zqapi_pop_buffer_line(b)) {
      ++lines;
      std::free(line);
    }
    benchmark::DoNotOptimize(lines);
    zqapi_close_buffer(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineMemory)->Unit(benchmark::kMillisecond);

}  // namespace
