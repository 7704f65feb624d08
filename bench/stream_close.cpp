// How long closing a stream takes while its service waits on a silent peer:
// a TCP server that accepts and never sends, a UDP port nobody sends to, and
// a TFTP server that never answers.  Goal: every close within 200 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "tests/support/loopback.h"

namespace {

// state.range(0): 0 TCP, 1 UDP, 2 TFTP.
void BM_StreamCloseWhileWaiting(benchmark::State &state) {
  g_zqapi_mute_assert = 1;
  int port = 0;
  int kind = static_cast<int>(state.range(0));
  int peer = loopback::bound_socket(kind == 0 ? SOCK_STREAM : SOCK_DGRAM, &port);
  if (kind == 1) {
    // The stream binds the port itself; the peer only found a free one.
    close(peer);
    peer = -1;
  }
  const char *scheme = kind == 0 ? "tcp" : kind == 1 ? "udp" : "tftp";
  std::string uri = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + (kind == 2 ? "/silent" : "");
  double worst = 0;
  for (auto _ : state) {
    ts_zqapi_stream *s = zqapi_open_stream(uri.c_str());
    if (s == nullptr || s->start(s) != 1) {
      state.SkipWithError("stream did not start");
      if (s != nullptr) zqapi_close_stream(s);
      break;
    }
    zqapi_wait_stream(s, 150);  // the service is now deep in its wait
    auto start = std::chrono::steady_clock::now();
    zqapi_close_stream(s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
    if (kind == 0) {
      int accepted = accept(peer, nullptr, nullptr);
      if (accepted >= 0) close(accepted);
    }
  }
  if (peer >= 0) close(peer);
  state.counters["worst_ms"] = worst * 1000;
  state.SetLabel(scheme);
}
BENCHMARK(BM_StreamCloseWhileWaiting)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
