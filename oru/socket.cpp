/*
 * Wraps POSIX sockets with millisecond timeouts. Every wait goes through oru_xapi_socket_wait,
 * which polls in short slices so a global break request ends it. The read and write helpers try a
 * non-blocking call first and wait only on EAGAIN. A timeout becomes an absolute monotonic
 * deadline (deadline_of) and is turned back into the milliseconds left (left_of) before each wait,
 * so retries never stretch the total; a negative timeout means no deadline. The rest covers
 * multicast joins over matching interfaces, resolving names and printing addresses, and listing
 * interfaces through getifaddrs.
 */
#include "oru/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "oru/timer.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace {

// -1 marks "no deadline". A zero timeout gives a deadline of now, so left_of then returns 0 at
// once.
std::int64_t deadline_of(int timeout_ms) { return timeout_ms < 0 ? -1 : oru_xapi_monotonic_ms() + timeout_ms; }

// Milliseconds left to the deadline, -1 without one.
int left_of(std::int64_t deadline) {
  if (deadline < 0) return -1;
  std::int64_t left = deadline - oru_xapi_monotonic_ms();
  // A past deadline gives 0, never a negative number, which keeps -1 meaning "no deadline". The
  // clamp to 1 << 30 keeps a huge remainder from overflowing int.
  return left < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
}

}  // namespace

int oru_xapi_socket_wait(int fd, short events, int timeout_ms) {
  if (fd < 0) return -1;
  std::int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    if (oru_xapi_get_global_break() != 0) return -1;
    int left = left_of(deadline);
    // Without a deadline, each round polls for one full slice. With one, the slice is cut to what
    // remains, so the call never overruns the timeout by more than one slice.
    int slice = left < 0 ? def_oru_break_slice_ms : std::min(left, def_oru_break_slice_ms);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, slice);
    // POLLNVAL means fd is not an open descriptor. Other revents, such as POLLERR or POLLHUP,
    // count as ready, so the caller's next call reports that state.
    if (n > 0) return (p.revents & POLLNVAL) != 0 ? -1 : 1;
    if (n < 0 && errno != EINTR) return -1;
    // With timeout 0, poll runs once with slice 0, then now >= deadline returns 0. EINTR simply
    // goes round again.
    if (deadline >= 0 && oru_xapi_monotonic_ms() >= deadline) return 0;
  }
}

int oru_xapi_socket_open(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int oru_xapi_socket_close(int fd) {
  if (fd >= 0) ::close(fd);
  // Returning -1 lets callers write fd = oru_xapi_socket_close(fd) and leave the variable marked
  // as closed.
  return -1;
}

ssize_t oru_xapi_socket_recvfrom(int fd, void *data, size_t size, sockaddr_storage *from, socklen_t *from_length,
                                 int timeout_ms) {
  std::int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    // Try first: bytes already queued (the usual case inside a stream
    // packet, or an echo reply on loopback) come without a poll.
    socklen_t length = from_length != nullptr ? *from_length : 0;
    ssize_t n = ::recvfrom(fd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from),
                           from != nullptr ? &length : nullptr);
    if (n >= 0) {
      if (from_length != nullptr) *from_length = length;
      return n;
    }
    // EINTR is treated like EAGAIN: wait, then retry the read.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return def_oru_socket_error;
    // The wait gets the time left rather than the original timeout, so a loop of short waits still
    // ends at the deadline.
    int ready = oru_xapi_socket_wait(fd, POLLIN, left_of(deadline));
    if (ready < 0) return def_oru_socket_error;
    if (ready == 0) return def_oru_socket_timeout;
  }
}

ssize_t oru_xapi_socket_recv(int fd, void *data, size_t size, int timeout_ms) {
  return oru_xapi_socket_recvfrom(fd, data, size, nullptr, nullptr, timeout_ms);
}

