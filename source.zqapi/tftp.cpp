/*
 * A TFTP client over one UDP socket. zqapi_open_tftp fills in the defaults and the function
 * pointers; connect resolves the server from a URL or a bare host and binds a socket on a
 * kernel-chosen port. A read or write request then sends its packet to the server and resets the
 * block and peer state, and read_data is called repeatedly to take DATA blocks, acknowledging
 * each, until it returns 1 for a block shorter than 512 bytes. last_sent keeps the latest datagram
 * sent, for resending when the server goes quiet, and the first DATA that arrives fixes the peer.
 */
#include "source.zqapi/tftp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/uri.h"
#include "source/break.h"

namespace {

enum : t_zqapi_uint { def_opcode_rrq = 1, def_opcode_wrq = 2, def_opcode_data = 3, def_opcode_ack = 4, def_opcode_error = 5 };

// Retries only on EINTR; any other failure comes back as -1, which callers see as a size mismatch.
t_zqapi_int send_to(ts_zqapi_tftp *tftp, const void *data, t_zqapi_size size, const sockaddr_storage &to,
                    socklen_t length) {
  ssize_t sent;
  do {
    sent = sendto(tftp->socket, data, size, 0, reinterpret_cast<const sockaddr *>(&to), length);
  } while (sent < 0 && errno == EINTR);
  return static_cast<t_zqapi_int>(sent);
}

t_zqapi_int zqapi_tftp_disconnect(ts_zqapi_tftp *tftp) {
  // Calling it again on a closed object changes nothing: the socket test skips the close, and the
  // reset fields stay reset; it returns 1 every time.
  if (tftp->socket >= 0) close(tftp->socket);
  tftp->socket = -1;
  std::free(tftp->remote);
  tftp->remote = nullptr;
  tftp->peer_known = 0;
  tftp->last_sent_size = 0;
  return 1;
}

t_zqapi_int zqapi_tftp_connect(ts_zqapi_tftp *tftp, const char *remote) {
  // Any earlier connection is torn down first, so a failure below leaves the object disconnected;
  // a nonzero transport is refused.
  zqapi_tftp_disconnect(tftp);
  if (!ZQAPI_CHECK(remote != nullptr, "s_remote != __zqapi_null_string__")) return -1;
  if (tftp->transport != 0) {
    ZQAPI_FAIL("can not open socket");
    return -1;
  }
  std::string host, port;
  // A string containing "://" is parsed as a URL for host and port; anything else is taken whole
  // as the host name.
  if (std::strstr(remote, "://") != nullptr) {
    ts_zqapi_uri *uri = zqapi_open_uri(remote);
    if (uri != nullptr && uri->host != nullptr) host = uri->host;
    if (uri != nullptr && uri->port > 0 && zqapi_get_uri_port64(uri) <= 65535) port = std::to_string(uri->port);
    zqapi_close_uri(uri);
  } else {
    host = remote;
  }
  if (port.empty()) {
    servent *entry = getservbyname("tftp", "udp");
    // getservbyname gives the port in network byte order, hence ntohs, and 69 is used when there
    // is no entry. The port string is always digits, which AI_NUMERICSERV relies on.
    port = std::to_string(entry != nullptr ? ntohs(static_cast<uint16_t>(entry->s_port)) : 69);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    ZQAPI_FAIL("can not resolv remote address");
    return -1;
  }
  // Only the first address found is used.
  std::memcpy(&tftp->remote_address, found->ai_addr, found->ai_addrlen);
  tftp->remote_length = found->ai_addrlen;
  int family = found->ai_family;
  freeaddrinfo(found);
  // Binding to the zeroed address of the same family means any local address and port 0, so the
  // kernel picks the local port.
  std::memset(&tftp->bind_address, 0, sizeof tftp->bind_address);
  tftp->bind_address.ss_family = static_cast<sa_family_t>(family);
  socklen_t bind_length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  tftp->socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (tftp->socket < 0) {
    ZQAPI_FAIL("can not open socket");
    return -1;
  }
  int room = 1048576;
  setsockopt(tftp->socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // The TTL setting applies to IPv4 only.
  if (family == AF_INET) setsockopt(tftp->socket, IPPROTO_IP, IP_TTL, &tftp->ttl, sizeof tftp->ttl);
  if (bind(tftp->socket, reinterpret_cast<sockaddr *>(&tftp->bind_address), bind_length) != 0) {
    ZQAPI_FAIL("can not bind socket");
    zqapi_tftp_disconnect(tftp);
    return -1;
  }
  // The remote text is kept only after a successful bind; disconnect frees it.
  tftp->remote = strdup(remote);
  return 1;
}

t_zqapi_int request(ts_zqapi_tftp *tftp, t_zqapi_uint opcode, const char *file_name, const char *mode) {
  if (!ZQAPI_CHECK(tftp->socket != -1, "s_tftp->socket != ((__t_zqapi_socket__)(-1))")) return -1;
  if (mode == nullptr) mode = "octet";
  t_zqapi_size name_length = file_name != nullptr ? std::strlen(file_name) : 0;
  // The packet is the opcode (2 bytes), the file name, a NUL, the mode and a NUL: "a.ts" in
  // "octet" mode gives 2+4+1+5+1 = 13 bytes, which must fit last_sent.
  t_zqapi_size size = 2 + name_length + 1 + std::strlen(mode) + 1;
  if (!ZQAPI_CHECK(file_name != nullptr && size <= sizeof tftp->last_sent, "s_buffer_size > ((__t_zqapi_size__)0)"))
    return -1;
  unsigned char *out = tftp->last_sent;
  out[0] = 0;
  out[1] = static_cast<unsigned char>(opcode);
  // Copying name_length + 1 bytes brings the name's terminator, and the mode goes right after it
  // with its own.
  std::memcpy(out + 2, file_name, name_length + 1);
  std::memcpy(out + 3 + name_length, mode, std::strlen(mode) + 1);
  tftp->last_sent_size = size;
  // The packet stays in last_sent for resending. peer_known is cleared so the first DATA from any
  // port on the server's host becomes the peer, and a read expects block 1 first.
  tftp->peer_known = 0;
  tftp->expected_block = opcode == def_opcode_rrq ? 1 : 0;
  t_zqapi_int sent = send_to(tftp, out, size, tftp->remote_address, tftp->remote_length);
  if (!ZQAPI_CHECK(sent == static_cast<t_zqapi_int>(size), "s_send_bytes == ((__t_zqapi_int__)s_buffer_size)"))
    return -1;
  return 1;
}

t_zqapi_int zqapi_tftp_read_request(ts_zqapi_tftp *tftp, const char *file_name, const char *mode) {
  return request(tftp, def_opcode_rrq, file_name, mode);
}
t_zqapi_int zqapi_tftp_write_request(ts_zqapi_tftp *tftp, const char *file_name, const char *mode) {
  return request(tftp, def_opcode_wrq, file_name, mode);
}

void send_ack(ts_zqapi_tftp *tftp, t_zqapi_uint block, const sockaddr_storage &to, socklen_t length) {
  // The block number is written big-endian, low 16 bits only. The ACK becomes last_sent, so
  // silence after it makes read_data send it again.
  unsigned char ack[4] = {0, def_opcode_ack, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
  std::memcpy(tftp->last_sent, ack, sizeof ack);
  tftp->last_sent_size = sizeof ack;
  t_zqapi_int sent = send_to(tftp, ack, sizeof ack, to, length);
  if (!ZQAPI_CHECK(sent == static_cast<t_zqapi_int>(sizeof ack), "s_send_bytes == ((__t_zqapi_int__)sizeof(s_ack_packet))"))
    ZQAPI_FAIL("can not send ack");
}

// Waits for the next block: duplicates are acknowledged again without being
// delivered, strangers are turned away, and the last datagram is resent when
// the server goes quiet, until recv_timeout passes without progress.
t_zqapi_int zqapi_tftp_read_data(ts_zqapi_tftp *tftp) {
  if (!ZQAPI_CHECK(tftp->socket != -1, "s_tftp->socket != ((__t_zqapi_socket__)(-1))")) return -1;
  // give_up is fixed at entry and not extended by duplicates or resends; each call that delivers a
  // block starts a fresh one.
  const std::int64_t give_up = corvex_monotonic_ms() + tftp->recv_timeout;
  std::int64_t resend_at = corvex_monotonic_ms() + tftp->retransmit_ms;
  while (true) {
    std::int64_t now = corvex_monotonic_ms();
    // Checked on every pass, so a stop request or the global break ends the wait within about 100
    // ms.
    if ((tftp->stop != nullptr && tftp->stop->load() != 0) || corvex_get_global_break() != 0) return -1;
    if (now >= give_up) {
      ZQAPI_FAIL("s_recv_bytes >= ((__t_zqapi_int__)4)");
      return -1;
    }
    if (now >= resend_at && tftp->last_sent_size > 0) {
      // Resends go to the peer once its port is known, and otherwise to the address the request
      // went to.
      const sockaddr_storage &to = tftp->peer_known ? tftp->peer : tftp->remote_address;
      send_to(tftp, tftp->last_sent, tftp->last_sent_size, to, tftp->peer_known ? tftp->peer_length : tftp->remote_length);
      resend_at = now + tftp->retransmit_ms;
    }
    pollfd poller{tftp->socket, POLLIN, 0};
    // The wait is the nearest of 100 ms, the give-up time and the resend time, but never below 1
    // ms; for example, 30 ms before a resend it polls for 30 ms.
    int wait = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>({100, give_up - now, resend_at - now})));
    int ready = poll(&poller, 1, wait);
    if (ready <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t got = recvfrom(tftp->socket, tftp->buffer, sizeof tftp->buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &from_length);
    if (got < 0) continue;
    // Before the peer is known, any port on the server's host is accepted; afterwards only the
    // exact address and port are. The reply to a stranger leaves last_sent untouched.
    if (tftp->peer_known ? !oru_xapi_socket_same_end_point(from, tftp->peer) : !oru_xapi_socket_same_host(from, tftp->remote_address)) {
      // RFC 1350: a datagram from another transfer ID gets an error 5 and
      // leaves this transfer alone.
      static const unsigned char unknown[] = {0, def_opcode_error, 0, 5, 'U', 'n', 'k', 'n', 'o', 'w', 'n', ' ', 't', 'r',
                                              'a', 'n', 's', 'f', 'e', 'r', ' ', 'I', 'D', 0};
      send_to(tftp, unknown, sizeof unknown, from, from_length);
      continue;
    }
    ts_zqapi_tftp_packet packet;
    // Datagrams that fail to parse are dropped without a reply, and the wait goes on.
    if (zqapi_parse_tftp_packet(tftp->buffer, static_cast<t_zqapi_size>(got), &packet) != 1) continue;
    if (packet.opcode == def_opcode_error) {
      ZQAPI_FAILF("error code=%lu [message: %s]", static_cast<unsigned long>(packet.error_code), packet.message.c_str());
      return -1;
    }
    if (packet.opcode != def_opcode_data) {
      ZQAPI_FAILF("unknown opcode [opcode=%08lXH, block=%lu]", static_cast<unsigned long>(packet.opcode),
                  static_cast<unsigned long>(packet.block));
      return -1;
    }
    // The first accepted DATA fixes the peer; later datagrams must match it.
    if (!tftp->peer_known) {
      tftp->peer = from;
      tftp->peer_length = from_length;
      tftp->peer_known = 1;
    }
    if (packet.block == tftp->expected_block) {
      send_ack(tftp, packet.block, from, from_length);
      // The 16-bit counter wraps, so after block 65535 the next expected block is 0. data points
      // into tftp->buffer and stays valid until the next receive.
      tftp->expected_block = (tftp->expected_block + 1) & 0xffffU;
      tftp->data = packet.data;
      tftp->data_size = packet.size;
      // A full 512-byte block returns 2, meaning more blocks follow; a shorter one, even an empty
      // one, returns 1 and ends the transfer.
      return packet.size == 512 ? 2 : 1;
    }
    // Adding 0xffff modulo 65536 subtracts one, so with block 0 expected, 65535 counts as the
    // previous block. Any other block number is ignored.
    if (packet.block == ((tftp->expected_block + 0xffffU) & 0xffffU)) {
      // The server did not see our ACK: say it again, deliver nothing.
      send_ack(tftp, packet.block, from, from_length);
      resend_at = corvex_monotonic_ms() + tftp->retransmit_ms;
    }
  }
}

}  // namespace

t_zqapi_int zqapi_parse_tftp_packet(const void *data, t_zqapi_size size, ts_zqapi_tftp_packet *packet) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  *packet = ts_zqapi_tftp_packet{};
  if (bytes == nullptr || size < 4) return 0;
  packet->opcode = (static_cast<t_zqapi_uint>(bytes[0]) << 8) | bytes[1];
  t_zqapi_uint word = (static_cast<t_zqapi_uint>(bytes[2]) << 8) | bytes[3];
  switch (packet->opcode) {
    case def_opcode_data:
      // A DATA payload may be 0 to 512 bytes; the pointer aims into the caller's buffer and is not
      // a copy.
      if (size > 4 + 512) return 0;
      packet->block = word;
      packet->data = bytes + 4;
      packet->size = size - 4;
      return 1;
    case def_opcode_ack:
      packet->block = word;
      return size == 4 ? 1 : 0;
    case def_opcode_error: {
      packet->error_code = word;
      const auto *text = reinterpret_cast<const char *>(bytes + 4);
      // strnlen bounds the message by the datagram, so unterminated text is taken up to its end.
      packet->message.assign(text, strnlen(text, size - 4));
      return 1;
    }
    case def_opcode_rrq:
    case def_opcode_wrq: {
      const auto *text = reinterpret_cast<const char *>(bytes + 2);
      t_zqapi_size left = size - 2;
      t_zqapi_size name = strnlen(text, left);
      // Both the name (kept in message) and the mode must be nonempty and NUL-terminated inside
      // the datagram; a name that runs to the last byte leaves no room for a mode and fails.
      if (name == left || name == 0) return 0;
      packet->message.assign(text, name);
      t_zqapi_size mode = strnlen(text + name + 1, left - name - 1);
      if (mode == left - name - 1 || mode == 0) return 0;
      packet->mode.assign(text + name + 1, mode);
      return 1;
    }
    default:
      // Unknown opcodes parse as valid, with the second word as the block; read_data then rejects
      // them as not DATA.
      packet->block = word;
      return 1;
  }
}

ts_zqapi_tftp *zqapi_open_tftp() {
  auto *tftp = new ts_zqapi_tftp{};
  // The defaults are a TTL of 16, 16 s timeouts and a resend every second; socket -1 marks "not
  // connected" for disconnect and the checks.
  tftp->ttl = 16;
  tftp->connect_timeout = 16000;
  tftp->send_timeout = 16000;
  tftp->recv_timeout = 16000;
  tftp->socket = -1;
  tftp->retransmit_ms = 1000;
  tftp->connect = zqapi_tftp_connect;
  tftp->disconnect = zqapi_tftp_disconnect;
  tftp->read_request = zqapi_tftp_read_request;
  tftp->write_request = zqapi_tftp_write_request;
  tftp->read_data = zqapi_tftp_read_data;
  return tftp;
}

ts_zqapi_tftp *zqapi_close_tftp(ts_zqapi_tftp *tftp) {
  // Returns nullptr in every case, so callers can assign the result to clear their pointer.
  if (!ZQAPI_CHECK(tftp != nullptr, "s_tftp != ((struct ts_zqapi_tftp *)0)")) return nullptr;
  zqapi_tftp_disconnect(tftp);
  delete tftp;
  return nullptr;
}
