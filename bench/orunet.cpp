// Orunet against the everyday tools on loopback:
//  - an acknowledged TCP transfer of 64 MiB in 32 KiB packets, against socat
//    copying a 64 MiB file over TCP (goal: within 2x);
//  - one raw ICMP echo round trip, against ping -c 200 -i 0.01 (goal: 1.5x);
//    raw sockets need root or a user namespace (run under unshare -rn);
//  - the offset a ravo client sees from a ravo server on the same clock,
//    microseconds (goal: p99 below 1 ms).
// The comparisons use manual time so both rows read as the same unit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oru/oru.h"
#include "oru/orunet.h"
#include "oru/socket.h"
#include "source.zqapi/ravo.h"
#include "source/break.h"
#include "tests/support/loopback.h"

// Passed to posix_spawnp so that children inherit this process's environment.
extern char **environ;

namespace {

constexpr std::size_t k_transfer = 64u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns null if initialisation fails; the protocol type is set after a successful init.
ts_oru_orunet *handle(std::uint32_t protocol) {
  ts_oru_orunet *h = nullptr;
  if (oru_xapi_orunet_init_with_version(&h, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return nullptr;
  h->protocol_type = protocol;
  return h;
}

void BM_OrunetTcpTransfer64MiB(benchmark::State &state) {
  std::vector<unsigned char> body(k_transfer);
  // A varying byte pattern; for example, i = 4096 gives 536,576 + 1, which is 1 mod 256.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  for (auto _ : state) {
    ts_oru_orunet *server = handle(def_oru_orunet_tcp | def_oru_orunet_ipv4);
    server->listen = 1;
    oru_xapi_orunet_set_local(server, "127.0.0.1", 0);
    if (oru_xapi_orunet_create(server, 0, 0) != def_oru_ok) {
      state.SkipWithError("listen failed");
      break;
    }
    // The clock starts before accept and connect, so the connection setup is inside the measured
    // time.
    auto start = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    std::thread receiver([&] {
      ts_oru_orunet *peer = nullptr;
      if (oru_mapi_orunet_accept(server, &peer) != def_oru_ok) return;
      ts_oru_packet_info got;
      got.dst_id = 2;
      // received is set only on success; otherwise it stays 0 and fails the size check.
      if (oru_xapi_orunet_rx_data_fill(peer, &got) == def_oru_ok) received = got.total_size;
      oru_mapi_release_packet_info(&got);
      oru_xapi_orunet_delete(&peer);
    });
    ts_oru_orunet *client = handle(def_oru_orunet_tcp | def_oru_orunet_ipv4);
    oru_xapi_orunet_set_remote(client, "127.0.0.1", 0);
    // The client connects to whatever port the server ended up with after create.
    client->port = server->port;
    ts_oru_packet_info info;
    info.src_id = 1;
    info.dst_id = 2;
    info.cmd_type = 0x10;
    info.total_size = body.size();
    info.body = body.data();
    info.size = static_cast<std::uint32_t>(body.size());
    std::uint32_t rc = oru_mapi_orunet_tx_data_simple(client, &info);
    // Joining before reading the clock makes the time cover the receiver finishing, not just the
    // send returning.
    receiver.join();
    state.SetIterationTime(seconds_since(start));
    oru_xapi_orunet_delete(&client);
    oru_xapi_orunet_delete(&server);
    if (rc != def_oru_ok || received != k_transfer) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_transfer));
}
BENCHMARK(BM_OrunetTcpTransfer64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Builds a null-terminated argv; posix_spawnp searches PATH for argv[0]. Returns -1 if the spawn
// fails.
pid_t spawn(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool wait_ok(pid_t pid) {
  int status = 0;
  // True only for a real pid that exited normally with status 0; a pid of -1 gives false without
  // waiting.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SocatTcpCopy64MiB(benchmark::State &state) {
  char path[] = "/tmp/orunet_bench_XXXXXX";
  int fd = mkstemp(path);
  // The 64 MiB file of 0x5A bytes is written once and reused by every iteration.
  std::vector<unsigned char> body(k_transfer, 0x5A);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    // Each iteration listens on a fresh free port.
    int port = loopback::free_port(SOCK_STREAM);
    pid_t sender = spawn({"socat", "-u", std::string("OPEN:") + path,
                          "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
    // Listening takes socat a moment; the clock starts at the receiver.
    usleep(100000);
    auto start = std::chrono::steady_clock::now();
    pid_t receiver = spawn({"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(port), "OPEN:/dev/null"});
    bool ok = wait_ok(receiver);
    // The sender is waited for even when the receiver failed, so no child is left behind; both
    // must succeed.
    ok = wait_ok(sender) && ok;
    state.SetIterationTime(seconds_since(start));
    if (!ok) {
      state.SkipWithError("socat failed");
      break;
    }
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_transfer));
}
BENCHMARK(BM_SocatTcpCopy64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// state.range(0): pause in milliseconds between echoes (outside the timing);
// 10 ms is ping -i 0.01, whose sleeping leaves caches and the processor cold.
void BM_OrunetPing(benchmark::State &state) {
  ts_oru_orunet *h = handle(def_oru_orunet_icmp | def_oru_orunet_ipv4);
  oru_xapi_orunet_set_remote(h, "127.0.0.1", 0);
  // Each echo waits at most 1000 ms for its reply.
  h->timeout_ms = 1000;
  if (oru_xapi_orunet_create(h, 0, 0) != def_oru_ok) {
    state.SkipWithError("no raw socket (run as root or under unshare -rn)");
    oru_xapi_orunet_delete(&h);
    return;
  }
  unsigned char data[56] = {};
  int sequence = 1;
  for (auto _ : state) {
    if (state.range(0) > 0) corvex_sleep_ms(state.range(0));
    auto start = std::chrono::steady_clock::now();
    // Returns the sequence number of the reply; anything else counts as a missing echo.
    long got = oru_mapi_orunet_simple_ping(h, data, sizeof data, sequence);
    state.SetIterationTime(seconds_since(start));
    if (got != sequence) {
      state.SkipWithError("no echo reply");
      break;
    }
    // Cycles through 1..65535 and never uses 0; for example, 65535 % 65535 + 1 = 1.
    sequence = sequence % 65535 + 1;
  }
  oru_xapi_orunet_delete(&h);
}
BENCHMARK(BM_OrunetPing)->Arg(0)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// ping's own average round trip of 200 echoes 10 ms apart.
void BM_SystemPing(benchmark::State &state) {
  for (auto _ : state) {
    FILE *p = popen("ping -q -c 200 -i 0.01 127.0.0.1 2>&1", "r");
    double average_ms = -1;
    char line[512];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
      double lo, avg, hi;
      const char *at = std::strstr(line, "= ");
      // Takes the summary line containing "rtt" and reads the min/avg/max triple that follows "=
      // "; the average is in milliseconds.
      if (std::strstr(line, "rtt") != nullptr && at != nullptr && std::sscanf(at + 2, "%lf/%lf/%lf", &lo, &avg, &hi) == 3)
        average_ms = avg;
    }
    if (p == nullptr || pclose(p) != 0 || average_ms < 0) {
      state.SkipWithError("ping failed");
      break;
    }
    // Converts milliseconds to seconds so this row reads in the same unit as BM_OrunetPing.
    state.SetIterationTime(average_ms / 1000.0);
  }
}
BENCHMARK(BM_SystemPing)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

// Wall-clock microseconds, comparable with the seconds and microseconds carried in the server's
// datagrams.
std::int64_t wall_us() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// A ravo server sends every 10 ms to a loopback port; each datagram is read
// here, its offset from the local clock taken in microseconds, and handed to
// a ravo client, which must find it in step.  Reported: p99 (time), p50 and
// max as counters.
void BM_RavoClientOffset(benchmark::State &state) {
  for (auto _ : state) {
    int fd = oru_xapi_socket_open(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system pick a port; getsockname then reads which one it chose.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ts_zqapi_ravo *server = zqapi_open_ravo(def_zqapi_ravo_server);
    server->interval_ms = 10;
    server->add_node(server, "127.0.0.1", 0, target.c_str(), -1, 1);
    ts_zqapi_ravo *client = zqapi_open_ravo(def_zqapi_ravo_client);
    client->test = 1;
    server->start(server);
    std::vector<std::int64_t> offsets;
    int out_of_step = 0;
    const std::int64_t end = corvex_monotonic_ms() + 15000;
    // Collects up to 500 samples, or stops at 15 seconds of monotonic time.
    while (offsets.size() < 500 && corvex_monotonic_ms() < end) {
      unsigned char packet[64];
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      // Each receive waits at most 100 ms, so the deadline is rechecked even when nothing arrives.
      ssize_t got = oru_xapi_socket_recvfrom(fd, packet, sizeof packet, &from, &from_length, 100);
      std::int64_t now = wall_us();
      // Only 16-byte datagrams are used; anything else is skipped.
      if (got != 16) continue;
      // Bytes 8–11 hold the seconds and bytes 12–15 the microseconds, both big-endian; for
      // example, 2 s and 500 µs give 2,000,500.
      std::int64_t sent = static_cast<std::int64_t>(oru_xapi_be32(packet + 8)) * 1000000 + oru_xapi_be32(packet + 12);
      // The absolute difference is stored, so a sender clock that runs ahead counts the same as
      // one that lags.
      offsets.push_back(now > sent ? now - sent : sent - now);
      // Every sample is also passed to the client; those not judged in step are counted.
      if (zqapi_ravo_client_receive(client, packet, 16, reinterpret_cast<sockaddr *>(&from), corvex_monotonic_ms()) !=
          zqapi_ravo_in_step)
        ++out_of_step;
    }
    zqapi_close_ravo(server);
    zqapi_close_ravo(client);
    oru_xapi_socket_close(fd);
    // Fewer than 100 samples is treated as a failed run.
    if (offsets.size() < 100) {
      state.SkipWithError("too few time packets");
      break;
    }
    std::sort(offsets.begin(), offsets.end());
    // Quantile index is q × (size − 1), truncated; with 500 samples, p99 is index 494 and p50 is
    // index 249.
    auto at = [&](double q) { return offsets[static_cast<std::size_t>(q * static_cast<double>(offsets.size() - 1))]; };
    // The p99 offset, converted to seconds, is reported as the iteration time so the row reads in
    // microseconds.
    state.SetIterationTime(static_cast<double>(at(0.99)) / 1e6);
    state.counters["p50_us"] = static_cast<double>(at(0.5));
    state.counters["p99_us"] = static_cast<double>(at(0.99));
    state.counters["max_us"] = static_cast<double>(offsets.back());
    state.counters["packets"] = static_cast<double>(offsets.size());
    state.counters["out_of_step"] = out_of_step;
  }
}
BENCHMARK(BM_RavoClientOffset)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