// Returns the bytes gathered, which is fewer than size after a timeout, an error or a closed peer.
size_t oru_xapi_socket_recv_fill(int fd, void *data, size_t size, int timeout_ms) {
  std::int64_t deadline = deadline_of(timeout_ms);
  size_t done = 0;
  while (done < size) {
    int left = left_of(deadline);
    if (left == 0) break;
    // Any result that is not a positive byte count ends the loop, whether it is end of stream,
    // timeout or error.
    ssize_t n = oru_xapi_socket_recv(fd, static_cast<char *>(data) + done, size - done, left);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t oru_xapi_socket_send_fill(int fd, const void *data, size_t size, int timeout_ms) {
  std::int64_t deadline = deadline_of(timeout_ms);
  size_t done = 0;
  while (done < size) {
    // Try first: a socket with room takes the bytes without a poll.
    ssize_t n = ::send(fd, static_cast<const char *>(data) + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    // A send that takes zero bytes ends the loop instead of spinning.
    if (n == 0) break;
    int left = left_of(deadline);
    if (left == 0 || oru_xapi_socket_wait(fd, POLLOUT, left) != 1) break;
  }
  return done;
}

namespace {

// Drops n bytes from the front of the pieces; returns the first piece left.
int advance_pieces(iovec *pieces, int count, int first, size_t n) {
  // Pieces are changed in place. For lengths {4, 6} and n = 7, piece 0 is emptied (n becomes 3),
  // piece 1 moves forward 3 bytes to length 3, and 1 is returned; for n = 10 both empty and count
  // is returned.
  while (first < count && n >= pieces[first].iov_len) {
    n -= pieces[first].iov_len;
    pieces[first].iov_len = 0;
    ++first;
  }
  if (first < count && n > 0) {
    pieces[first].iov_base = static_cast<char *>(pieces[first].iov_base) + n;
    pieces[first].iov_len -= n;
  }
  while (first < count && pieces[first].iov_len == 0) ++first;
  return first;
}

int first_piece(const iovec *pieces, int count) {
  int first = 0;
  while (first < count && pieces[first].iov_len == 0) ++first;
  return first;
}

}  // namespace

namespace {

// Moves the pieces in order through recvmsg or sendmsg, trying first and
// waiting only when the socket has no bytes (or room) now.
size_t vector_fill(int fd, iovec *pieces, int count, int timeout_ms, bool sending) {
  std::int64_t deadline = deadline_of(timeout_ms);
  size_t done = 0;
  for (int first = first_piece(pieces, count); first < count;) {
    msghdr message{};
    message.msg_iov = pieces + first;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count - first);
    ssize_t n = sending ? ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      first = advance_pieces(pieces, count, first, static_cast<size_t>(n));
      continue;
    }
    // When n is 0 the test stops there, so errno is read only after a failed call. Zero from
    // recvmsg means the peer closed.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    int left = left_of(deadline);
    if (left == 0 || oru_xapi_socket_wait(fd, sending ? POLLOUT : POLLIN, left) != 1) break;
  }
  return done;
}

}  // namespace

// The caller's iovec array is used up as it goes: on return, the bases and lengths describe what
// was not moved.
size_t oru_xapi_socket_recvv_fill(int fd, iovec *pieces, int count, int timeout_ms) {
  return vector_fill(fd, pieces, count, timeout_ms, false);
}

size_t oru_xapi_socket_sendv_fill(int fd, iovec *pieces, int count, int timeout_ms) {
  return vector_fill(fd, pieces, count, timeout_ms, true);
}

ssize_t oru_xapi_socket_sendto(int fd, const void *data, size_t size, const sockaddr *to, socklen_t to_length,
                               int timeout_ms) {
  std::int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    ssize_t n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to, to_length);
    if (n >= 0) return n;
    // ENOBUFS is treated as passing congestion: wait for POLLOUT and send again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) return def_oru_socket_error;
    int ready = oru_xapi_socket_wait(fd, POLLOUT, left_of(deadline));
    if (ready < 0) return def_oru_socket_error;
    if (ready == 0) return def_oru_socket_timeout;
  }
}

bool oru_xapi_socket_same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
  // Ports and IPv6 scope ids are ignored. Families other than IPv4 and IPv6 never match.
  return a.ss_family == AF_INET6 && std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                                                &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

bool oru_xapi_socket_same_end_point(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (!oru_xapi_socket_same_host(a, b)) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in &>(a).sin_port == reinterpret_cast<const sockaddr_in &>(b).sin_port;
  // Ports are compared in network order, which is equal exactly when host order is.
  return reinterpret_cast<const sockaddr_in6 &>(a).sin6_port == reinterpret_cast<const sockaddr_in6 &>(b).sin6_port;
}

