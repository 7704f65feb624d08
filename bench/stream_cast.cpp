// Stream cast pacing on the real clock: 20 Mbit/s of 1316-byte datagrams with
// data time stamps, received on loopback, for 10 s and for 60 s.  Reports the
// p99 deviation of arrival from due time, the drift from the first second to
// the last, and CPU use of the sender.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// Argument: seconds of sending (ZQ_BENCH_CAST_S overrides the first one).
void BM_StreamCastPacing(benchmark::State &state) {
  int seconds = static_cast<int>(state.range(0));
  if (state.range(0) < 60 && std::getenv("ZQ_BENCH_CAST_S") != nullptr)
    seconds = std::atoi(std::getenv("ZQ_BENCH_CAST_S"));
  const double rate_bps = 20e6;
  const int size = 1316;
  const double interval_ms = size * 8 / rate_bps * 1000;  // ~0.526 ms
  const int count = static_cast<int>(seconds * 1000 / interval_ms);
  for (auto _ : state) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int room = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &n);
    std::vector<double> arrival;
    std::vector<std::uint32_t> index;  // which datagram arrived (its first 4 bytes)
    arrival.reserve(static_cast<std::size_t>(count));
    index.reserve(static_cast<std::size_t>(count));
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      char buf[2048];
      while (true) {
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
          if (done.load()) break;
          continue;
        }
        if (recv(rx, buf, sizeof buf, 0) >= 4) {
          arrival.push_back(now_us());
          std::uint32_t i = 0;
          std::memcpy(&i, buf, 4);
          index.push_back(i);
        }
      }
    });
    ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
    zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 0, -1);
    cast->settings.time_stamp_rate = 90000;
    std::string payload(size, 'x');
    std::vector<std::uint64_t> stamps(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) stamps[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i * interval_ms * 90);
    const double cpu0 = cpu_seconds();
    const double start_us = now_us();
    for (int i = 0; i < count; ++i) {
      std::uint32_t tag = static_cast<std::uint32_t>(i);
      std::memcpy(payload.data(), &tag, 4);
      zqapi_push_stream_cast(cast, payload.data(), payload.size(), stamps[static_cast<std::size_t>(i)]);
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall = (now_us() - start_us) / 1e6;
    done = true;
    receiver.join();
    zqapi_close_stream_cast(cast);
    close(rx);
    // Deviation of each arrival from its due time: the data time of the
    // datagram (90 kHz) on a schedule anchored so that the median offset is 0
    // (the clock anchors on its first push; the receive path adds a latency of
    // its own, which is not the sender's deviation).
    std::vector<double> offset;  // arrival minus data time, us
    for (std::size_t k = 0; k < arrival.size(); ++k)
      offset.push_back(arrival[k] - static_cast<double>(stamps[index[k]]) / 90.0 * 1000.0);
    const double centre = median(offset);
    std::vector<double> deviation;
    for (double o : offset) deviation.push_back(std::abs(o - centre) / 1000);
    std::sort(deviation.begin(), deviation.end());
    // Drift: the median offset of the last second against the first.
    const std::size_t per_second = static_cast<std::size_t>(1000 / interval_ms);
    std::vector<double> first(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(std::min(per_second, offset.size())));
    std::vector<double> last(offset.end() - static_cast<std::ptrdiff_t>(std::min(per_second, offset.size())), offset.end());
    state.counters["p99_ms"] = deviation.empty() ? -1 : deviation[deviation.size() * 99 / 100];
    state.counters["p999_ms"] = deviation.empty() ? -1 : deviation[deviation.size() * 999 / 1000];
    state.counters["drift_ms"] = (median(last) - median(first)) / 1000;
    state.counters["cpu_pct"] = cpu / wall * 100;
    state.counters["received"] = static_cast<double>(arrival.size());
    state.counters["sent"] = count;
  }
}
BENCHMARK(BM_StreamCastPacing)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
