// The event loop against the plain ways of doing its work: a token passed
// around 1,000 socket pairs (one event per hop) against a bare select loop,
// 10,000 timers added in random order against a std::multimap, and the time
// an event added from another thread takes to be served.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "source/break.h"
#include "source/event.h"
#include "source/select.h"

namespace {

// Number of socket pairs in the ring; each pair takes two descriptors.
constexpr int pairs = 1000;

// A ring of socket pairs. Writing to b[i] makes a byte readable on a[i], because the two are ends
// of one pair.
struct ring {
  std::vector<int> a, b;  // token arrives on a[i], goes out on b[(i + 1) % n]
  ring() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft descriptor limit to 4,064 only when it is lower and the hard limit allows
    // it. Otherwise socketpair fails early, which the benchmarks catch through size() < pairs.
    if (limit.rlim_cur < 4 * pairs + 64 && limit.rlim_max >= 4 * pairs + 64) {
      limit.rlim_cur = 4 * pairs + 64;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < pairs; ++i) {
      int fd[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) break;
      a.push_back(fd[0]);
      b.push_back(fd[1]);
    }
  }
  ~ring() {
    for (int fd : a) close(fd);
    for (int fd : b) close(fd);
  }
  int size() const { return static_cast<int>(a.size()); }
  // Moves the token one hop: it reads it from a[from] and writes it to b[next], so it next appears
  // on a[next]. For example, from = 999 wraps to next = 0. A failed read or write returns
  // silently.
  void pass(int from) const {
    char byte;
    if (read(a[static_cast<size_t>(from)], &byte, 1) != 1) return;
    const size_t next = static_cast<size_t>((from + 1) % size());
    if (write(b[next], &byte, 1) != 1) return;
  }
};

// One context per pair; all of them share the same left counter and base.
struct hop_context {
  const ring *r;
  int index;
  long *left;
  ts_corvex_event_base *base;
};

// Ignores calls whose result lacks bit 0x1. Otherwise it passes the token on and breaks the loop
// once the shared counter reaches zero.
void hop(ts_corvex_event *, int, t_zqapi_int result, void *context) {
  if ((result & 0x1) == 0) return;
  auto *c = static_cast<hop_context *>(context);
  c->r->pass(c->index);
  if (--*c->left <= 0) corvex_event_base_break_loop(c->base);
}

