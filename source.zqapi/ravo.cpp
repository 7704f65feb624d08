/*
 * Keeps clocks in step over UDP. A server sends packets of four big-endian 32-bit fields (magic,
 * sender id, wall-clock seconds, microseconds) to each node, and a client sets its own clock when
 * a sender differs by at least sync_threshold_ms. zqapi_open_ravo fills in the defaults and
 * function pointers, add_node resolves remote addresses into a linked list of nodes, and start
 * runs a service thread chosen by mode. That thread opens node sockets lazily, reopens them after
 * a failure or a silence, and closes them when it stops. The client side keeps select_id, locked
 * and select_time_ms so that it stays with one sender for lock_time_ms.
 */
#include "source.zqapi/ravo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oru/oru.h"
#include "oru/orunet.h"
#include "oru/seam.h"
#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source/break.h"
#include "source/thread.h"

namespace {

t_zqapi_int64 zqapi_ravo_wall_clock(ts_zqapi_ravo *ravo) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // wall_offset_us shifts the reported time. Example: tv_sec 10, tv_usec 5 and an offset of 0 give
  // 10000005.
  return static_cast<t_zqapi_int64>(tv.tv_sec) * 1000000 + tv.tv_usec + ravo->wall_offset_us;
}

char *copy_text(const char *text) {
  // A null text, or a failed malloc, yields null.
  if (text == nullptr) return nullptr;
  char *copy = static_cast<char *>(std::malloc(std::strlen(text) + 1));
  if (copy != nullptr) std::strcpy(copy, text);
  return copy;
}