int oru_xapi_socket_wait_connected(int fd, int timeout_ms, const std::atomic<int> *stop) {
  const std::int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    // The stop flag is checked before every slice; a stop returns 0, the same as a failed connect.
    if (stop != nullptr && stop->load() != 0) return 0;
    // One slice at a time, so that a stop request is seen within one.
    const int left = left_of(deadline);
    const int ready =
        oru_xapi_socket_wait(fd, POLLOUT, left < 0 ? def_oru_break_slice_ms : std::min(left, def_oru_break_slice_ms));
    if (ready < 0) return 0;
    if (ready == 0) {
      // left is 0 only once the deadline has passed. With no deadline (-1), the loop runs until
      // the socket is ready or stop is set.
      if (left == 0) return 0;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable does not mean connected: SO_ERROR holds the outcome of the pending connect,
    // so a refused connection returns 0 here.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 1 : 0;
  }
}

int oru_xapi_socket_connect(int fd, const sockaddr *to, socklen_t to_length, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode lasts only for the connect so that the timeout applies. The original flags
  // are restored afterwards on every path.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 0;
  int result = 0;
  if (::connect(fd, to, to_length) == 0) {
    result = 1;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    result = oru_xapi_socket_wait_connected(fd, timeout_ms, nullptr);
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}

int oru_xapi_socket_accept(int fd, sockaddr_storage *from, socklen_t *from_length, int timeout_ms) {
  std::int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    int ready = oru_xapi_socket_wait(fd, POLLIN, left_of(deadline));
    if (ready < 0) return def_oru_socket_error;
    if (ready == 0) return def_oru_socket_timeout;
    // The length is reset for each try because accept4 overwrites it.
    socklen_t length = sizeof(sockaddr_storage);
    int client = ::accept4(fd, reinterpret_cast<sockaddr *>(from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      // Waits are made with poll; the descriptor itself stays blocking.
      int flags = ::fcntl(client, F_GETFL);
      if (flags >= 0) ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
      if (from_length != nullptr) *from_length = length;
      return client;
    }
    // ECONNABORTED means the pending connection vanished between the poll and the accept; the loop
    // goes back to waiting.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return def_oru_socket_error;
  }
}

namespace {
int set_int(int fd, int level, int name, int value) {
  // Maps setsockopt's 0 and -1 to 1 and 0.
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}
}  // namespace

int oru_xapi_socket_set_broadcast(int fd, int on) { return set_int(fd, SOL_SOCKET, SO_BROADCAST, on); }
int oru_xapi_socket_set_linger(int fd, int on, int seconds) {
  linger l{on, seconds};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 1 : 0;
}
int oru_xapi_socket_set_reuse(int fd, int on) { return set_int(fd, SOL_SOCKET, SO_REUSEADDR, on); }
int oru_xapi_socket_set_receive_buffer(int fd, int bytes) { return set_int(fd, SOL_SOCKET, SO_RCVBUF, bytes); }
int oru_xapi_socket_set_nodelay(int fd, int on) { return set_int(fd, IPPROTO_TCP, TCP_NODELAY, on); }

int oru_xapi_socket_set_hop_limit(int fd, int family, int hops) {
  if (family == AF_INET6)
    return set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops) & set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
  return set_int(fd, IPPROTO_IP, IP_TTL, hops) & set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, hops);
}

int oru_xapi_socket_set_multicast_all(int fd, int family, int on) {
  // With this option off, Linux delivers to the socket only the groups it joined itself, not every
  // group joined anywhere on the host.
  if (family == AF_INET6) return set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, on);
  return set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, on);
}

int oru_xapi_socket_join_ipv4(int fd, const in_addr &group, const in_addr &interface_address) {
  ip_mreq request{};
  request.imr_multiaddr = group;
  request.imr_interface = interface_address;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ? 1 : 0;
}

int oru_xapi_socket_join_ipv4_source(int fd, const in_addr &group, const in_addr &source,
                                     const in_addr &interface_address) {
  ip_mreq_source request{};
  request.imr_multiaddr = group;
  request.imr_sourceaddr = source;
  request.imr_interface = interface_address;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request) == 0 ? 1 : 0;
}

int oru_xapi_socket_join_ipv6(int fd, const in6_addr &group, unsigned interface_index) {
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = group;
  request.ipv6mr_interface = interface_index;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 ? 1 : 0;
}

