// Stream cast pacing on the real clock: 20 Mbit/s of 1316-byte datagrams with
// data time stamps, received on loopback, for 10 s and for 60 s, on a quiet
// machine and with ordinary threads keeping every core busy (as a build does),
// with and without the real-time priority the cast asks for.  Reports the p99
// deviation of sending from due time, the drift from the first second to the
// last, the CPU use of the sender, and whether real-time priority was granted.
//
// The time of sending is the kernel's receive stamp (SO_TIMESTAMPNS): on
// loopback the datagram is stamped within the sender's own system call, so a
// receiver thread that wakes late on a loaded machine does not count against
// the sender.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/stream_cast.h"
#include "source/break.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double realtime_us(const timespec &t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct deviation_figures {
  double p99_ms = -1, p999_ms = -1, drift_ms = 0;
};

// Deviation of each arrival from its due time: the data time of the datagram
// on a schedule anchored so that the median offset is 0 (the clock anchors on
// its first push; the path to the stamp adds a latency of its own, which is
// not the sender's deviation).  Drift: the median offset of the last second
// against the first.
deviation_figures deviations(const std::vector<double> &arrival, const std::vector<std::uint32_t> &index,
                             const std::vector<double> &due_us, std::size_t per_second) {
  deviation_figures f;
  std::vector<double> offset;
  for (std::size_t k = 0; k < arrival.size(); ++k) offset.push_back(arrival[k] - due_us[index[k]]);
  if (offset.empty()) return f;
  const double centre = median(offset);
  std::vector<double> deviation;
  for (double o : offset) deviation.push_back(std::abs(o - centre) / 1000);
  std::sort(deviation.begin(), deviation.end());
  f.p99_ms = deviation[deviation.size() * 99 / 100];
  f.p999_ms = deviation[deviation.size() * 999 / 1000];
  const std::size_t n = std::min(per_second, offset.size());
  std::vector<double> first(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> last(offset.end() - static_cast<std::ptrdiff_t>(n), offset.end());
  f.drift_ms = (median(last) - median(first)) / 1000;
  return f;
}

// Arguments: seconds of sending (ZQ_BENCH_CAST_S overrides it below 60 s),
// ordinary threads that burn CPU meanwhile, and whether the cast may ask for
// real-time priority (1) or not (0).
void BM_StreamCastPacing(benchmark::State &state) {
  int seconds = static_cast<int>(state.range(0));
  if (state.range(0) < 60 && std::getenv("ZQ_BENCH_CAST_S") != nullptr)
    seconds = std::atoi(std::getenv("ZQ_BENCH_CAST_S"));
  const int load_threads = static_cast<int>(state.range(1));
  const bool may_raise = state.range(2) != 0;
  const double rate_bps = 20e6;
  const int size = 1316;
  const double interval_ms = size * 8 / rate_bps * 1000;  // ~0.526 ms
  const int count = static_cast<int>(seconds * 1000 / interval_ms);
  for (auto _ : state) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int room = 8 << 20, one = 1;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &n);
    std::vector<double> stamped;       // kernel stamp, realtime us
    std::vector<std::uint32_t> index;   // which datagram arrived (its first 4 bytes)
    stamped.reserve(static_cast<std::size_t>(count));
    index.reserve(static_cast<std::size_t>(count));
    std::atomic<bool> done{false};
    // The receiver drains the socket every 20 ms instead of sleeping on it:
    // a reader that waits on the socket is woken by each send, and that
    // wake-up (another core, an interrupt between processors) would be
    // charged to the sender, which a receiver on another machine never costs.
    std::thread receiver([&] {
      char buf[2048];
      alignas(cmsghdr) char control[256];
      bool last_pass = false;
      while (true) {
        const bool finishing = done.load();
        while (true) {
          iovec v{buf, sizeof buf};
          msghdr m{};
          m.msg_iov = &v;
          m.msg_iovlen = 1;
          m.msg_control = control;
          m.msg_controllen = sizeof control;
          if (recvmsg(rx, &m, MSG_DONTWAIT) < 4) break;
          for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec t{};
              std::memcpy(&t, CMSG_DATA(c), sizeof t);
              stamped.push_back(realtime_us(t));
              std::uint32_t i = 0;
              std::memcpy(&i, buf, 4);
              index.push_back(i);
            }
        }
        if (last_pass) break;
        last_pass = finishing;
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    });
    // Load: ordinary threads that never sleep, until the sending is over.
    std::atomic<bool> loaded{true};
    std::vector<std::thread> load;
    for (int k = 0; k < load_threads; ++k)
      load.emplace_back([&loaded] {
        volatile std::uint64_t x = 0;
        while (loaded.load(std::memory_order_relaxed)) x = x + 1;
      });
    ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
    zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 0, -1);
    cast->settings.time_stamp_rate = 90000;
    if (!may_raise) cast->cast->settings.realtime_priority = 0;
    std::string payload(size, 'x');
    std::vector<std::uint64_t> stamps(static_cast<std::size_t>(count));
    std::vector<double> due_us(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      stamps[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i * interval_ms * 90);
      due_us[static_cast<std::size_t>(i)] = static_cast<double>(stamps[static_cast<std::size_t>(i)]) / 90.0 * 1000.0;
    }
    const double cpu0 = cpu_seconds();
    const double start_us = now_us();
    for (int i = 0; i < count; ++i) {
      std::uint32_t tag = static_cast<std::uint32_t>(i);
      std::memcpy(payload.data(), &tag, 4);
      zqapi_push_stream_cast(cast, payload.data(), payload.size(), stamps[static_cast<std::size_t>(i)]);
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall = (now_us() - start_us) / 1e6;
    const int realtime = cast->cast->realtime;
    loaded = false;
    for (std::thread &t : load) t.join();
    done = true;
    receiver.join();
    zqapi_close_stream_cast(cast);
    close(rx);
    const std::size_t per_second = static_cast<std::size_t>(1000 / interval_ms);
    const deviation_figures sent = deviations(stamped, index, due_us, per_second);
    state.counters["p99_ms"] = sent.p99_ms;
    state.counters["p999_ms"] = sent.p999_ms;
    state.counters["drift_ms"] = sent.drift_ms;
    state.counters["cpu_pct"] = cpu / wall * 100;
    state.counters["received"] = static_cast<double>(stamped.size());
    state.counters["sent"] = count;
    state.counters["rt"] = realtime;  // 1 real-time priority granted, -1 refused, -2 not asked for
  }
}
BENCHMARK(BM_StreamCastPacing)
    ->ArgNames({"s", "load", "rt"})
    ->Args({10, 0, 0})
    ->Args({10, 0, 1})
    ->Args({10, 3, 0})
    ->Args({10, 3, 1})
    ->Args({60, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