void BM_event_loop_ping_pong(benchmark::State &state) {
  ring r;
  if (r.size() < pairs) {
    state.SkipWithError("not enough descriptors");
    return;
  }
  ts_corvex_event_base *base = corvex_new_event_base();
  long left = 0;
  // The vector is sized up front and never grows, so the context pointers handed to
  // corvex_new_event stay valid.
  std::vector<hop_context> contexts(static_cast<size_t>(r.size()));
  std::vector<ts_corvex_event *> events;
  for (int i = 0; i < r.size(); ++i) {
    contexts[static_cast<size_t>(i)] = {&r, i, &left, base};
    // Every pair's a end is registered with flags 0x1 | 0x10 and added with timeout -1.
    events.push_back(corvex_new_event(base, r.a[static_cast<size_t>(i)], 0x1 | 0x10, hop, &contexts[static_cast<size_t>(i)]));
    corvex_add_event(events.back(), -1);
  }
  const char token = 't';
  // The token is written once, before timing. Each iteration stops after 2000 hops partway round
  // the ring, and the next one continues from there.
  if (write(r.b[0], &token, 1) != 1) state.SkipWithError("write");
  for (auto _ : state) {
    // Sets the hop count for this iteration; hop decrements it and breaks the loop at zero.
    left = state.range(0);
    corvex_event_base_dispatch(base);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (ts_corvex_event *e : events) corvex_free_event(e);
  corvex_free_event_base(base);
}
BENCHMARK(BM_event_loop_ping_pong)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_select_loop_ping_pong(benchmark::State &state) {
  ring r;
  if (r.size() < pairs) {
    state.SkipWithError("not enough descriptors");
    return;
  }
  ts_corvex_select *set = corvex_open_select();
  for (int fd : r.a) corvex_set_select(set, fd, 0x1);
  const char token = 't';
  if (write(r.b[0], &token, 1) != 1) state.SkipWithError("write");
  for (auto _ : state) {
    long left = state.range(0);
    while (left > 0) {
      // After each wakeup, all 1,000 descriptors are tested, and every ready one passes the token.
      if (corvex_select_dispatch(set, -1) <= 0) break;
      for (int i = 0; i < r.size(); ++i)
        if (corvex_is_select(set, r.a[static_cast<size_t>(i)], 0x1) > 0) {
          r.pass(i);
          --left;
        }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  corvex_close_select(set);
}
BENCHMARK(BM_select_loop_ping_pong)->Arg(2000)->Unit(benchmark::kMicrosecond);

constexpr int timer_count = 10000;
constexpr int timer_span_ms = 20;

std::vector<int> random_timeouts() {
  // The fixed seed 18 gives the same 10,000 delays in [0, 19] ms on every run.
  std::mt19937 random(18);
  std::uniform_int_distribution<int> pick(0, timer_span_ms - 1);
  std::vector<int> t(timer_count);
  for (int &x : t) x = pick(random);
  return t;
}

void fired(ts_corvex_event *, int, t_zqapi_int result, void *context) {
  // Counts only calls whose result carries 0x20.
  if ((result & 0x20) != 0) ++*static_cast<long *>(context);
}

void BM_event_loop_timers(benchmark::State &state) {
  const std::vector<int> timeouts = random_timeouts();
  ts_corvex_event_base *base = corvex_new_event_base();
  long count = 0;
  for (auto _ : state) {
    count = 0;
    // Each timer is a one-shot with fd -1 and count as its context.
    for (int t : timeouts) corvex_event_base_once(base, -1, 0, fired, &count, t);
    corvex_event_base_dispatch(base);
  }
  // Only the count from the last iteration is checked against 10,000.
  if (count != timer_count) state.SkipWithError("timers lost");
  corvex_free_event_base(base);
}
BENCHMARK(BM_event_loop_timers)->Unit(benchmark::kMillisecond);

void BM_multimap_timers(benchmark::State &state) {
  const std::vector<int> timeouts = random_timeouts();
  for (auto _ : state) {
    // Keyed by absolute deadline; a multimap is needed because 10,000 timers fall on about 20
    // distinct milliseconds.
    std::multimap<std::int64_t, long> timers;
    const std::int64_t now = corvex_monotonic_ms();
    long n = 0;
    for (int t : timeouts) timers.emplace(now + t, n++);
    long count = 0;
    while (!timers.empty()) {
      const std::int64_t first = timers.begin()->first;
      const std::int64_t wait = first - corvex_monotonic_ms();
      // Sleeps until the earliest deadline, then removes every timer already due, which mirrors a
      // loop firing a batch per wakeup.
      if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      const std::int64_t due = corvex_monotonic_ms();
      while (!timers.empty() && timers.begin()->first <= due) {
        benchmark::DoNotOptimize(++count);
        timers.erase(timers.begin());
      }
    }
  }
}
BENCHMARK(BM_multimap_timers)->Unit(benchmark::kMillisecond);

// From another thread to a loop waiting without timers: add, then wait for
// the handler.  Reports the p99 of the round as a counter.
void BM_cross_thread_add(benchmark::State &state) {
  ts_corvex_event_base *base = corvex_new_event_base();
  // The loop is served by the dispatch service while this thread only adds events and polls the
  // counter.
  corvex_event_base_start_dispatch_service(base);
  std::atomic<long> served{0};
  // A lambda without captures converts to the plain function pointer the event call expects.
  auto handle = [](ts_corvex_event *, int, t_zqapi_int result, void *context) {
    if ((result & 0x20) != 0) static_cast<std::atomic<long> *>(context)->fetch_add(1);
  };
  std::vector<double> rounds;
  for (auto _ : state) {
    const long before = served.load();
    const auto start = std::chrono::steady_clock::now();
    corvex_event_base_once(base, -1, 0, handle, &served, 0);
    // Each round is capped at one second, so an event that is never served is recorded as about 1
    // s instead of hanging.
    const auto end = start + std::chrono::seconds(1);
    while (served.load() == before && std::chrono::steady_clock::now() < end) {
      // waiting on the loop thread, not on this one: a short sleep keeps the
      // core free for it on a small box
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rounds.begin(), rounds.end());
  // With 2,000 rounds the p99 is the sorted element at index 1,980.
  if (!rounds.empty()) state.counters["p99_us"] = rounds[rounds.size() * 99 / 100];
  corvex_event_base_stop_dispatch_service(base);
  corvex_free_event_base(base);
}
BENCHMARK(BM_cross_thread_add)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
