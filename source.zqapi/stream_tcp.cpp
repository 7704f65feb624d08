// TCP service ("tcp"): reads a byte stream from a server.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/stream.h"
#include "source/break.h"

// Connects with a time-out, in slices that watch stop (may be null).
int zqapi_stream_tcp_connect(const char *host, int port, t_zqapi_int timeout_ms, const std::atomic<int> *stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) return -1;
  int result = -1;
  std::int64_t deadline = corvex_monotonic_ms() + timeout_ms;
  for (addrinfo *item = found; item != nullptr && result < 0; item = item->ai_next) {
    int fd = socket(item->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (connect(fd, item->ai_addr, item->ai_addrlen) == 0) {
      result = fd;
      break;
    }
    if (errno != EINPROGRESS) {
      close(fd);
      continue;
    }
    while (true) {
      std::int64_t left = deadline - corvex_monotonic_ms();
      if (left <= 0 || (stop != nullptr && stop->load() != 0)) break;
      pollfd poller{fd, POLLOUT, 0};
      int ready = poll(&poller, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) result = fd;
        break;
      }
    }
    if (result != fd) close(fd);
  }
  freeaddrinfo(found);
  return result;
}

t_zqapi_int zqapi_stream_service_tcp(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  if (!zqapi_stream_check_host_port(service, stream)) return -1;
  const ts_zqapi_uri *uri = stream->uri;
  int fd = zqapi_stream_tcp_connect(uri->host, uri->port, 16000, zqapi_stream_service_stop_flag(service));
  if (!ZQAPI_CHECK(fd != -1, "s_socket != ((__t_zqapi_socket__)(-1))")) {
    zqapi_error_stream_service(service);
    return -1;
  }
  zqapi_stream_live_ready(service, stream);

  // Idle time is measured on the clock: a wait cut short by a signal neither
  // counts as idle nor restarts the count.
  std::int64_t last_data_ms = corvex_monotonic_ms();
  unsigned char *buffer = nullptr;
  t_zqapi_int buffer_size = 0;
  while (!zqapi_break_stream_service(service)) {
    std::unique_lock<std::mutex> guard(stream->lock);
    ts_zqapi_stream_limits limits = zqapi_stream_limits_locked(stream, 65536, 4194304, 0);
    if (stream->paused == 0 && zqapi_stream_full_locked(stream, limits)) {
      // A byte stream cannot lose a piece and stay whole: leave the data in
      // the socket, and TCP holds the sender back until the consumer catches up.
      zqapi_stream_wait_locked(stream, guard, def_corvex_break_slice_ms);
      last_data_ms = corvex_monotonic_ms();
      continue;
    }
    const t_zqapi_int64 budget = stream->idle_limit > 0 ? zqapi_stream_idle_budget_ms(stream->idle_limit) : -1;
    guard.unlock();
    if (!zqapi_stream_read_buffer(stream, buffer, buffer_size, limits.read_size)) break;
    if (zqapi_stream_idle_expired(budget, last_data_ms)) {
      zqapi_stream_end(stream, 0);
      break;
    }
    pollfd poller{fd, POLLIN, 0};
    int ready = poll(&poller, 1, zqapi_stream_idle_wait_ms(budget, last_data_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t got = ready < 0 ? -1 : recv(fd, buffer, static_cast<std::size_t>(buffer_size), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      // An orderly close is the end; a reset or other error is a failure.
      zqapi_stream_end(stream, got < 0 ? 1 : 0);
      break;
    }
    last_data_ms = corvex_monotonic_ms();
    guard.lock();
    if (stream->paused != 0) continue;
    auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
    if (packet == nullptr) continue;
    packet->data = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(got)));
    if (packet->data == nullptr) {
      std::free(packet);
      continue;
    }
    std::memcpy(packet->data, buffer, static_cast<std::size_t>(got));
    packet->size = static_cast<t_zqapi_uint>(got);
    zqapi_stream_append_locked(stream, packet);
  }
  std::free(buffer);
  close(fd);
  if (!zqapi_break_stream_service(service)) zqapi_stream_idle_after_end(service, stream);
  return 0;
}