int oru_xapi_socket_join_ipv6_source(int fd, const in6_addr &group, const in6_addr &source, unsigned interface_index) {
  group_source_req request{};
  request.gsr_interface = interface_index;
  auto *g = reinterpret_cast<sockaddr_in6 *>(&request.gsr_group);
  g->sin6_family = AF_INET6;
  g->sin6_addr = group;
  auto *s = reinterpret_cast<sockaddr_in6 *>(&request.gsr_source);
  s->sin6_family = AF_INET6;
  s->sin6_addr = source;
  return ::setsockopt(fd, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request) == 0 ? 1 : 0;
}

int oru_xapi_socket_join_group(int fd, const sockaddr *group, const std::vector<sockaddr_storage> &sources,
                               const std::vector<sockaddr_storage> *locals, bool up_only,
                               std::vector<ts_oru_multicast_join> *tried) {
  // Returns 0 for a null or non-IP group, -1 when interfaces cannot be listed, and otherwise the
  // count of interfaces where at least one join succeeded.
  if (group == nullptr || (group->sa_family != AF_INET && group->sa_family != AF_INET6)) return 0;
  const int family = group->sa_family;
  // The result is ignored; joins proceed even if the option is unsupported.
  oru_xapi_socket_set_multicast_all(fd, family, 0);
  std::vector<ts_oru_interface> interfaces;
  if (!oru_xapi_interface_list(interfaces)) return -1;
  std::vector<const sockaddr *> own_sources;
  // Sources of the other family are dropped. If none remain, each interface gets one any-source
  // join.
  for (const sockaddr_storage &source : sources)
    if (source.ss_family == family) own_sources.push_back(reinterpret_cast<const sockaddr *>(&source));
  int interfaces_joined = 0;
  std::vector<unsigned> done_indexes;
  for (const ts_oru_interface &i : interfaces) {
    const auto *address = reinterpret_cast<const sockaddr *>(&i.address);
    if (address->sa_family != family) continue;
    if (up_only && (i.flags & IFF_UP) == 0) continue;
    const std::string address_text = oru_xapi_address_text(address);
    // Matching is done on address text, so ports and other fields do not matter. A null locals
    // accepts every interface, while an empty vector accepts none.
    if (locals != nullptr &&
        std::none_of(locals->begin(), locals->end(), [&](const sockaddr_storage &local) {
          return local.ss_family == family &&
                 oru_xapi_address_text(reinterpret_cast<const sockaddr *>(&local)) == address_text;
        }))
      continue;
    if (family == AF_INET6) {
      // IPv6 joins by interface index, and getifaddrs gives one entry per address, so an interface
      // with several IPv6 addresses is joined once. Index 0 (name unresolved) is skipped.
      if (i.index == 0 || std::find(done_indexes.begin(), done_indexes.end(), i.index) != done_indexes.end())
        continue;
      done_indexes.push_back(i.index);
    }
    ts_oru_multicast_join attempt;
    attempt.interface_name = i.name;
    attempt.interface_address = address_text;
    if (family == AF_INET) {
      const in_addr &group_address = reinterpret_cast<const sockaddr_in *>(group)->sin_addr;
      const in_addr &local = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
      // joined counts successful setsockopt calls: three sources with two accepted give 2.
      if (own_sources.empty()) attempt.joined += oru_xapi_socket_join_ipv4(fd, group_address, local);
      for (const sockaddr *source : own_sources) {
        attempt.sources.push_back(oru_xapi_address_text(source));
        attempt.joined += oru_xapi_socket_join_ipv4_source(
            fd, group_address, reinterpret_cast<const sockaddr_in *>(source)->sin_addr, local);
      }
    } else {
      const in6_addr &group_address = reinterpret_cast<const sockaddr_in6 *>(group)->sin6_addr;
      if (own_sources.empty()) attempt.joined += oru_xapi_socket_join_ipv6(fd, group_address, i.index);
      for (const sockaddr *source : own_sources) {
        attempt.sources.push_back(oru_xapi_address_text(source));
        attempt.joined += oru_xapi_socket_join_ipv6_source(
            fd, group_address, reinterpret_cast<const sockaddr_in6 *>(source)->sin6_addr, i.index);
      }
    }
    if (attempt.joined > 0) ++interfaces_joined;
    // Every attempt is recorded, including ones where nothing was joined.
    if (tried != nullptr) tried->push_back(std::move(attempt));
  }
  return interfaces_joined;
}

