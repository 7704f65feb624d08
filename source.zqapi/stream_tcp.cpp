// TCP source ("tcp"): reads a byte stream from a server.  A full queue holds
// the reading back (its row says so): a byte stream cannot lose a piece and
// stay whole, so the data stays in the socket and TCP holds the sender back.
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

#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/stream_service.h"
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
    const std::int64_t left = deadline - corvex_monotonic_ms();
    if (left > 0 && oru_xapi_socket_wait_connected(fd, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)), stop) == 1)
      result = fd;
    if (result != fd) close(fd);
  }
  freeaddrinfo(found);
  return result;
}

namespace {

struct ts_zqapi_stream_tcp {
  int fd = -1;
};

}  // namespace

void *zqapi_stream_tcp_open(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  if (!zqapi_stream_check_host_port(stream)) return nullptr;
  const ts_zqapi_uri *uri = stream->uri;
  const int fd = zqapi_stream_tcp_connect(uri->host, uri->port, 16000, zqapi_stream_service_stop_flag(service));
  if (!ZQAPI_CHECK(fd != -1, "s_socket != ((__t_zqapi_socket__)(-1))")) return nullptr;
  zqapi_stream_live_reset(stream);
  return new ts_zqapi_stream_tcp{fd};
}

t_zqapi_int zqapi_stream_tcp_read(void *source, ts_zqapi_stream *, ts_zqapi_stream_read *read) {
  const int fd = static_cast<ts_zqapi_stream_tcp *>(source)->fd;
  pollfd poller{fd, POLLIN, 0};
  const int ready = poll(&poller, 1, read->wait_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return def_zqapi_stream_read_none;
  const ssize_t got = ready < 0 ? -1 : recv(fd, read->buffer, read->size, MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return def_zqapi_stream_read_none;
  // An orderly close is the end; a reset or other error is a failure.
  if (got < 0) return def_zqapi_stream_read_failed;
  if (got == 0) return def_zqapi_stream_read_end;
  read->got = static_cast<t_zqapi_size>(got);
  return def_zqapi_stream_read_data;
}

void zqapi_stream_tcp_close(void *source) {
  auto *tcp = static_cast<ts_zqapi_stream_tcp *>(source);
  close(tcp->fd);
  delete tcp;
}

const ts_zqapi_stream_source_ops g_zqapi_stream_tcp_ops = {zqapi_stream_tcp_open, zqapi_stream_tcp_read, nullptr,
                                                           zqapi_stream_tcp_close};
