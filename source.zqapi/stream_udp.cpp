// UDP source ("udp", "multicast", "rtp"): one packet per datagram, whole.  A
// full queue drops datagrams (its row says so): they keep coming regardless.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source/break.h"

namespace {

constexpr t_zqapi_size def_datagram_room = 65536;

}  // namespace

// The receive socket of a URL: bound at the port, joined to the group on every
// interface that is up (source-specific when sources are given) by the
// portable layer's join.  -1 on failure.
int zqapi_inet_socket_multicast(const char *host, int port, const char *const *sources) {
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  if (!ZQAPI_CHECK(port >= 0, "s_port >= ((__t_zqapi_int__)0)")) return -1;
  if (!oru_xapi_resolve_datagram(host, port, AF_UNSPEC, &remote, &remote_length)) {
    ZQAPI_FAIL("invalid zone");
    return -1;
  }
  int family = remote.ss_family;
  if (family != AF_INET && family != AF_INET6) {
    ZQAPI_FAIL("unknown family - zone");
    return -1;
  }
  const bool group = oru_xapi_address_is_multicast(reinterpret_cast<const sockaddr *>(&remote));
  sockaddr_storage bind_address{};
  socklen_t bind_length = 0;
  const char *wildcard = family == AF_INET ? "0.0.0.0" : "::";
  if (!oru_xapi_resolve_datagram(wildcard, port, family, &bind_address, &bind_length)) {
    ZQAPI_FAIL("invalid bind");
    return -1;
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, room = 1048576;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&bind_address), bind_length) != 0) {
    ZQAPI_FAIL("can not bind");
    close(fd);
    return -1;
  }
  if (!group) return fd;
  std::vector<sockaddr_storage> source_addresses;
  for (int i = 0; sources != nullptr && i < 4 && sources[i] != nullptr; ++i) {
    sockaddr_storage source{};
    socklen_t length = 0;
    if (oru_xapi_resolve_datagram(sources[i], 0, family, &source, &length))
      source_addresses.push_back(source);
    else
      ZQAPI_FAILF("invalid source address [source=%s]", sources[i]);
  }
  std::vector<ts_oru_multicast_join> tried;
  const int joined = oru_xapi_socket_join_group(fd, reinterpret_cast<const sockaddr *>(&remote), source_addresses,
                                                nullptr, true, &tried);
  if (joined < 0) {
    ZQAPI_FAIL("NOT SUPPORTED IPv6 JOIN");
    close(fd);
    return -1;
  }
  for (const ts_oru_multicast_join &t : tried) {
    if (family == AF_INET && t.joined == 0) ZQAPI_FAIL("can not IPv4 join interface");
  }
  if (joined == 0) {
    ZQAPI_FAIL("where to join ?");
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Datagrams taken per receive call.  Each has a slot of the full datagram room,
// so no datagram that fits a UDP payload is ever cut; the slots are address
// space more than memory: a 1316-byte datagram touches one page of its slot.
constexpr unsigned def_batch = 32;
// Longest pause between wake-ups while datagrams flow (see below).
constexpr t_zqapi_int64 def_pause_max_us = 5000;
// What a queued datagram costs the socket buffer beyond its payload, taken
// high: the kernel's own record and the slack of its buffer.
constexpr t_zqapi_int64 def_datagram_overhead = 1024;

t_zqapi_int64 monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<t_zqapi_int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

namespace {

struct ts_zqapi_stream_udp {
  int fd = -1;
  unsigned char *slots = nullptr;
  mmsghdr messages[def_batch];
  iovec vectors[def_batch];
  unsigned long truncated = 0;
  bool failed = false;  // a receive error after datagrams: reported on the next read
  // The room the kernel really gave the socket (it may cap what was asked).
  int buffer_room = 0;
  // Arrival rate in socket-buffer bytes per millisecond; spacing of datagrams
  // in microseconds.  Both follow a rise at once and a fall slowly.
  t_zqapi_int64 rate_per_ms = 0, spacing_us = def_pause_max_us;
  t_zqapi_int64 cycle_start_us = 0;
  t_zqapi_int64 pause_us = 0;  // before the next receive
};

}  // namespace

void *zqapi_stream_udp_open(ts_zqapi_stream_service *, ts_zqapi_stream *stream) {
  if (!zqapi_stream_check_host_port(stream)) return nullptr;
  const ts_zqapi_uri *uri = stream->uri;
  const int fd = zqapi_inet_socket_multicast(uri->host, uri->port, stream->source);
  if (!ZQAPI_CHECK(fd != -1, "s_socket != ((__t_zqapi_socket__)(-1))")) return nullptr;
  auto *udp = new ts_zqapi_stream_udp;
  udp->fd = fd;
  udp->slots = static_cast<unsigned char *>(std::malloc(def_batch * def_datagram_room));
  if (!ZQAPI_CHECK(udp->slots != nullptr, "s_data != __zqapi_null__")) {
    close(fd);
    delete udp;
    return nullptr;
  }
  // A blocking receive that times out after one slice: the stop request and
  // the idle clock are looked at at least every 100 ms, and a signal cuts it
  // short with EINTR.  It waits for the first datagram and takes whatever
  // else is queued behind it in the same call.
  timeval slice{0, def_corvex_break_slice_ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  socklen_t room_length = sizeof udp->buffer_room;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &udp->buffer_room, &room_length) != 0 || udp->buffer_room <= 0)
    udp->buffer_room = 0;
  udp->cycle_start_us = monotonic_us();
  zqapi_stream_live_reset(stream);
  return udp;
}