bool oru_xapi_resolve_datagram(const char *host, std::int64_t port, int family, sockaddr_storage *out,
                               socklen_t *length) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // A null host with AI_PASSIVE yields the wildcard address for binding. AI_NUMERICSERV fits
  // because the service is the port written in decimal.
  hints.ai_flags = AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  // Only the first result is used; sockaddr_storage is large enough for any address getaddrinfo
  // returns.
  std::memcpy(out, found->ai_addr, found->ai_addrlen);
  *length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

std::string oru_xapi_address_text(const sockaddr *address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
  // An unknown family, or a failed inet_ntop, leaves the zeroed buffer, so the result is an empty
  // string.
  return text;
}

int oru_xapi_address_port(const sockaddr *address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
  return 0;
}

socklen_t oru_xapi_address_length(const sockaddr *address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  // Unknown families get the full storage size.
  return sizeof(sockaddr_storage);
}

bool oru_xapi_address_is_multicast(const sockaddr *address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr) >> 28) == 0xE;
  if (address->sa_family == AF_INET6)
    return reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr[0] == 0xFF;
  return false;
}

bool oru_xapi_address_is_any(const sockaddr *address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr == 0;
  if (address->sa_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    // True only for :: (all 16 bytes zero).
    return std::all_of(a.s6_addr, a.s6_addr + 16, [](unsigned char b) { return b == 0; });
  }
  return false;
}

bool oru_xapi_interface_list(std::vector<ts_oru_interface> &out) {
  out.clear();
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    // Entries with no address, and families other than IPv4 and IPv6, are skipped. An interface
    // with several addresses appears once per address, and an index of 0 means if_nametoindex
    // failed.
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    ts_oru_interface entry;
    entry.name = i->ifa_name;
    entry.flags = i->ifa_flags;
    entry.index = ::if_nametoindex(i->ifa_name);
    // Only the family's own size is copied, so the rest of entry.address keeps its initial
    // contents.
    std::memcpy(&entry.address, i->ifa_addr, oru_xapi_address_length(i->ifa_addr));
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return true;
}

std::string oru_xapi_interface_flag_names(unsigned flags) {
  // Each matched name carries a trailing space: UP|RUNNING gives "UP RUNNING ", and 0 gives "".
  static constexpr struct {
    unsigned flag;
    const char *name;
  } def_names[] = {{IFF_UP, "UP "},           {IFF_BROADCAST, "BROADCAST "}, {IFF_DEBUG, "DEBUG "},
                 {IFF_LOOPBACK, "LOOPBACK "}, {IFF_POINTOPOINT, "POINTOPOINT "}, {IFF_NOTRAILERS, "NOTRAILERS "},
                 {IFF_RUNNING, "RUNNING "},   {IFF_NOARP, "NOARP "},       {IFF_PROMISC, "PROMISC "},
                 {IFF_ALLMULTI, "ALLMULTI "}, {IFF_MASTER, "MASTER "},     {IFF_SLAVE, "SLAVE "},
                 {IFF_MULTICAST, "MULTICAST "}, {IFF_PORTSEL, "PORTSEL "}, {IFF_AUTOMEDIA, "AUTOMEDIA "},
                 {IFF_DYNAMIC, "DYNAMIC "}};
  std::string text;
  for (const auto &entry : def_names)
    if ((flags & entry.flag) != 0) text += entry.name;
  return text;
}

const char *oru_xapi_ipv6_scope_name(const in6_addr &a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return "Host";
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return "Link";
  if (IN6_IS_ADDR_SITELOCAL(&a)) return "Site";
  if (IN6_IS_ADDR_V4COMPAT(&a)) return "Compat";
  // 2000::/3 (global unicast) and fc00::/7 (unique local) are both reported as "Global".
  if ((a.s6_addr[0] & 0xE0) == 0x20 || (a.s6_addr[0] & 0xFE) == 0xFC) return "Global";
  return "Unknown";
}

namespace {
bool family_supported(int family) {
  // Probes by opening and closing a datagram socket; a failure for any other reason, such as the
  // descriptor limit, also reads as unsupported.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

bool oru_xapi_ipv4_supported() { return family_supported(AF_INET); }
bool oru_xapi_ipv6_supported() { return family_supported(AF_INET6); }
