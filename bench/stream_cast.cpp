// Stream cast pacing on the real clock: 20 Mbit/s of 1316-byte datagrams with
// data time stamps, received on loopback.  Reports the p99 deviation of
// arrival from due time, the drift at the end, and CPU use of the sender.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

void BM_StreamCastPacing(benchmark::State &state) {
  const int seconds = std::getenv("ZQ_BENCH_CAST_S") != nullptr ? std::atoi(std::getenv("ZQ_BENCH_CAST_S")) : 5;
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
    arrival.reserve(static_cast<std::size_t>(count));
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      char buf[2048];
      while (true) {
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
          if (done.load()) break;
          continue;
        }
        if (recv(rx, buf, sizeof buf, 0) > 0) arrival.push_back(now_us());
      }
    });
    ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
    zqapi_add_stream_cast_node(cast, nullptr, 0, ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 0, -1);
    cast->settings.time_stamp_rate = 90000;
    std::string payload(size, 'x');
    const double cpu0 = cpu_seconds();
    const double start_us = now_us();
    for (int i = 0; i < count; ++i) {
      std::uint64_t ts90 = static_cast<std::uint64_t>(i * interval_ms * 90);
      zqapi_push_stream_cast(cast, payload.data(), payload.size(), ts90);
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall = (now_us() - start_us) / 1e6;
    done = true;
    receiver.join();
    zqapi_close_stream_cast(cast);
    close(rx);
    // Deviation of each arrival from its due time on the schedule that starts
    // at the first arrival (the clock anchors on its first push; time stamps
    // have millisecond granularity, so due = floor to the millisecond).
    std::vector<double> deviation;
    const double origin = arrival.empty() ? start_us : arrival[0];
    for (std::size_t i = 0; i < arrival.size(); ++i) {
      double due = origin + static_cast<double>(static_cast<std::uint64_t>(static_cast<double>(i) * interval_ms)) * 1000;
      deviation.push_back(std::abs(arrival[i] - due) / 1000);
    }
    std::sort(deviation.begin(), deviation.end());
    state.counters["p99_ms"] = deviation.empty() ? -1 : deviation[deviation.size() * 99 / 100];
    state.counters["drift_ms"] = arrival.empty() ? -1 : (arrival.back() - origin) / 1000 - (count - 1) * interval_ms;
    state.counters["cpu_pct"] = cpu / wall * 100;
    state.counters["received"] = static_cast<double>(arrival.size());
    state.counters["sent"] = count;
  }
}
BENCHMARK(BM_StreamCastPacing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