t_zqapi_int zqapi_ravo_add_node(ts_zqapi_ravo *ravo, const char *bind_address, t_zqapi_int bind_port,
                                const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl) {
  if (!ZQAPI_CHECK(ravo != nullptr, "s_ravo != ((struct ts_zqapi_ravo *)0)")) return -1;
  // The remote text may carry its port ("239.1.1.1:5000", "[ff02::1]:5000", "udp://...").
  ts_oru_orunet *parse = nullptr;
  // The orunet handle is used only to split the remote text into a host name and a port, and it is
  // deleted before the lookup.
  if (oru_xapi_orunet_init_with_version(&parse, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return -1;
  // A negative port becomes 0, so the remote text then has to supply a port, or the port > 0 check
  // below rejects the node.
  parse->port = remote_port < 0 ? 0 : remote_port;
  bool ok = remote_address != nullptr && oru_xapi_orunet_set_remote(parse, remote_address, 1) == def_oru_ok &&
            parse->remote_name[0] != 0;
  std::string host = parse->remote_name;
  int port = parse->port;
  oru_xapi_orunet_delete(&parse);
  addrinfo *found = nullptr;
  if (ok) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string service = std::to_string(port);
    // The service is the numeric port, as AI_NUMERICSERV requires, and a port of 0 fails even when
    // the host resolves.
    ok = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0 && found != nullptr && port > 0;
  }
  if (!ok) {
    if (found != nullptr) ::freeaddrinfo(found);
    ZQAPI_FAIL("invalid remote address or port");
    return -1;
  }
  auto *node = static_cast<ts_zqapi_ravo_shadow_node *>(std::calloc(1, sizeof(ts_zqapi_ravo_shadow_node)));
  if (node == nullptr) {
    ::freeaddrinfo(found);
    return -1;
  }
  node->socket = -1;
  node->bind_address = copy_text(bind_address);
  node->bind_port = bind_port < 0 ? 0 : bind_port;
  node->remote_address = copy_text(host.c_str());
  node->remote_port = port;
  // Only the first resolved address is kept.
  std::memcpy(&node->remote, found->ai_addr, found->ai_addrlen);
  node->remote_length = static_cast<socklen_t>(found->ai_addrlen);
  ::freeaddrinfo(found);
  node->ttl = ttl;
  // time_ms starts at creation; the client's rejoin timeout is measured from it.
  node->time_ms = corvex_monotonic_ms();
  // Nodes are pushed at the head, so the loops visit them newest first.
  node->next = ravo->node_head;
  ravo->node_head = node;
  return 1;
}

t_zqapi_int zqapi_ravo_save_time(ts_zqapi_ravo *, t_zqapi_uint seconds, t_zqapi_uint microseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(microseconds);
  // The clock is set through the g_oru_seams table; the ravo argument is not used.
  return g_oru_seams.settimeofday(&tv, nullptr) == 0 ? 1 : 0;
}

void close_nodes(ts_zqapi_ravo *ravo) {
  for (ts_zqapi_ravo_shadow_node *n = ravo->node_head; n != nullptr; n = n->next)
    n->socket = oru_xapi_socket_close(n->socket);
}

std::string sender_text(const sockaddr *from) { return from != nullptr ? oru_xapi_address_text(from) : "?"; }

// Server side: a socket bound to the node's bind address, ready to send.
bool open_sender(ts_zqapi_ravo_shadow_node *node) {
  // The socket family follows the resolved remote, so an IPv6 remote gets an IPv6 socket.
  int family = node->remote.ss_family;
  node->socket = oru_xapi_socket_open(family, SOCK_DGRAM, IPPROTO_UDP);
  if (node->socket < 0) return false;
  bool ok = true;
  // With neither a bind address nor a port given, the socket is not bound explicitly before it
  // sends.
  if (node->bind_address != nullptr || node->bind_port > 0) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    std::string service = std::to_string(node->bind_port);
    ok = ::getaddrinfo(node->bind_address, service.c_str(), &hints, &found) == 0 && found != nullptr &&
         ::bind(node->socket, found->ai_addr, found->ai_addrlen) == 0;
    if (found != nullptr) ::freeaddrinfo(found);
    if (ok && node->bind_address != nullptr && family == AF_INET) {
      // Multicast leaves through the interface of the bind address.
      in_addr via{};
      if (::inet_pton(AF_INET, node->bind_address, &via) == 1)
        ::setsockopt(node->socket, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    }
  }
  oru_xapi_socket_set_broadcast(node->socket, 1);
  // A negative ttl leaves the default hop limit; a failure to set it is reported but does not fail
  // the open.
  if (ok && node->ttl >= 0) {
    t_zqapi_int check = oru_xapi_socket_set_hop_limit(node->socket, family, node->ttl);
    (void)ZQAPI_CHECK(check == zqapi_true, "s_check == __zqapi_true__");
  }
  // A failed bind closes the socket, and server_service tries to open it again next round.
  if (!ok) node->socket = oru_xapi_socket_close(node->socket);
  return ok;
}

// Client side: bound at the node's port, joined to its group from the bind address.
bool open_receiver(ts_zqapi_ravo_shadow_node *node, t_zqapi_int debug_level) {
  ts_oru_orunet *h = nullptr;
  if (oru_xapi_orunet_init_with_version(&h, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return false;
  // The UDP protocol type is combined with 6 or 4 to match the remote's family.
  h->protocol_type = def_oru_orunet_udp | (node->remote.ss_family == AF_INET6 ? 6U : 4U);
  h->listen = 1;
  h->port = node->remote_port;
  // The handle's debug output is switched on only at a debug level of 1000000 or more.
  h->debug_level = debug_level >= 1000000 ? 100000 : 0;
  oru_xapi_orunet_set_remote(h, node->remote_address, 0);
  if (node->bind_address != nullptr) oru_xapi_orunet_set_local(h, node->bind_address, 0);
  bool ok = oru_xapi_orunet_create(h, 0, 0) == def_oru_ok && h->socket >= 0;
  if (ok) {
    // The socket passes to the node, and the handle is left with -1 before it is deleted.
    node->socket = h->socket;
    h->socket = -1;
  }
  oru_xapi_orunet_delete(&h);
  return ok;
}

void server_service(ts_corvex_service *service, void *argument) {
  auto *ravo = static_cast<ts_zqapi_ravo *>(argument);
  corvex_ack_service(service);
  bool sent_once = false;
  t_zqapi_int64 last_round = 0;
  while (corvex_break_service(service) == 0) {
    t_zqapi_int64 now = corvex_monotonic_ms();
    // The first round is sent at once and later rounds every interval_ms; while not active,
    // nothing is sent.
    if (ravo->active == 1 &&
        (!sent_once || now - last_round >= static_cast<t_zqapi_int64>(ravo->interval_ms))) {
      sent_once = true;
      last_round = now;
      for (ts_zqapi_ravo_shadow_node *n = ravo->node_head; n != nullptr; n = n->next) {
        // A node whose socket cannot be opened is skipped for this round only.
        if (n->socket < 0 && !open_sender(n)) continue;
        unsigned char packet[def_zqapi_ravo_packet_size];
        zqapi_ravo_build_packet(ravo, packet);
        ssize_t s_check = oru_xapi_socket_sendto(n->socket, packet, sizeof packet,
                                                 reinterpret_cast<const sockaddr *>(&n->remote), n->remote_length,
                                                 1000);
        if (!ZQAPI_CHECK(s_check == static_cast<ssize_t>(sizeof packet),
                         "s_check == ((__t_zqapi_int__)sizeof(s_packet))")) {
          // Send again from a fresh socket next round (an interface may have gone).
          n->socket = oru_xapi_socket_close(n->socket);
          continue;
        }
        if (ravo->debug_level >= 2)
          zqapi_printf("ravo: [MESSAGE] sent (check=%d, id=%08lXH, remote_address=\"%s\", remote_port=%d)\n",
                       static_cast<int>(s_check), static_cast<unsigned long>(oru_xapi_be32(packet + 4)),
                       n->remote_address, n->remote_port);
      }
    }
    // Sleep to the next round, in slices so that a stop is seen promptly.
    t_zqapi_int64 wait = ravo->active == 1 ? last_round + static_cast<t_zqapi_int64>(ravo->interval_ms) -
                                                 corvex_monotonic_ms()
                                           : def_corvex_break_slice_ms;
    // Example: interval 30000, last round at 1000 and now 1200 give 29800, which is cut to one
    // break slice; the floor of 1 avoids a zero sleep when a round is overdue.
    wait = std::clamp<t_zqapi_int64>(wait, 1, def_corvex_break_slice_ms);
    ::usleep(static_cast<useconds_t>(wait * 1000));
  }
  close_nodes(ravo);
}

void client_service(ts_corvex_service *service, void *argument) {
  auto *ravo = static_cast<ts_zqapi_ravo *>(argument);
  corvex_ack_service(service);
  std::vector<pollfd> polls;
  std::vector<ts_zqapi_ravo_shadow_node *> owners;
  while (corvex_break_service(service) == 0) {
    t_zqapi_int64 now = corvex_monotonic_ms();
    polls.clear();
    owners.clear();
    for (ts_zqapi_ravo_shadow_node *n = ravo->node_head; n != nullptr; n = n->next) {
      // A node with no datagram for longer than def_zqapi_ravo_rejoin_ms is closed so that it
      // rejoins its group.
      if (n->socket >= 0 && now - n->time_ms > def_zqapi_ravo_rejoin_ms) {
        n->socket = oru_xapi_socket_close(n->socket);
        zqapi_puts("ravo: [WARNING] \33[1;31mneed rejoin ! => rejoin processing...\33[0m\n");
      }
      if (n->socket < 0) {
        // A failed join drops the lock, so the next accepted packet from any sender is taken.
        // time_ms is reset either way, which restarts the rejoin timer.
        if (!open_receiver(n, ravo->debug_level)) {
          ravo->select_id = 0;
          ravo->locked = 0;
          ravo->select_time_ms = 0;
        }
        n->time_ms = now;
      }
      if (n->socket >= 0) {
        polls.push_back(pollfd{n->socket, POLLIN, 0});
        owners.push_back(n);
      }
    }
    // With no sockets open, ready is -1 and the 10 ms pause below stops the loop from spinning.
    int ready = polls.empty() ? -1 : ::poll(polls.data(), polls.size(), def_corvex_break_slice_ms);
    if (ready <= 0) {
      // Nothing to wait on, or a failed wait: pause rather than spin.
      if (ready < 0) ::usleep(10000);
      continue;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      ts_zqapi_ravo_shadow_node *n = owners[i];
      unsigned char packet[64];
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      // MSG_TRUNC makes recvfrom return the full datagram length, so a datagram longer than 64
      // bytes still fails the size check in zqapi_ravo_client_receive.
      ssize_t got = ::recvfrom(n->socket, packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &from_length);
      if (got < 0) continue;
      // Any datagram, even one that is rejected later, counts as traffic for the rejoin timer.
      n->time_ms = corvex_monotonic_ms();
      zqapi_ravo_client_receive(ravo, packet, static_cast<t_zqapi_size>(got), reinterpret_cast<sockaddr *>(&from),
                                n->time_ms);
    }
  }
  close_nodes(ravo);
}

t_zqapi_int zqapi_ravo_start(ts_zqapi_ravo *ravo) {
  if (!ZQAPI_CHECK(ravo != nullptr, "s_ravo != ((struct ts_zqapi_ravo *)0)")) return -1;
  // Calling start again while the service runs does nothing and returns 1.
  if (ravo->service != nullptr) return 1;
  bool server = ravo->mode == def_zqapi_ravo_server;
  ravo->service = corvex_open_service_ex(server ? "ravo_server" : "ravo_client",
                                         server ? server_service : client_service, ravo);
  if (!ZQAPI_CHECK(ravo->service != nullptr, "s_ravo->service != __zqapi_null__")) return -1;
  return 1;
}

t_zqapi_int zqapi_ravo_stop(ts_zqapi_ravo *ravo) {
  if (ravo == nullptr) return -1;
  if (ravo->service != nullptr) ravo->service = corvex_close_service(ravo->service);
  return 1;
}

}  // namespace

ts_zqapi_ravo *zqapi_open_ravo(t_zqapi_int mode) {
  auto *ravo = static_cast<ts_zqapi_ravo *>(std::calloc(1, sizeof(ts_zqapi_ravo)));
  if (!ZQAPI_CHECK(ravo != nullptr, "s_ravo != ((struct ts_zqapi_ravo *)0)")) return nullptr;
  ravo->mode = mode;
  ravo->active = 1;
  // Defaults: a round every 30 s, resync when clocks differ by 50 ms or more, and a 600 s lock on
  // one sender.
  ravo->interval_ms = 30000;
  ravo->sync_threshold_ms = 50;
  ravo->lock_time_ms = 600000;
  ravo->local_address = zqapi_ravo_local_address();
  ravo->add_node = zqapi_ravo_add_node;
  ravo->save_time = zqapi_ravo_save_time;
  ravo->start = zqapi_ravo_start;
  ravo->stop = zqapi_ravo_stop;
  ravo->wall_clock = zqapi_ravo_wall_clock;
  return ravo;
}

ts_zqapi_ravo *zqapi_close_ravo(ts_zqapi_ravo *ravo) {
  if (ravo == nullptr) return nullptr;
  // The service thread is stopped before the nodes it walks are freed.
  zqapi_ravo_stop(ravo);
  close_nodes(ravo);
  while (ravo->node_head != nullptr) {
    ts_zqapi_ravo_shadow_node *n = ravo->node_head;
    ravo->node_head = n->next;
    std::free(n->bind_address);
    std::free(n->remote_address);
    std::free(n);
  }
  std::free(ravo);
  return nullptr;
}

void zqapi_ravo_build_packet(ts_zqapi_ravo *ravo, unsigned char packet[16]) {
  t_zqapi_int64 us = ravo->wall_clock(ravo);
  oru_xapi_put_be32(packet, def_zqapi_ravo_magic);
  // A zero id falls back to the local IPv4 address, sent in host order as a 32-bit value.
  oru_xapi_put_be32(packet + 4, ravo->id != 0 ? ravo->id : ravo->local_address);
  // Example: 1700000000123456 us gives 1700000000 seconds and 123456 microseconds.
  oru_xapi_put_be32(packet + 8, static_cast<std::uint32_t>(us / 1000000));
  oru_xapi_put_be32(packet + 12, static_cast<std::uint32_t>(us % 1000000));
}

t_zqapi_ravo_verdict zqapi_ravo_client_receive(ts_zqapi_ravo *ravo, const void *data, t_zqapi_size size,
                                               const sockaddr *from, t_zqapi_int64 now_ms) {
  if (!ZQAPI_CHECK(size == def_zqapi_ravo_packet_size, "s_recv_bytes == ((__t_zqapi_int__)sizeof(s_packet))"))
    return zqapi_ravo_rejected;
  const auto *p = static_cast<const unsigned char *>(data);
  if (oru_xapi_be32(p) != def_zqapi_ravo_magic) {
    ZQAPI_FAIL("invalid magic code packet");
    return zqapi_ravo_rejected;
  }
  t_zqapi_uint id = oru_xapi_be32(p + 4);
  t_zqapi_uint seconds = oru_xapi_be32(p + 8);
  t_zqapi_uint microseconds = oru_xapi_be32(p + 12);
  // The clock would be set from these: a field out of range is a bad packet.
  if (!ZQAPI_CHECK(microseconds < 1000000, "s_packet.m_usec < 1000000")) return zqapi_ravo_rejected;
  std::string sender = sender_text(from);
  int port = oru_xapi_address_port(from);
  // Example: 100 seconds and 250999 microseconds give 100250 ms; sub-millisecond digits are
  // dropped.
  t_zqapi_int64 sender_ms = static_cast<t_zqapi_int64>(seconds) * 1000 + microseconds / 1000;
  t_zqapi_int64 local_ms = ravo->wall_clock(ravo) / 1000;
  t_zqapi_uint64 diff = static_cast<t_zqapi_uint64>(sender_ms > local_ms ? sender_ms - local_ms : local_ms - sender_ms);
  // With select_time_ms at 0, elapsed is simply now_ms; it is used only in the log line.
  t_zqapi_uint64 elapsed = static_cast<t_zqapi_uint64>(now_ms - ravo->select_time_ms);
  auto ul = [](t_zqapi_uint64 v) { return static_cast<unsigned long>(v); };
  // Within lock_time_ms of the last accepted packet, only the selected id is taken. After that,
  // any id is accepted and becomes the new select_id.
  if (ravo->locked != 0 && now_ms - ravo->select_time_ms < ravo->lock_time_ms) {
    if (id != ravo->select_id) {
      if (ravo->debug_level >= 1)
        zqapi_printf("ravo: [WARNING] \33[1;31mignore diffrent id from %s:%d \33[0m(id=%08lXH, select_id=%08lXH, "
                     "elapsed=%lu/%lu, diff_time=%lu/%lu)\n",
                     sender.c_str(), port, ul(id), ul(ravo->select_id), ul(elapsed),
                     ul(static_cast<t_zqapi_uint64>(ravo->lock_time_ms)), ul(diff),
                     ul(static_cast<t_zqapi_uint64>(ravo->sync_threshold_ms)));
      return zqapi_ravo_ignored;
    }
  } else if (ravo->debug_level >= 1) {
    zqapi_printf("ravo: [MESSAGE] \33[1;33mlock id from %s:%d \33[0m(select_id=%08lXH, prev_select_id=%08lXH)\n",
                 sender.c_str(), port, ul(id), ul(ravo->select_id));
  }
  t_zqapi_ravo_verdict verdict;
  const char *active = ravo->active == 1 ? "ACTIVE" : "DEACTIVE";
  // Example: with a threshold of 50, a diff of 49 leaves the clock alone and a diff of 50 sets it.
  if (diff < static_cast<t_zqapi_uint64>(ravo->sync_threshold_ms)) {
    if (ravo->debug_level >= 2)
      zqapi_printf("ravo: [MESSAGE] need not sync time from %s:%d (id=%08lXH, diff_time=%lu/%lu, %s)\n",
                   sender.c_str(), port, ul(id), ul(diff), ul(static_cast<t_zqapi_uint64>(ravo->sync_threshold_ms)),
                   active);
    verdict = zqapi_ravo_in_step;
  } else {
    const char *result = "SAVE";
    verdict = zqapi_ravo_saved;
    // Test mode reports without setting the clock. When the client is not active, the verdict
    // stays zqapi_ravo_saved although save_time is not called.
    if (ravo->test == 1) {
      result = "TEST";
      verdict = zqapi_ravo_tested;
    } else if (ravo->active == 1) {
      t_zqapi_int s_save_result = ravo->save_time(ravo, seconds, microseconds);
      if (!ZQAPI_CHECK(s_save_result == zqapi_true, "s_save_result == __zqapi_true__")) {
        result = "ERROR";
        verdict = zqapi_ravo_save_failed;
      }
    }
    if (ravo->debug_level >= 1)
      zqapi_printf("ravo: [MESSAGE] \33[1;33msync time from %s:%d \33[0m(id=%08lXH, diff_time=%lu/%lu, %s, %s)\n",
                   sender.c_str(), port, ul(id), ul(diff), ul(static_cast<t_zqapi_uint64>(ravo->sync_threshold_ms)),
                   active, result);
  }
  // Each accepted packet renews the lock, so a sender that keeps sending holds it.
  ravo->select_time_ms = now_ms;
  ravo->select_id = id;
  ravo->locked = 1;
  return verdict;
}

t_zqapi_uint zqapi_ravo_local_address() {
  std::vector<ts_oru_interface> list;
  if (!oru_xapi_interface_list(list)) return 0;
  t_zqapi_uint first = 0;
  for (const auto &i : list) {
    if (i.address.ss_family != AF_INET) continue;
    t_zqapi_uint a = ntohl(reinterpret_cast<const sockaddr_in &>(i.address).sin_addr.s_addr);
    if (a == 0) continue;
    // An interface named eth0 wins at once; otherwise the first non-zero IPv4 address is used, and
    // 0 if there is none or the list fails.
    if (i.name == "eth0") return a;
    if (first == 0) first = a;
  }
  return first;
}
