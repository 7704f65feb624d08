// Echo requests over raw ICMP and ICMPv6 sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "oru/oru.h"
#include "oru/orunet.h"
#include "oru/print.h"
#include "oru/socket.h"
#include "oru/timer.h"

namespace {

constexpr std::size_t def_reply_room = 65536;

// Ones' complement sum of 16-bit words; the byte order of the words does not
// change the bytes of the result, so they are read and written little-endian.
std::uint16_t internet_checksum(const unsigned char *data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += oru_xapi_le16(data + i);
  if (size % 2 != 0) sum += data[size - 1];
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

long oru_mapi_orunet_simple_ping(ts_oru_orunet *h, const void *data, std::uint32_t size, int sequence) {
  if (h == nullptr) return -1;
  if (h->remote.list.empty() && h->remote_name[0] != 0) {
    std::uint32_t saved = h->protocol_type;
    h->protocol_type = (h->protocol_type & ~def_oru_orunet_transport_mask) | def_oru_orunet_icmp;
    std::uint32_t rc = oru_mapi_orunet_connect(h);
    h->protocol_type = saved;
    if (rc != def_oru_ok) return -1;
  }
  const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() % 65536);
  long received = -1;
  for (const auto &r : h->remote.list) {
    int family = r.address.ss_family;
    bool v6 = family == AF_INET6;
    int &fd = h->ping_socket[v6 ? 1 : 0];
    if (fd < 0) {
      fd = oru_xapi_socket_open(family, SOCK_RAW, v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
      if (fd < 0) continue;
      for (const auto &l : h->local.list)
        if (l.address.ss_family == family && ::bind(fd, reinterpret_cast<const sockaddr *>(&l.address), l.length) == 0)
          break;
    } else {
      // What queued up since the last echo (late replies, other hosts' ICMP)
      // must not be taken for this one's answer; a flood is read only so far.
      unsigned char stale[512];
      for (int i = 0; i < 256 && ::recv(fd, stale, sizeof stale, MSG_DONTWAIT) >= 0; ++i) {
      }
    }
    std::vector<unsigned char> request(8 + size, 0);
    request[0] = v6 ? 128 : 8;
    request[1] = 0;
    request[4] = static_cast<unsigned char>(identifier >> 8);
    request[5] = static_cast<unsigned char>(identifier);
    request[6] = static_cast<unsigned char>(sequence >> 8);
    request[7] = static_cast<unsigned char>(sequence);
    if (data != nullptr && size > 0) std::memcpy(request.data() + 8, data, size);
    // The kernel fills the ICMPv6 checksum (it covers a pseudo-header).
    if (!v6) oru_xapi_put_le16(request.data() + 2, internet_checksum(request.data(), request.size()));
    if (oru_xapi_socket_sendto(fd, request.data(), request.size(), reinterpret_cast<const sockaddr *>(&r.address),
                               r.length, h->timeout_ms) != static_cast<ssize_t>(request.size())) {
      fd = oru_xapi_socket_close(fd);
      continue;
    }
    std::int64_t deadline = oru_xapi_monotonic_ms() + h->timeout_ms;
    // Room for any reply, left unset: each read fills what it reports.
    std::unique_ptr<unsigned char[]> reply(new unsigned char[def_reply_room]);
    for (;;) {
      std::int64_t left = deadline - oru_xapi_monotonic_ms();
      if (left <= 0) break;
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      ssize_t n = oru_xapi_socket_recvfrom(fd, reply.get(), def_reply_room, &from, &from_length, static_cast<int>(left));
      if (n < 0) break;
      std::size_t skip = 0;
      if (!v6) {
        // The IP header comes first; its length is the peer's word, checked against what arrived.
        if (n < 20) continue;
        skip = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
        if (skip < 20 || skip > static_cast<std::size_t>(n)) continue;
      }
      if (static_cast<std::size_t>(n) < skip + 8) continue;
      const unsigned char *icmp = reply.get() + skip;
      int type = icmp[0];
      if (type == (v6 ? 128 : 8)) continue;
      if (type != (v6 ? 129 : 0)) {
        // Informational ICMPv6 traffic (neighbour discovery) is not an answer.
        if (v6 && type >= 128) continue;
        break;
      }
      std::uint16_t id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
      if (id != identifier) continue;
      int seq = (icmp[6] << 8) | icmp[7];
      received = seq;
      if (h->debug_level >= 10)
        oru_xapi_printf("%ld bytes from %s (%s): seq=%d\n", static_cast<long>(n - static_cast<ssize_t>(skip)),
                     h->remote_name, oru_xapi_address_text(reinterpret_cast<const sockaddr *>(&from)).c_str(), seq);
      if (seq == (sequence & 0xFFFF)) break;
    }
  }
  return received;
}