// One wake-up: wait for the first datagram, then take everything queued in
// the socket, a batch per call, as a chain of packets made outside the lock
// (the loop appends the chain under one lock and wakes the consumer once).
t_zqapi_int zqapi_stream_udp_read(void *source, ts_zqapi_stream *stream, ts_zqapi_stream_read *read) {
  auto *udp = static_cast<ts_zqapi_stream_udp *>(source);
  if (udp->failed) return def_zqapi_stream_read_failed;
  if (udp->pause_us > 0) {
    // While datagrams flow, a pause lets the next ones gather in the socket,
    // so that one wake-up of this thread and one of the consumer carry many
    // datagrams instead of one each: at 100 Mbit/s a wake-up per datagram
    // costs more than the datagrams themselves.  A pause cut short by a
    // signal is simply shorter.
    timespec pause{0, static_cast<long>(udp->pause_us * 1000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    udp->pause_us = 0;
  }
  ts_zqapi_stream_packet **tail = &read->packets;
  t_zqapi_int64 datagrams = 0, buffer_bytes = 0;
  int flags = MSG_WAITFORONE;
  while (true) {
    for (unsigned i = 0; i < def_batch; ++i) {
      udp->vectors[i] = iovec{udp->slots + i * def_datagram_room, def_datagram_room};
      udp->messages[i] = mmsghdr{};
      udp->messages[i].msg_hdr.msg_iov = &udp->vectors[i];
      udp->messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC makes msg_len the datagram's real length, so an oversized
    // one is seen (and dropped) instead of being queued cut.
    const int got = recvmmsg(udp->fd, udp->messages, def_batch, flags | MSG_TRUNC, nullptr);
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) udp->failed = true;
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      const t_zqapi_size length = udp->messages[i].msg_len;
      buffer_bytes += static_cast<t_zqapi_int64>(std::min<t_zqapi_size>(length, def_datagram_room)) + def_datagram_overhead;
      if (length > def_datagram_room || (udp->messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        // Cut datagrams would corrupt the stream silently: drop and say so.
        if (udp->truncated++ % 100 == 0) ZQAPI_FAILF("datagram larger than %u bytes dropped", unsigned(def_datagram_room));
        continue;
      }
      ts_zqapi_stream_packet *packet = stream->new_packet(
          stream, udp->slots + static_cast<std::size_t>(i) * def_datagram_room, static_cast<t_zqapi_uint>(length));
      if (packet == nullptr) continue;
      *tail = packet;
      tail = &packet->next;
    }
    datagrams += got;
    if (static_cast<unsigned>(got) < def_batch) break;
    flags = MSG_DONTWAIT;  // a full batch: more may be queued
  }
  if (datagrams == 0) {
    udp->cycle_start_us = monotonic_us();
    return udp->failed ? def_zqapi_stream_read_failed : def_zqapi_stream_read_none;
  }
  // The next pause is at most 5 ms and at most the time the arrivals take to
  // fill a quarter of the socket buffer, on a rate estimate that follows a
  // rise at once.  Sparse datagrams (fewer than two expected in the longest
  // pause) are not held back.
  const t_zqapi_int64 now_us = monotonic_us();
  const t_zqapi_int64 cycle_us = std::max<t_zqapi_int64>(now_us - udp->cycle_start_us, 1);
  const t_zqapi_int64 rate_sample = buffer_bytes * 1000 / cycle_us;
  udp->rate_per_ms = std::max(rate_sample, (3 * udp->rate_per_ms + rate_sample) / 4);
  const t_zqapi_int64 spacing_sample = std::min(cycle_us / datagrams, def_pause_max_us);
  udp->spacing_us = std::min(spacing_sample, (3 * udp->spacing_us + spacing_sample) / 4);
  if (udp->spacing_us * 2 < def_pause_max_us && udp->rate_per_ms > 0)
    udp->pause_us = std::min<t_zqapi_int64>(def_pause_max_us,
                                            static_cast<t_zqapi_int64>(udp->buffer_room) / 4 * 1000 / udp->rate_per_ms);
  udp->cycle_start_us = now_us;
  // Every datagram came as a packet of its own, even those that were dropped.
  return read->packets != nullptr ? def_zqapi_stream_read_data : def_zqapi_stream_read_none;
}

void zqapi_stream_udp_close(void *source) {
  auto *udp = static_cast<ts_zqapi_stream_udp *>(source);
  std::free(udp->slots);
  close(udp->fd);
  delete udp;
}

const ts_zqapi_stream_source_ops g_zqapi_stream_udp_ops = {zqapi_stream_udp_open, zqapi_stream_udp_read, nullptr,
                                                           zqapi_stream_udp_close};
