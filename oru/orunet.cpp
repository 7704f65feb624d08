/*
 * Implements handles that carry framed packets over UDP, TCP and Unix stream sockets, with an ICMP
 * mode that only resolves names: a handle is made by init, given names, then created (bind or
 * listen) or connected, used with tx/rx, and closed or deleted. Each packet is a header starting
 * with the four-byte magic and the version, little-endian ids, total size, offset and body size
 * (with escapes for wide values), then the body, and a zero trailer after any body. Large messages
 * are split into fragments by frame_header and rebuilt in order by rx_data_fill. When
 * acknowledgement is on, each fragment is answered by an ack or an error code. Failures are stored
 * in last_error through fail, and a handle holding an error refuses further sends and receives
 * until it is closed.
 */
#include "oru/orunet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "oru/heap.h"
#include "oru/lock.h"
#include "oru/oru.h"
#include "oru/socket.h"
#include "oru/str.h"
#include "oru/uri.h"
#include "oru/network.h"
#include "oru/print.h"
#include "oru/timer.h"

namespace {

// Debug level a handle needs before the routine progress messages below are printed; message
// prints only when debug_level is at least the level given.
constexpr int def_message_level = 100000;
// All-ones values mark unset fields in check_info, and on the wire the 32-bit all-ones value is
// the escape that announces a 64-bit field.
constexpr std::uint32_t def_all32 = 0xFFFFFFFFU;
constexpr std::uint64_t def_all64 = ~0ULL;
// Receive buffer for one datagram, large enough for any UDP payload.
constexpr std::size_t def_datagram_room = 65536;
// Longest Unix socket path accepted; unix_address refuses longer ones.
constexpr std::size_t def_unix_path_max = 107;
// The longest header: both 64-bit escapes and the 32-bit size (22 + 12 + 12 + 6).
constexpr std::size_t def_header_room = 52;

// Transport bits of protocol_type, compared with the def_oru_orunet_* transport values.
std::uint32_t transport_of(const ts_oru_orunet *h) { return h->protocol_type & 0xF0000U; }

// Maps the low byte of protocol_type to an address family; any other value lets the resolver
// return either family.
int family_of(const ts_oru_orunet *h) {
  switch (h->protocol_type & 0xFFU) {
    case def_oru_orunet_ipv4: return AF_INET;
    case def_oru_orunet_ipv6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

// Wildcard host used when no name is given; with no family fixed, the IPv6 wildcard is chosen when
// the platform supports IPv6.
const char *wildcard_of(int family) {
  if (family == AF_INET) return "0.0.0.0";
  if (family == AF_INET6) return "::";
  return oru_xapi_ipv6_supported() ? "::" : "0.0.0.0";
}

void message(const ts_oru_orunet *h, int level, const char *format, ...) ORU_PRINTF(3, 4);
// Traces at def_message_level print only for a handle whose debug_level is 100000 or more.
void message(const ts_oru_orunet *h, int level, const char *format, ...) {
  if (h->debug_level < level) return;
  va_list args;
  va_start(args, format);
  oru_xapi_vprintf(format, args);
  va_end(args);
}

// Records a failing code in last_error, overwriting any earlier one, and passes the code through
// so callers can write return fail(h, code); an ok code or a null handle stores nothing.
std::uint32_t fail(ts_oru_orunet *h, std::uint32_t code) {
  if (h != nullptr && code != def_oru_ok) h->last_error = code;
  return code;
}

// Text shown in traces for an empty name.
const char *name_or_any(const char *name) { return name[0] != 0 ? name : "<ANY>"; }

// Stores name (up to 128 characters), or the host part of a URI with its
// port.  A URI that does not parse fails with bad_name (bad ports with the
// port code), leaving target empty.
std::uint32_t store_name(ts_oru_orunet *h, char *target, const char *name, int parse_uri, std::uint32_t bad_name) {
  // Target is emptied first, so a failing parse leaves no stale name behind.
  target[0] = 0;
  // A null name clears the stored name and succeeds.
  if (name == nullptr) return def_oru_ok;
  if (parse_uri != 1) {
    oru_xapi_strlcpy(target, name, 129);
    return def_oru_ok;
  }
  int why = def_oru_iapi_ok;
  ts_oru_uri *uri = oru_iapi_parse_uri(name, &why);
  // A parse failure blamed on the port reports the port error; any other becomes the caller's
  // bad_name code, such as remote_name for set_remote.
  if (uri == nullptr) return fail(h, why == def_oru_iapi_error_port ? def_oru_error_port : bad_name);
  oru_xapi_strlcpy(target, uri->host, 129);
  // Only a non-negative URI port overwrites the handle's port; a URI without one leaves it as it
  // was.
  if (uri->port >= 0) h->port = uri->port;
  oru_iapi_free_uri(uri);
  return def_oru_ok;
}

// Resolves name (the family's wildcard when empty) for the handle's transport.
std::uint32_t resolve(ts_oru_orunet *h, const char *name, int port, ts_oru_orunet_resolved &out) {
  // Output is reset so a failed lookup leaves no addresses from an earlier call.
  out = ts_oru_orunet_resolved{};
  int family = family_of(h);
  addrinfo hints{};
  hints.ai_family = family;
  // The port is always passed as digits, so the service lookup never consults a services database.
  hints.ai_flags = AI_NUMERICSERV;
  // Socket type and protocol follow the transport; any transport other than TCP and ICMP is looked
  // up as UDP.
  switch (transport_of(h)) {
    case def_oru_orunet_tcp: hints.ai_socktype = SOCK_STREAM; hints.ai_protocol = IPPROTO_TCP; break;
    case def_oru_orunet_icmp: hints.ai_socktype = SOCK_RAW; break;
    default: hints.ai_socktype = SOCK_DGRAM; hints.ai_protocol = IPPROTO_UDP; break;
  }
  const char *node = name != nullptr && name[0] != 0 ? name : wildcard_of(family);
  // A port of 0 or less passes no service, so the returned addresses carry port 0 and the port is
  // written later with set_port.
  std::string service = port > 0 ? std::to_string(port) : std::string();
  addrinfo *found = nullptr;
  int rc = ::getaddrinfo(node, service.empty() ? nullptr : service.c_str(), &hints, &found);
  if (rc != 0) {
    // A changed resolver configuration (DHCP came up late) is read again once.
    // The box's C library keeps the resolver state process-wide: one reloader at a time.
    ORU_XAPI_GLOCK();
    res_init();
    ORU_XAPI_GUNLOCK();
    // The lookup is repeated once with the reloaded configuration; a second failure is final.
    rc = ::getaddrinfo(node, service.empty() ? nullptr : service.c_str(), &hints, &found);
  }
  // A successful call that returns no entries is treated as a failed lookup too.
  if (rc != 0 || found == nullptr) {
    if (h->debug_level > 0) oru_xapi_printf("getaddrinfo error[%s]: %s\n", node, gai_strerror(rc));
    if (found != nullptr) ::freeaddrinfo(found);
    return def_oru_error_lookup;
  }
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // Only IPv4 and IPv6 entries are kept, since every later step handles only those two families.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (hints.ai_socktype == SOCK_RAW) {
      // Raw lookups list one entry per protocol; keep one per address.
      bool seen = false;
      for (const auto &e : out.list)
        if (e.length == a->ai_addrlen && std::memcmp(&e.address, a->ai_addr, a->ai_addrlen) == 0) seen = true;
      if (seen) continue;
    }
    ts_oru_orunet_address entry;
    // Exactly ai_addrlen bytes are copied into storage that can hold any IPv4 or IPv6 address.
    std::memcpy(&entry.address, a->ai_addr, a->ai_addrlen);
    entry.length = static_cast<socklen_t>(a->ai_addrlen);
    out.list.push_back(entry);
  }
  ::freeaddrinfo(found);
  // Nothing usable, for example only non-IP families, counts as a lookup failure.
  if (out.list.empty()) return def_oru_error_lookup;
  // The first address becomes the default used address; the multicast and wildcard flags describe
  // only that first one.
  out.used = out.list.front();
  const auto *first = reinterpret_cast<const sockaddr *>(&out.used.address);
  out.is_multicast = oru_xapi_address_is_multicast(first) ? 1 : 0;
  out.is_any = oru_xapi_address_is_any(first) ? 1 : 0;
  // At debug level 10 and above every resolved address is listed.
  if (h->debug_level >= 10) {
    oru_xapi_printf("oru: [MESSAGE] resolved ip (protocol_type=%08lXH, newname=\"%s\", is_multicast=%s)\n",
                 static_cast<unsigned long>(h->protocol_type), name_or_any(name != nullptr ? name : ""),
                 out.is_multicast ? "TRUE" : "FALSE");
    for (const auto &e : out.list) {
      const auto *a = reinterpret_cast<const sockaddr *>(&e.address);
      if (oru_xapi_address_is_any(a))
        oru_xapi_puts("  - unspecified address\n");
      else
        oru_xapi_printf("  - address : \"%s\"\n", oru_xapi_address_text(a).c_str());
    }
  }
  return def_oru_ok;
}

// After a bind to port 0 the kernel picks a port; this copies it into h->port so traces and the
// remote address set later use the real one. A port already set, or no open socket, leaves it
// unchanged.
void read_back_port(ts_oru_orunet *h) {
  if (h->port > 0 || h->socket < 0) return;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(h->socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
    h->port = oru_xapi_address_port(reinterpret_cast<sockaddr *>(&bound));
}

void set_port(sockaddr_storage &address, int port) {
  // A negative port is written as 0, letting the kernel choose one at bind.
  if (port < 0) port = 0;
  // Families other than IPv4 and IPv6 are left untouched.
  if (address.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<std::uint16_t>(port));
  else if (address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<std::uint16_t>(port));
}

// Builds the family's wildcard bind address on a default-made address by setting its family, its
// length for that family, and the port.
ts_oru_orunet_address wildcard_address(int family, int port) {
  ts_oru_orunet_address a;
  a.address.ss_family = static_cast<sa_family_t>(family);
  a.length = oru_xapi_address_length(reinterpret_cast<sockaddr *>(&a.address));
  set_port(a.address, port);
  return a;
}

// Joins the group of the handle's remote on the local interface or on every
// interface; 1 when at least one join took.
int join_group(ts_oru_orunet *h, const ts_oru_orunet_address &group) {
  const auto *g = reinterpret_cast<const sockaddr *>(&group.address);
  std::vector<sockaddr_storage> sources;
  // Source addresses added with add_source are passed along, making the join source-specific.
  for (const auto &s : h->sources) sources.push_back(s.address);
  std::vector<sockaddr_storage> locals;
  for (const auto &l : h->local.list) locals.push_back(l.address);
  std::vector<ts_oru_multicast_join> tried;
  // A null interface list, used when no local name was set, is what makes the join try every
  // interface.
  const int joined =
      oru_xapi_socket_join_group(h->socket, g, sources, h->local_name[0] != 0 ? &locals : nullptr, false, &tried);
  const std::string group_text = oru_xapi_address_text(g);
  const bool v4 = g->sa_family == AF_INET;
  // Each tried join is traced: one line when it had no sources, otherwise one line per source.
  for (const ts_oru_multicast_join &t : tried) {
    // IPv4 joins go by interface address, IPv6 joins by interface.
    const char *where = v4 ? t.interface_address.c_str() : t.interface_name.c_str();
    if (t.sources.empty()) {
      message(h, def_message_level,
              v4 ? "oru: [MESSAGE] ipv4 multicast join (interface=\"%s\", multicast=\"%s\")\n"
                 : "oru: [MESSAGE] ipv6 multicast join (interface=\"%s\", multicast=\"%s\")\n",
              where, group_text.c_str());
    }
    for (const std::string &source : t.sources) {
      message(h, def_message_level,
              v4 ? "oru: [MESSAGE] ipv4 multicast join source (interface=\"%s\", multicast=\"%s\", source=\"%s\")\n"
                 : "oru: [MESSAGE] ipv6 multicast join source (interface=\"%s\", multicast=\"%s\", source=\"%s\")\n",
              where, group_text.c_str(), source.c_str());
    }
  }
  // Any positive count of joins is success, even if some interfaces refused.
  return joined > 0 ? 1 : 0;
}

// Sets up a UDP handle: resolves the names, then opens and binds a socket for the first remote
// address that works or, with no remote, for the first local address that binds.
std::uint32_t create_udp(ts_oru_orunet *h) {
  std::uint32_t rc = def_oru_ok;
  if (h->remote_name[0] != 0) {
    // A listener's port belongs to its bind, so its remote is resolved without a port; a client
    // resolves the remote with the port it sends to.
    rc = resolve(h, h->remote_name, h->listen ? 0 : h->port, h->remote);
    // A failed lookup is reported as a bad remote name; other codes pass through unchanged.
    if (rc != def_oru_ok) return fail(h, rc == def_oru_error_lookup ? def_oru_error_remote_name : rc);
  } else {
    h->remote = ts_oru_orunet_resolved{};
  }
  // A client with no remote, or whose remote resolves to a wildcard, opens no socket here and
  // returns success without one.
  if (!h->listen && (h->remote_name[0] == 0 || h->remote.is_any)) return def_oru_ok;
  if (h->local_name[0] != 0) {
    // The local name is resolved with the listening port, or with port 0 so a client binds an
    // ephemeral port.
    rc = resolve(h, h->local_name, h->listen ? h->port : 0, h->local);
    if (rc != def_oru_ok) return fail(h, def_oru_error_local_name);
  }
  if (h->remote_name[0] == 0) {
    // A server without a remote: the first local address that binds.
    if (h->local_name[0] == 0) {
      // With no names at all, the family's wildcard with the handle's port serves as the local
      // address list.
      rc = resolve(h, nullptr, h->port, h->local);
      if (rc != def_oru_ok) return fail(h, def_oru_error_local_name);
    }
    for (const auto &l : h->local.list) {
      h->socket = oru_xapi_socket_open(l.address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
      if (h->socket < 0) continue;
      // Options are set before bind, where address reuse takes effect.
      if (h->reuse_address == 1) oru_xapi_socket_set_reuse(h->socket, 1);
      if (h->receive_buffer > 0) oru_xapi_socket_set_receive_buffer(h->socket, h->receive_buffer);
      if (::bind(h->socket, reinterpret_cast<const sockaddr *>(&l.address), l.length) == 0) {
        h->local.used = l;
        read_back_port(h);
        message(h, def_message_level,
                "oru: [MESSAGE] udp bind ready (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
                "peer_name=\"%s\", port=%d, is_multicast=%s)\n",
                h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port,
                "FALSE");
        return def_oru_ok;
      }
      // A socket that failed to bind is closed before the next address is tried; h->socket takes
      // the close call's result.
      h->socket = oru_xapi_socket_close(h->socket);
    }
    // An empty local list reports a socket error; addresses that all failed to bind report a bind
    // error.
    return fail(h, h->local.list.empty() ? def_oru_error_socket : def_oru_error_bind);
  }
  // Holds why the latest remote address failed; reported only if none succeeds.
  std::uint32_t last = def_oru_error_socket;
  for (const auto &r : h->remote.list) {
    int family = r.address.ss_family;
    const auto *ra = reinterpret_cast<const sockaddr *>(&r.address);
    bool multicast = oru_xapi_address_is_multicast(ra);
    h->socket = oru_xapi_socket_open(family, SOCK_DGRAM, IPPROTO_UDP);
    if (h->socket < 0) {
      last = def_oru_error_socket;
      continue;
    }
    if (h->reuse_address == 1) oru_xapi_socket_set_reuse(h->socket, 1);
    if (h->receive_buffer > 0) oru_xapi_socket_set_receive_buffer(h->socket, h->receive_buffer);
    // The default bind is the family's wildcard: a listener binds its port, a client port 0.
    ts_oru_orunet_address bind_to = wildcard_address(family, h->listen ? h->port : 0);
    // A named local address replaces the wildcard, except for a listener on a multicast group,
    // which keeps the wildcard bind and uses the local addresses only to choose its join
    // interfaces.
    if (!(h->listen && multicast) && h->local_name[0] != 0) {
      bool found = false;
      for (const auto &l : h->local.list)
        if (l.address.ss_family == family) {
          bind_to = l;
          found = true;
          break;
        }
      // With no local address of this remote's family, the remote is skipped and a bad local name
      // is remembered as the reason.
      if (!found) {
        h->socket = oru_xapi_socket_close(h->socket);
        last = def_oru_error_local_name;
        continue;
      }
      set_port(bind_to.address, h->listen ? h->port : 0);
    }
    if (::bind(h->socket, reinterpret_cast<const sockaddr *>(&bind_to.address), bind_to.length) != 0) {
      h->socket = oru_xapi_socket_close(h->socket);
      last = def_oru_error_bind;
      continue;
    }
    read_back_port(h);
    // A multicast listener must join the group; if no join takes, the socket is dropped and the
    // next remote tried.
    if (h->listen && multicast && join_group(h, r) == 0) {
      h->socket = oru_xapi_socket_close(h->socket);
      last = def_oru_error_interface;
      continue;
    }
    // A negative hop_limit means the default of 64 hops.
    oru_xapi_socket_set_hop_limit(h->socket, family, h->hop_limit < 0 ? 64 : h->hop_limit);
    // Broadcast is allowed for every non-multicast remote, so a broadcast address can be sent to.
    if (!multicast) oru_xapi_socket_set_broadcast(h->socket, 1);
    h->remote.used = r;
    // The remote may have been resolved without a port (the listener case), so the handle's port
    // is written into the address that sends go to.
    set_port(h->remote.used.address, h->port);
    h->remote.is_multicast = multicast ? 1 : 0;
    message(h, def_message_level,
            "oru: [MESSAGE] udp bind ready (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
            "peer_name=\"%s\", port=%d, is_multicast=%s)\n",
            h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port,
            multicast ? "TRUE" : "FALSE");
    return def_oru_ok;
  }
  return fail(h, last);
}

// A TCP client does its work in connect; only a listener binds here, and an empty local name
// resolves to the wildcard.
std::uint32_t create_tcp(ts_oru_orunet *h) {
  if (!h->listen) return def_oru_ok;
  std::uint32_t rc = resolve(h, h->local_name, h->port, h->local);
  if (rc != def_oru_ok) return fail(h, def_oru_error_local_name);
  std::uint32_t last = def_oru_error_socket;
  for (const auto &l : h->local.list) {
    h->socket = oru_xapi_socket_open(l.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (h->socket < 0) continue;
    if (h->reuse_address == 1) oru_xapi_socket_set_reuse(h->socket, 1);
    if (::bind(h->socket, reinterpret_cast<const sockaddr *>(&l.address), l.length) != 0) {
      h->socket = oru_xapi_socket_close(h->socket);
      last = def_oru_error_bind;
      continue;
    }
    read_back_port(h);
    // Allows a backlog of 128 pending connections.
    if (::listen(h->socket, 128) != 0) {
      h->socket = oru_xapi_socket_close(h->socket);
      last = def_oru_error_listen;
      continue;
    }
    h->local.used = l;
    message(h, def_message_level,
            "oru: [MESSAGE] listen (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", port=%d)\n",
            h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->port);
    return def_oru_ok;
  }
  return fail(h, last);
}

// Builds a Unix address from path; paths over 107 bytes are refused, and the copy leaves the rest
// of the zero-filled address zero.
bool unix_address(const char *path, sockaddr_un &out) {
  out = sockaddr_un{};
  out.sun_family = AF_UNIX;
  std::size_t n = std::strlen(path);
  if (n > def_unix_path_max) return false;
  std::memcpy(out.sun_path, path, n);
  return true;
}

// A socket file left by a server that is gone: connecting is refused.
bool stale_socket(const sockaddr_un &address) {
  struct stat st {};
  // lstat does not follow links, so only a socket file itself can be judged stale; a missing file
  // or any other file type is not.
  if (::lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int probe = oru_xapi_socket_open(AF_UNIX, SOCK_STREAM, 0);
  if (probe < 0) return false;
  // Only ECONNREFUSED counts; a probe that connects, or fails in any other way, leaves the path
  // alone.
  bool refused = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
                 errno == ECONNREFUSED;
  oru_xapi_socket_close(probe);
  return refused;
}

// A Unix client does its work in connect; a listener binds local_name as a filesystem path and
// listens on it.
std::uint32_t create_unix(ts_oru_orunet *h) {
  if (!h->listen) return def_oru_ok;
  sockaddr_un address;
  if (!unix_address(h->local_name, address)) return fail(h, def_oru_error_path_long);
  h->socket = oru_xapi_socket_open(AF_UNIX, SOCK_STREAM, 0);
  if (h->socket < 0) return fail(h, def_oru_error_socket);
  if (::bind(h->socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    // Only a stale socket is removed: never a regular file, never a live server's socket.
    if (errno != EADDRINUSE || !stale_socket(address) || ::unlink(address.sun_path) != 0 ||
        ::bind(h->socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      h->socket = oru_xapi_socket_close(h->socket);
      return fail(h, def_oru_error_bind);
    }
  }
  if (::listen(h->socket, 128) != 0) {
    h->socket = oru_xapi_socket_close(h->socket);
    return fail(h, def_oru_error_listen);
  }
  message(h, def_message_level, "oru: [MESSAGE] listen uds (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\")\n",
          h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name);
  return def_oru_ok;
}

// Only resolves the names into remote and local; no socket is opened for ICMP here.
std::uint32_t create_icmp(ts_oru_orunet *h) {
  if (h->remote_name[0] != 0 && resolve(h, h->remote_name, 0, h->remote) != def_oru_ok)
    return fail(h, def_oru_error_remote_name);
  if (h->local_name[0] != 0 && resolve(h, h->local_name, 0, h->local) != def_oru_ok)
    return fail(h, def_oru_error_local_name);
  return def_oru_ok;
}

// Gate for sends and receives: the handle must be open, of version 1 or lower, and carry the
// magic.
std::uint32_t check_handle(ts_oru_orunet *h) {
  if (h == nullptr) return def_oru_error_null;
  if (h->socket < 0) return fail(h, def_oru_error_no_socket);
  if (h->version > 1) return fail(h, def_oru_error_version);
  // Compares five bytes, so the magic field must hold a terminator after its four characters.
  if (std::memcmp(h->magic, "TRAQ", 5) != 0) return fail(h, def_oru_error_magic);
  // The error already stored stays the one reported by last_error.
  if (h->last_error != 0) return def_oru_error_in_error;
  return def_oru_ok;
}

// Refuses a packet whose ids or sizes still hold the all-ones value; a null info is reported with
// the no-socket code.
std::uint32_t check_info(ts_oru_orunet *h, const ts_oru_packet_info *info) {
  if (info == nullptr) return fail(h, def_oru_error_no_socket);
  if (info->cmd_id == def_all32) return fail(h, def_oru_error_cmd_id);
  if (info->cmd_type == def_all32) return fail(h, def_oru_error_cmd_type);
  if (info->dst_id == def_all32) return fail(h, def_oru_error_dst_id);
  if (info->src_id == def_all32) return fail(h, def_oru_error_src_id);
  // An all-ones total size is allowed only when the top byte of cmd_type is 1.
  if (info->total_size == def_all64 && (info->cmd_type >> 24) != 1) return fail(h, def_oru_error_total_size);
  if (info->offset == def_all64) return fail(h, def_oru_error_offset);
  if (info->size == def_all32) return fail(h, def_oru_error_size);
  // A body is required whenever size says there are bytes to send.
  if (info->size > 0 && info->body == nullptr) return fail(h, def_oru_error_null);
  return def_oru_ok;
}

// Sends one built packet whole. Stream transports write until done or timed out, and 0 bytes
// written means the peer is gone.
std::uint32_t send_packet(ts_oru_orunet *h, const unsigned char *data, std::size_t length) {
  std::uint32_t t = transport_of(h);
  if (t == def_oru_orunet_tcp || t == def_oru_orunet_unix) {
    std::size_t n = oru_xapi_socket_send_fill(h->socket, data, length, h->timeout_ms);
    if (n == 0) return fail(h, def_oru_error_closed);
    if (n < length) return fail(h, def_oru_error_short_send);
    return def_oru_ok;
  }
  // A datagram goes to the last sender recorded by a receive, if there is one, otherwise to the
  // resolved remote.
  const ts_oru_orunet_address &to = h->reply.length != 0 ? h->reply : h->remote.used;
  // No destination at all fails with the packet-size code.
  if (to.length == 0) return fail(h, def_oru_error_packet_size);
  ssize_t n = oru_xapi_socket_sendto(h->socket, data, length, reinterpret_cast<const sockaddr *>(&to.address),
                                     to.length, h->timeout_ms);
  if (n <= 0) return fail(h, def_oru_error_closed);
  if (static_cast<std::size_t>(n) < length) return fail(h, def_oru_error_short_send);
  return def_oru_ok;
}

// An ack swaps the ids of the packet it answers and carries the answered cmd_type in cmd_id; the
// sending side's tx_data waits for it.
std::uint32_t send_ack(ts_oru_orunet *h, const ts_oru_packet_info &received) {
  ts_oru_packet_info ack;
  ack.src_id = received.dst_id;
  ack.dst_id = received.src_id;
  ack.cmd_type = def_oru_orunet_cmd_ack;
  ack.cmd_id = received.cmd_type;
  std::vector<unsigned char> packet;
  std::uint64_t sent = 0;
  // Built with sent at 0, as one packet.
  std::uint32_t rc = oru_mapi_orunet_packetize(h, &ack, packet, &sent);
  if (rc != def_oru_ok) return rc;
  return send_packet(h, packet.data(), packet.size());
}

}  // namespace

// ---- handles ---------------------------------------------------------------------

std::uint32_t oru_xapi_orunet_init_with_version(ts_oru_orunet **handle, int start_network, int core_version, int) {
  // Only a null handle pointer returns before *handle is cleared, so every other failure leaves it
  // null.
  if (handle == nullptr) return def_oru_error_null;
  *handle = nullptr;
  // A caller built for another core version is refused before anything is started.
  if (core_version != oru_xapi_get_core_version()) return def_oru_error_core_version;
  int started = 0;
  // Only a start_network of exactly 1 takes a network count; the handle remembers it so delete
  // gives it back once.
  if (start_network == 1) {
    if (oru_xapi_open_network() < 0) return def_oru_error_network;
    started = 1;
  }
  auto *h = new (std::nothrow) ts_oru_orunet;
  if (h == nullptr) {
    // The network count taken above is given back when the handle cannot be made.
    if (started) oru_xapi_close_network();
    return def_oru_error_memory;
  }
  h->network_started = started;
  *handle = h;
  return def_oru_ok;
}

// With parse_uri 1 only the host part of a URI is kept, and its port may replace the handle's
// port.
std::uint32_t oru_xapi_orunet_set_remote(ts_oru_orunet *h, const char *name, int parse_uri) {
  if (h == nullptr) return def_oru_error_null;
  return store_name(h, h->remote_name, name, parse_uri, def_oru_error_remote_name);
}

std::uint32_t oru_xapi_orunet_set_local(ts_oru_orunet *h, const char *name, int parse_uri) {
  if (h == nullptr) return def_oru_error_null;
  return store_name(h, h->local_name, name, parse_uri, def_oru_error_local_name);
}

// Adds one resolved source address for source-specific multicast joins.
std::uint32_t oru_xapi_orunet_add_source(ts_oru_orunet *h, const char *name, int parse_uri, int) {
  if (h == nullptr || name == nullptr) return fail(h, def_oru_error_null);
  char host[129];
  // store_name may write a URI port into h->port; the old port is restored so a source never
  // changes the handle's own port.
  int saved_port = h->port;
  std::uint32_t rc = store_name(h, host, name, parse_uri, def_oru_error_source);
  int port = h->port;
  h->port = saved_port;
  if (rc != def_oru_ok) return rc;
  ts_oru_orunet_resolved found;
  std::uint32_t saved_transport = h->protocol_type;
  // Sources are always looked up as UDP addresses, whatever the handle's transport; protocol_type
  // is put back right after the lookup.
  h->protocol_type = (h->protocol_type & ~def_oru_orunet_transport_mask) | def_oru_orunet_udp;
  // An empty host fails as a lookup. A port is passed only when parsing a URI, where it holds the
  // URI's port or else the handle's own.
  rc = host[0] != 0 ? resolve(h, host, parse_uri == 1 ? port : 0, found) : def_oru_error_lookup;
  h->protocol_type = saved_transport;
  if (rc != def_oru_ok) return fail(h, def_oru_error_source);
  // Only the first address of the lookup is kept.
  h->sources.push_back(found.list.front());
  return def_oru_ok;
}

// Opens the handle's socket for its transport: a listener binds (and for streams listens), a UDP
// client binds to reach its remote, and stream clients wait for connect.
std::uint32_t oru_mapi_orunet_create(ts_oru_orunet *h) {
  if (h == nullptr) return def_oru_error_null;
  // A handle with an open socket is refused; it must be closed first.
  if (h->socket >= 0) return fail(h, h->listen ? def_oru_error_create_listening : def_oru_error_open);
  message(h, def_message_level,
          "oru: [MESSAGE] creating (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", peer_name=\"%s\", "
          "port=%d)\n",
          h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
  if (h->port > 65535) return fail(h, def_oru_error_port);
  // The previous reply address is forgotten, so a new socket never answers a stale sender.
  h->reply = ts_oru_orunet_address{};
  switch (transport_of(h)) {
    case def_oru_orunet_udp: return create_udp(h);
    case def_oru_orunet_tcp: return create_tcp(h);
    case def_oru_orunet_unix: return create_unix(h);
    case def_oru_orunet_icmp: return create_icmp(h);
    default: return fail(h, def_oru_error_transport);
  }
}

// The two trailing arguments are ignored.
std::uint32_t oru_xapi_orunet_create(ts_oru_orunet *h, int, int) { return oru_mapi_orunet_create(h); }

// Clients connect here; UDP closes and creates again, so connecting an open UDP handle replaces
// its socket.
std::uint32_t oru_mapi_orunet_connect(ts_oru_orunet *h) {
  if (h == nullptr) return def_oru_error_null;
  switch (transport_of(h)) {
    case def_oru_orunet_udp:
      message(h, def_message_level,
              "oru: [MESSAGE] udp (re)connecting (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
              "peer_name=\"%s\", port=%d)\n",
              h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
      // Close also clears last_error, so a UDP reconnect resets a handle left in error.
      oru_xapi_orunet_close(h);
      return oru_mapi_orunet_create(h);
    case def_oru_orunet_tcp: {
      if (h->socket >= 0) return fail(h, def_oru_error_open);
      if (h->port > 65535) return fail(h, def_oru_error_port);
      // The local name is resolved with port 0, so the client binds an ephemeral port.
      if (h->local_name[0] != 0 && resolve(h, h->local_name, 0, h->local) != def_oru_ok)
        return fail(h, def_oru_error_local_name);
      if (resolve(h, h->remote_name, h->port, h->remote) != def_oru_ok) return fail(h, def_oru_error_remote_name);
      // Remote addresses are tried in resolver order, and the first that connects wins.
      for (const auto &r : h->remote.list) {
        int fd = oru_xapi_socket_open(r.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) continue;
        if (h->local_name[0] != 0) {
          bool bound = false;
          // The socket binds to the first local address of the same family that accepts the bind;
          // if none does, this remote is skipped.
          for (const auto &l : h->local.list)
            if (l.address.ss_family == r.address.ss_family &&
                ::bind(fd, reinterpret_cast<const sockaddr *>(&l.address), l.length) == 0) {
              bound = true;
              break;
            }
          if (!bound) {
            oru_xapi_socket_close(fd);
            continue;
          }
        }
        // Connect waits up to timeout_ms, and only a result of 1 counts as connected.
        if (oru_xapi_socket_connect(fd, reinterpret_cast<const sockaddr *>(&r.address), r.length, h->timeout_ms) !=
            1) {
          oru_xapi_socket_close(fd);
          continue;
        }
        // One write per packet and an answer per packet: Nagle would stall every fragment.
        oru_xapi_socket_set_nodelay(fd, 1);
        h->socket = fd;
        h->remote.used = r;
        message(h, def_message_level,
                "oru: [MESSAGE] connected (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
                "peer_name=\"%s\", port=%d)\n",
                h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
        return def_oru_ok;
      }
      return fail(h, def_oru_error_connect);
    }
    case def_oru_orunet_unix: {
      if (h->socket >= 0) return fail(h, def_oru_error_open);
      sockaddr_un address;
      if (!unix_address(h->remote_name, address)) return fail(h, def_oru_error_path_long);
      int fd = oru_xapi_socket_open(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return fail(h, def_oru_error_socket);
      if (oru_xapi_socket_connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address, h->timeout_ms) !=
          1) {
        oru_xapi_socket_close(fd);
        return fail(h, def_oru_error_connect);
      }
      h->socket = fd;
      message(h, def_message_level,
              "oru: [MESSAGE] connected pipe(error_code=%08XH, protocol_type=%08lXH, peer_name=\"%s\")\n",
              h->last_error, static_cast<unsigned long>(h->protocol_type), h->remote_name);
      return def_oru_ok;
    }
    case def_oru_orunet_icmp: return create_icmp(h);
    default: return fail(h, def_oru_error_transport);
  }
}

// Waits for one connection on a TCP or Unix listener and returns it in a new handle copied from
// the listener.
std::uint32_t oru_mapi_orunet_accept(ts_oru_orunet *listener, ts_oru_orunet **accepted) {
  if (listener == nullptr || accepted == nullptr) return fail(listener, def_oru_error_null);
  *accepted = nullptr;
  std::uint32_t t = transport_of(listener);
  if (listener->listen != 1 || listener->socket < 0 || (t != def_oru_orunet_tcp && t != def_oru_orunet_unix))
    return fail(listener, def_oru_error_not_listening);
  message(listener, 1000000,
          "oru: [MESSAGE] accepting (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", peer_name=\"%s\", "
          "port=%d)\n",
          listener->last_error, static_cast<unsigned long>(listener->protocol_type), listener->local_name,
          listener->remote_name, listener->port);
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  // The accept waits timeout_ms only when accept_timeout is 1; otherwise -1 is passed.
  int fd = oru_xapi_socket_accept(listener->socket, &from, &from_length,
                                  listener->accept_timeout == 1 ? listener->timeout_ms : -1);
  // A time-out is not the listener's fault: it stays usable.
  if (fd == def_oru_socket_timeout) return def_oru_error_closed;
  // Other accept failures return the receive code without recording it on the listener.
  if (fd < 0) return def_oru_error_receive;
  auto *h = new (std::nothrow) ts_oru_orunet;
  if (h == nullptr) {
    oru_xapi_socket_close(fd);
    return fail(listener, def_oru_error_memory);
  }
  // A fresh handle supplies the default timeout settings for the copy.
  ts_oru_orunet defaults;
  *h = *listener;
  h->timeout_ms = defaults.timeout_ms;
  h->accept_timeout = defaults.accept_timeout;
  // The accepted handle never owns a network start, so deleting it does not give back the count
  // the listener holds.
  h->network_started = 0;
  h->last_error = 0;
  h->socket = fd;
  h->reply = ts_oru_orunet_address{};
  // Ping sockets belong to the listener; the copy gets none, so closing it cannot close them.
  h->ping_socket[0] = h->ping_socket[1] = -1;
  if (t == def_oru_orunet_tcp) {
    oru_xapi_socket_set_nodelay(fd, 1);
    // The peer's address text, cut to 128 characters, becomes the accepted handle's remote name.
    std::string peer = oru_xapi_address_text(reinterpret_cast<const sockaddr *>(&from));
    std::size_t n = std::min<std::size_t>(peer.size(), 128);
    std::memcpy(h->remote_name, peer.data(), n);
    h->remote_name[n] = 0;
  }
  message(h, def_message_level,
          "oru: [MESSAGE] accepted (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", peer_name=\"%s\", "
          "port=%d)\n",
          h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
  *accepted = h;
  return def_oru_ok;
}

// Closes the socket and the ping sockets and clears the error and reply address, keeping names and
// settings for a later create or connect.
std::uint32_t oru_xapi_orunet_close(ts_oru_orunet *h) {
  if (h == nullptr) return def_oru_error_null;
  if (h->socket >= 0) {
    message(h, def_message_level,
            "oru: [MESSAGE] close socket (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
            "peer_name=\"%s\", port=%d, socket=%d)\n",
            h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port,
            h->socket);
    if (transport_of(h) == def_oru_orunet_tcp) {
      // A TCP client closing in error resets the connection through a zero linger; otherwise the
      // write side is shut down so the peer sees an orderly end.
      if (h->last_error != 0 && h->listen == 0) {
        // After an error the stream may be out of step: reset rather than let the peer read on.
        oru_xapi_socket_set_linger(h->socket, 1, 0);
      } else {
        ::shutdown(h->socket, SHUT_WR);
      }
    }
    h->socket = oru_xapi_socket_close(h->socket);
  } else {
    message(h, def_message_level,
            "oru: [MESSAGE] closed socket (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", "
            "peer_name=\"%s\", port=%d)\n",
            h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
  }
  // Ping sockets are closed even when the main socket was not open.
  for (int &fd : h->ping_socket) fd = oru_xapi_socket_close(fd);
  h->last_error = 0;
  h->reply = ts_oru_orunet_address{};
  return def_oru_ok;
}

std::uint32_t oru_xapi_orunet_delete(ts_oru_orunet **handle) {
  if (handle == nullptr || *handle == nullptr) return def_oru_error_null;
  ts_oru_orunet *h = *handle;
  oru_xapi_orunet_close(h);
  message(h, def_message_level,
          "oru: [MESSAGE] delete (error_code=%08XH, protocol_type=%08lXH, local_name=\"%s\", peer_name=\"%s\", "
          "port=%d)\n",
          h->last_error, static_cast<unsigned long>(h->protocol_type), h->local_name, h->remote_name, h->port);
  // network_started is read before delete frees the handle.
  int started = h->network_started;
  delete h;
  *handle = nullptr;
  // The network count is given back last, after the socket is closed.
  if (started) oru_xapi_close_network();
  return def_oru_ok;
}

// ---- packets ---------------------------------------------------------------------

void oru_xapi_init_packet_info(ts_oru_packet_info *info) {
  // Resets every field to its default.
  if (info != nullptr) *info = ts_oru_packet_info{};
}

void *oru_xapi_release_packet(void *body) {
  // Bodies come from the counting heap, so a leaked packet shows in its count.
  if (body != nullptr) oru_xapi_free(body);
  // Returns null so callers can clear their pointer in the same statement.
  return nullptr;
}

// Frees the body and zeroes size; the other fields stay for the caller to read.
void oru_mapi_release_packet_info(ts_oru_packet_info *info) {
  if (info == nullptr) return;
  info->body = oru_xapi_release_packet(info->body);
  info->size = 0;
}

void oru_xapi_dump_packet_info(const ts_oru_packet_info *i) {
  if (i == nullptr) return;
  // Each value is printed in decimal and hex, narrowed to unsigned long for printf.
  auto ul = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  oru_xapi_printf(
      "*** oru:packet_info ***\n\tsrc_id / dst_id : %lu (%08lXH) / %lu (%08lXH)\n\tcmd_type / cmd_id : %lu (%08lXH) "
      "/ %lu (%08lXH)\n\toffset / total_size : %lu (%08lXH) / %lu (%08lXH)\n\tpacket_size  : %lu (%08lXH)\n\tsize   "
      "      : %lu (%08lXH)\n\terror_code   : %ld (%08lXH)\n\tbody_offset  : %lu (%08lXH)\n",
      ul(i->src_id), ul(i->src_id), ul(i->dst_id), ul(i->dst_id), ul(i->cmd_type), ul(i->cmd_type), ul(i->cmd_id),
      ul(i->cmd_id), ul(i->offset), ul(i->offset), ul(i->total_size), ul(i->total_size), ul(i->packet_size),
      ul(i->packet_size), ul(i->size), ul(i->size), static_cast<long>(i->error_code),
      static_cast<unsigned long>(static_cast<std::uint32_t>(i->error_code)), ul(i->body_offset), ul(i->body_offset));
}

namespace {

// The header of the next fragment, without its body: written to head, with
// the body length and whether the trailer follows.  Shared by packetize and
// the stream sender, which sends the body from the caller's buffer in place.
std::uint32_t frame_header(ts_oru_orunet *h, const ts_oru_packet_info *info, std::uint64_t sent,
                           unsigned char (&head)[def_header_room], std::size_t &head_length, std::uint64_t &body_length,
                           std::size_t &trailer_length) {
  // A total size or offset of 0xFFFFFFFF or more is written as the escape followed by the 64-bit
  // value, which adds 8 bytes to the header.
  bool total_wide = info->total_size >= def_all32;
  bool offset_wide = info->offset >= def_all32;
  // Bytes still to send from the caller's body; 0 once sent reaches size, which also makes a
  // header-only packet with no trailer.
  std::uint64_t remaining = sent < info->size ? info->size - sent : 0;
  // One rule for writer and every reader: the trailer follows every body.
  std::uint64_t trailer = remaining > 0 ? def_oru_orunet_trailer_size : 0;
  std::uint64_t header = def_oru_orunet_header_size + (total_wide ? 8 : 0) + (offset_wide ? 8 : 0);
  std::uint64_t max = h->max_packet_size;
  // max_packet_size must leave room for at least the header and trailer, or nothing can be sent.
  if (max < header + trailer) return fail(h, def_oru_error_packet_size);
  // The body gets what is left of max after header and trailer; for example max 1500 with 60 bytes
  // of header and trailer gives 1440-byte bodies until the last fragment.
  std::uint64_t body = std::min(remaining, max - header - trailer);
  if (remaining > 0 && body == 0) return fail(h, def_oru_error_packet_size);
  bool size_wide = false;
  // A body of 0xFFFF or more needs the size escape, 4 more bytes, so the room is computed again.
  if (body >= 0xFFFF) {
    size_wide = true;
    if (max < header + 4 + trailer + 1) return fail(h, def_oru_error_packet_size);
    body = std::min(remaining, max - header - 4 - trailer);
    // Example: 70000 bytes left and 65537 bytes of room; 65537 needs the escape, the recomputed
    // 65533 does not, so the fragment is cut to 0xFFFE bytes and keeps the 2-byte size.
    if (body < 0xFFFF) {
      // The escaped form is only for sizes that need it.
      size_wide = false;
      body = 0xFFFE;
    } else {
      header += 4;
    }
  }
  unsigned char *p = head;
  // Fixed layout: magic at 0, version at 4, dst_id at 6, src_id at 10, cmd_type at 14, cmd_id at
  // 18, all little-endian, then the variable fields from 22.
  std::memcpy(p, "TRAQ", 4);
  oru_xapi_put_le16(p + 4, static_cast<std::uint16_t>(h->version));
  oru_xapi_put_le32(p + 6, info->dst_id);
  oru_xapi_put_le32(p + 10, info->src_id);
  oru_xapi_put_le32(p + 14, info->cmd_type);
  oru_xapi_put_le32(p + 18, info->cmd_id);
  std::size_t at = 22;
  if (total_wide) {
    oru_xapi_put_le32(p + at, def_all32);
    oru_xapi_put_le64(p + at + 4, info->total_size);
    at += 12;
  } else {
    oru_xapi_put_le32(p + at, static_cast<std::uint32_t>(info->total_size));
    at += 4;
  }
  if (offset_wide) {
    oru_xapi_put_le32(p + at, def_all32);
    oru_xapi_put_le64(p + at + 4, info->offset);
    at += 12;
  } else {
    oru_xapi_put_le32(p + at, static_cast<std::uint32_t>(info->offset));
    at += 4;
  }
  if (size_wide) {
    // 0xFFFF in the 16-bit size means the real size follows as 32 bits.
    oru_xapi_put_le16(p + at, 0xFFFF);
    oru_xapi_put_le32(p + at + 2, static_cast<std::uint32_t>(body));
    at += 6;
  } else {
    oru_xapi_put_le16(p + at, static_cast<std::uint16_t>(body));
    at += 2;
  }
  head_length = at;
  body_length = body;
  trailer_length = static_cast<std::size_t>(trailer);
  return def_oru_ok;
}

}  // namespace

// Builds the next fragment of info into packet and advances *sent and info->offset by its body, so
// repeated calls walk the body; the header carries the offset from before the advance.
std::uint32_t oru_mapi_orunet_packetize(ts_oru_orunet *h, ts_oru_packet_info *info, std::vector<unsigned char> &packet,
                                        std::uint64_t *sent) {
  if (h == nullptr || info == nullptr || sent == nullptr) return fail(h, def_oru_error_null);
  unsigned char head[def_header_room];
  std::size_t head_length = 0, trailer = 0;
  std::uint64_t body = 0;
  std::uint32_t rc = frame_header(h, info, *sent, head, head_length, body, trailer);
  if (rc != def_oru_ok) return rc;
  // Resizing lets one packet buffer be reused across fragments.
  packet.resize(static_cast<std::size_t>(head_length + body + trailer));
  unsigned char *p = packet.data();
  std::memcpy(p, head, head_length);
  std::size_t at = head_length;
  // The body slice starts at *sent in the caller's buffer.
  if (body > 0) std::memcpy(p + at, static_cast<const unsigned char *>(info->body) + *sent, static_cast<std::size_t>(body));
  at += static_cast<std::size_t>(body);
  // Trailer bytes are always zero.
  if (trailer > 0) std::memset(p + at, 0, trailer);
  *sent += body;
  info->offset += body;
  info->packet_size = static_cast<std::uint32_t>(packet.size());
  return def_oru_ok;
}

// Parses a header from bytes into info and checks it; info->dst_id on entry is the id the packet
// must be addressed to.
std::uint32_t oru_mapi_orunet_parse_main_header(ts_oru_orunet *h, ts_oru_packet_info *info,
                                                const unsigned char *bytes, std::uint64_t count) {
  if (h == nullptr || info == nullptr || (bytes == nullptr && count > 0)) return fail(h, def_oru_error_null);
  // Fewer bytes than the fixed header size is a truncated packet.
  if (count < def_oru_orunet_header_size) return fail(h, def_oru_error_truncated);
  // The magic is checked against the handle's own magic field.
  if (std::memcmp(bytes, h->magic, 4) != 0) return fail(h, def_oru_error_magic);
  int version = oru_xapi_le16(bytes + 4);
  // A newer version than the handle's is refused; an older one lowers the handle's version, so
  // later packets are built in the peer's version.
  if (version > h->version) return fail(h, def_oru_error_version);
  h->version = version;
  std::uint32_t dst = oru_xapi_le32(bytes + 6);
  // Only the low 24 bits of dst_id must match the expected id; the top byte may differ.
  if (((dst ^ info->dst_id) & 0xFFFFFFU) != 0) return fail(h, def_oru_error_dst_id);
  std::uint32_t src = oru_xapi_le32(bytes + 10);
  std::uint32_t cmd_type = oru_xapi_le32(bytes + 14);
  std::uint32_t cmd_id = oru_xapi_le32(bytes + 18);
  if (src == def_all32) return fail(h, def_oru_error_src_id);
  if (cmd_type == def_all32) return fail(h, def_oru_error_cmd_type);
  if (cmd_id == def_all32) return fail(h, def_oru_error_cmd_id);
  std::uint64_t at = 22;
  // Reads a 32-bit field and, when it is the escape, the 64-bit value after it; an all-ones 64-bit
  // value is the field's error.
  auto wide = [&](std::uint64_t &value, std::uint32_t error) -> std::uint32_t {
    if (at + 4 > count) return def_oru_error_truncated;
    value = oru_xapi_le32(bytes + at);
    at += 4;
    if (value == def_all32) {
      if (at + 8 > count) return def_oru_error_truncated;
      value = oru_xapi_le64(bytes + at);
      at += 8;
      if (value == def_all64) return error;
    }
    return def_oru_ok;
  };
  std::uint64_t total = 0, offset = 0;
  std::uint32_t rc = wide(total, def_oru_error_total_size);
  if (rc == def_oru_ok) rc = wide(offset, def_oru_error_offset);
  if (rc != def_oru_ok) return fail(h, rc);
  if (at + 2 > count) return fail(h, def_oru_error_truncated);
  std::uint32_t size = oru_xapi_le16(bytes + at);
  at += 2;
  // 0xFFFF escapes to a 32-bit size.
  if (size == 0xFFFF) {
    if (at + 4 > count) return fail(h, def_oru_error_truncated);
    size = oru_xapi_le32(bytes + at);
    at += 4;
    if (size == def_all32) return fail(h, def_oru_error_size);
  }
  // info changes only after every check has passed, so a failed parse leaves it as it was.
  info->dst_id = dst;
  info->src_id = src;
  info->cmd_type = cmd_type;
  info->cmd_id = cmd_id;
  info->total_size = total;
  info->offset = offset;
  info->size = size;
  // body_offset is where the body starts: 32 for a header with no escapes.
  info->body_offset = static_cast<std::uint32_t>(at);
  // packet_size counts the trailer only when there is a body.
  info->packet_size = static_cast<std::uint32_t>(at + size + (size > 0 ? def_oru_orunet_trailer_size : 0));
  return def_oru_ok;
}

namespace {

// Reads and parses the header of the next packet on a stream transport, never
// a byte beyond it.  Every header is at least 32 bytes, so those come in one
// read; the escapes say how many more follow.
std::uint32_t read_stream_header(ts_oru_orunet *h, ts_oru_packet_info *info) {
  unsigned char head[def_header_room];
  std::size_t have = 0;
  // The first read asks for the fixed header size; the loop runs again only to fetch escaped
  // fields.
  std::size_t need = def_oru_orunet_header_size;
  for (;;) {
    // A short read ends the call: nothing read means the peer closed, part of a header is a short
    // read.
    std::size_t got = oru_xapi_socket_recv_fill(h->socket, head + have, need - have, h->timeout_ms);
    have += got;
    if (have < need) return fail(h, have == 0 ? def_oru_error_closed : def_oru_error_short_read);
    // Through total_size, then offset, then size, each with its escape.
    std::size_t want = 22 + 4;
    // Example: an escaped total_size moves the offset field from 26 to 34, so want becomes 38
    // after offset and 40 after size; with 32 bytes in, a second read fetches 8 more and the loop
    // checks again.
    if (oru_xapi_le32(head + 22) == def_all32) want += 8;
    want += 4;
    // An escape is checked only once its bytes are in; otherwise the next round reads them and
    // looks again.
    if (have >= want && oru_xapi_le32(head + want - 4) == def_all32) want += 8;
    want += 2;
    if (have >= want && oru_xapi_le16(head + want - 2) == 0xFFFF) want += 4;
    if (want <= have) break;
    need = want;
  }
  // Parsing sees exactly the header bytes read.
  std::uint32_t rc = oru_mapi_orunet_parse_main_header(h, info, head, have);
  if (rc != def_oru_ok) return rc;
  // The size came from the peer: never take more than one packet may hold.
  if (info->size > 0 &&
      static_cast<std::uint64_t>(info->size) + have + def_oru_orunet_trailer_size > h->max_packet_size)
    return fail(h, def_oru_error_size);
  return def_oru_ok;
}

}  // namespace

// Receives one packet into info; its body comes from the counting heap and belongs to info until
// released, and info->dst_id on entry filters what is accepted.
std::uint32_t oru_mapi_orunet_rx_a_packet(ts_oru_orunet *h, ts_oru_packet_info *info) {
  std::uint32_t rc = check_handle(h);
  if (rc != def_oru_ok) return rc;
  if (info == nullptr) return fail(h, def_oru_error_no_socket);
  // A body still held would be lost, so it must be released first.
  if (info->body != nullptr) return fail(h, def_oru_error_body_held);
  std::uint32_t t = transport_of(h);
  if (t == def_oru_orunet_tcp || t == def_oru_orunet_unix) {
    rc = read_stream_header(h, info);
    if (rc != def_oru_ok || info->size == 0) return rc;
    // On streams the body buffer also holds the trailer, read with it so the next header starts at
    // the right byte.
    auto *body = static_cast<unsigned char *>(oru_xapi_alloc(info->size + def_oru_orunet_trailer_size));
    if (body == nullptr) return fail(h, def_oru_error_memory);
    std::size_t want = info->size + def_oru_orunet_trailer_size;
    if (oru_xapi_socket_recv_fill(h->socket, body, want, h->timeout_ms) != want) {
      oru_xapi_free(body);
      return fail(h, def_oru_error_short_read);
    }
    info->body = body;
    return def_oru_ok;
  }
  // ICMP and other transports cannot receive here.
  if (t != def_oru_orunet_udp) return fail(h, def_oru_error_transport);
  std::vector<unsigned char> datagram(def_datagram_room);
  ts_oru_orunet_address from;
  from.length = sizeof from.address;
  ssize_t n = oru_xapi_socket_recvfrom(h->socket, datagram.data(), datagram.size(), &from.address, &from.length,
                                       h->timeout_ms);
  if (n < 0) return fail(h, def_oru_error_receive);
  // The sender becomes the reply address for the next datagram send, so answers go back to whoever
  // spoke last.
  h->reply = from;
  rc = oru_mapi_orunet_parse_main_header(h, info, datagram.data(), static_cast<std::uint64_t>(n));
  if (rc != def_oru_ok) return rc;
  // The size field is the sender's word; the datagram is what arrived.
  if (static_cast<std::uint64_t>(info->body_offset) + info->size > static_cast<std::uint64_t>(n)) {
    // Size is zeroed so no caller reads past the datagram.
    info->size = 0;
    return fail(h, def_oru_error_truncated);
  }
  if (info->size > 0) {
    void *body = oru_xapi_alloc(info->size);
    if (body == nullptr) return fail(h, def_oru_error_memory);
    // Only the body is copied; the datagram's trailer is not kept.
    std::memcpy(body, datagram.data() + info->body_offset, info->size);
    info->body = body;
  }
  return def_oru_ok;
}

// The ack-toggle bit flips each transport's default: streams are acknowledged unless it is set,
// UDP only when it is set, other transports never.
bool oru_mapi_orunet_acknowledged(const ts_oru_orunet *h) {
  std::uint32_t t = transport_of(h);
  bool toggle = (h->protocol_type & def_oru_orunet_ack_toggle) != 0;
  if (t == def_oru_orunet_tcp || t == def_oru_orunet_unix) return !toggle;
  if (t == def_oru_orunet_udp) return toggle;
  return false;
}

// Sends info's body as fragments of at most max_packet_size each, waiting after each for an ack
// when acknowledgement is on.
std::uint32_t oru_xapi_orunet_tx_data(ts_oru_orunet *h, ts_oru_packet_info *info) {
  std::uint32_t rc = check_handle(h);
  if (rc != def_oru_ok) return rc;
  rc = check_info(h, info);
  if (rc != def_oru_ok) return rc;
  bool acknowledged = oru_mapi_orunet_acknowledged(h);
  std::uint32_t t = transport_of(h);
  bool stream = t == def_oru_orunet_tcp || t == def_oru_orunet_unix;
  std::vector<unsigned char> packet;
  // Reserving the largest packet lets every datagram fragment reuse one buffer.
  if (!stream) packet.reserve(h->max_packet_size);
  unsigned char head[def_header_room];
  // Zero bytes sent as the stream trailer.
  static constexpr unsigned char def_trailer[def_oru_orunet_trailer_size] = {};
  std::uint64_t sent = 0;
  // A do-while, so an empty body still sends one header-only packet.
  do {
    // A stream transport sends header, body and trailer in one call straight
    // from the caller's buffer; datagrams are built whole.
    std::size_t head_length = 0, trailer = 0;
    std::uint64_t body = 0;
    // Where this fragment's body starts in the caller's buffer, taken before sent advances.
    std::uint64_t body_at = sent;
    if (stream) {
      rc = frame_header(h, info, sent, head, head_length, body, trailer);
      if (rc != def_oru_ok) return rc;
      sent += body;
      info->offset += body;
      info->packet_size = static_cast<std::uint32_t>(head_length + body + trailer);
    } else {
      rc = oru_mapi_orunet_packetize(h, info, packet, &sent);
      if (rc != def_oru_ok) return rc;
    }
    // A retry resends the same fragment, already built.
    for (int retries = 0;; ++retries) {
      if (stream) {
        iovec pieces[3] = {{head, head_length},
                           {const_cast<unsigned char *>(static_cast<const unsigned char *>(info->body)) + body_at,
                            static_cast<std::size_t>(body)},
                           {const_cast<unsigned char *>(def_trailer), trailer}};
        std::size_t want = head_length + static_cast<std::size_t>(body) + trailer;
        // All three pieces go out in one gathered write, filled until done or timed out.
        std::size_t n = oru_xapi_socket_sendv_fill(h->socket, pieces, 3, h->timeout_ms);
        if (n == 0) return fail(h, def_oru_error_closed);
        if (n < want) return fail(h, def_oru_error_short_send);
      } else {
        rc = send_packet(h, packet.data(), packet.size());
        if (rc != def_oru_ok) return rc;
      }
      if (!acknowledged) break;
      ts_oru_packet_info reply;
      // The ack must be addressed to this side's src_id.
      reply.dst_id = info->src_id;
      rc = oru_mapi_orunet_rx_a_packet(h, &reply);
      // The reply's body is not needed; only its command fields are read.
      oru_mapi_release_packet_info(&reply);
      if (rc != def_oru_ok) return rc;
      if (reply.cmd_type == def_oru_orunet_cmd_ack) break;
      // A reply that is not an ack carries an error code in cmd_id.
      std::uint32_t code = reply.cmd_id;
      // Busy is retried up to def_oru_orunet_busy_retries times, resending the fragment each time;
      // a connecting side whose sleep returns 0 gives up with busy.
      if (code == def_oru_error_busy && retries < def_oru_orunet_busy_retries) {
        // The connecting side gives a busy peer a second; a listener answers at once.
        if (h->listen == 0 && oru_xapi_sleep(1000) == 0) return fail(h, def_oru_error_busy);
        continue;
      }
      // Any other code is stored in info->error_code and returned.
      info->error_code = static_cast<std::int32_t>(code);
      return fail(h, code);
    }
  } while (sent < info->size);
  return def_oru_ok;
}

// Receives one packet and acks it when acknowledgement is on; if the ack cannot be sent, the body
// is released and the error returned.
std::uint32_t oru_xapi_orunet_rx_data(ts_oru_orunet *h, ts_oru_packet_info *info) {
  std::uint32_t rc = oru_mapi_orunet_rx_a_packet(h, info);
  if (rc != def_oru_ok) return rc;
  if (oru_mapi_orunet_acknowledged(h)) {
    rc = send_ack(h, *info);
    if (rc != def_oru_ok) {
      oru_mapi_release_packet_info(info);
      return rc;
    }
  }
  return def_oru_ok;
}

// Receives a whole message fragment by fragment into one heap buffer handed to info; info->dst_id
// on entry selects which packets are accepted.
std::uint32_t oru_xapi_orunet_rx_data_fill(ts_oru_orunet *h, ts_oru_packet_info *info) {
  if (h == nullptr || info == nullptr) return fail(h, def_oru_error_null);
  if (info->body != nullptr) return fail(h, def_oru_error_body_held);
  std::uint32_t own = info->dst_id;
  unsigned char *whole = nullptr;
  std::uint64_t total = 0;
  std::uint64_t expected = 0;
  bool started = false;
  // On a stream transport each body is read straight into its place in the
  // whole, after its header has been checked.
  std::uint32_t t = transport_of(h);
  bool stream = t == def_oru_orunet_tcp || t == def_oru_orunet_unix;
  for (;;) {
    ts_oru_packet_info piece;
    piece.dst_id = own;
    std::uint32_t rc;
    if (stream) {
      rc = check_handle(h);
      if (rc == def_oru_ok) rc = read_stream_header(h, &piece);
    } else {
      // Datagram fragments arrive with their bodies and are acked inside rx_data.
      rc = oru_xapi_orunet_rx_data(h, &piece);
    }
    std::uint32_t error = rc;
    if (rc == def_oru_ok) {
      // The first fragment fixes the total: it must fit in 32 bits, not exceed max_total_size, and
      // be non-zero when a body is present.
      if (!started) {
        // Fragments are taken in order only: the first one starts at 0.
        if (piece.offset != 0) error = def_oru_error_offset;
        else if ((piece.total_size >> 32) != 0 || piece.total_size > h->max_total_size ||
                 (piece.total_size == 0 && piece.size > 0))
          error = def_oru_error_total_size;
      } else if (piece.total_size != total) {
        // Every later fragment must repeat the first total and start where the previous one ended.
        error = def_oru_error_total_size;
      } else if (piece.offset != expected) {
        error = def_oru_error_offset;
      }
      // A fragment reaching past the total is refused; for example total 100, offset 80, size 30
      // fails.
      if (error == def_oru_ok && piece.offset + piece.size > piece.total_size) error = def_oru_error_offset;
      if (error == def_oru_ok && !started) {
        started = true;
        total = piece.total_size;
        // A zero total allocates nothing, and whole stays null.
        if (total > 0) {
          whole = static_cast<unsigned char *>(oru_xapi_alloc(static_cast<std::size_t>(total)));
          if (whole == nullptr) error = def_oru_error_memory;
        }
      }
    }
    if (error != def_oru_ok) {
      oru_mapi_release_packet_info(&piece);
      oru_xapi_release_packet(whole);
      // A failed receive has already recorded its error; only errors found here are recorded.
      if (rc == def_oru_ok) fail(h, error);
      return error;
    }
    if (stream) {
      unsigned char trailer[def_oru_orunet_trailer_size];
      // The body goes straight to its place in whole, then the trailer into a scratch buffer.
      iovec pieces[2] = {{whole + expected, piece.size}, {trailer, sizeof trailer}};
      // A header-only fragment reads nothing more.
      std::size_t want = piece.size > 0 ? piece.size + sizeof trailer : 0;
      if (want > 0 && oru_xapi_socket_recvv_fill(h->socket, pieces, 2, h->timeout_ms) != want) error = def_oru_error_short_read;
      // Streams are acked here once the body is in, since the header path does not go through
      // rx_data.
      if (error == def_oru_ok && oru_mapi_orunet_acknowledged(h)) error = send_ack(h, piece);
      if (error != def_oru_ok) {
        oru_xapi_release_packet(whole);
        return fail(h, error);
      }
    } else if (piece.size > 0) {
      std::memcpy(whole + expected, piece.body, piece.size);
    }
    // expected now marks where the next fragment must start.
    expected += piece.size;
    oru_mapi_release_packet_info(&piece);
    // Done once the bytes gathered reach the total; a zero total ends after the first fragment.
    if (expected >= total) {
      *info = piece;
      // The last fragment's ids are kept; its body was released, so whole replaces it and size
      // becomes the total.
      info->body = whole;
      info->size = static_cast<std::uint32_t>(total);
      info->total_size = total;
      info->offset = 0;
      return def_oru_ok;
    }
  }
}

// Sends without reading a reply.
std::uint32_t oru_mapi_orunet_tx_data_simple(ts_oru_orunet *h, ts_oru_packet_info *info) {
  return oru_mapi_orunet_tx_rx_data_simple(h, info, nullptr);
}

// One-shot client exchange: create, connect, send, optionally read a whole reply, then close.
std::uint32_t oru_mapi_orunet_tx_rx_data_simple(ts_oru_orunet *h, ts_oru_packet_info *info,
                                                ts_oru_packet_info *reply) {
  if (h == nullptr || info == nullptr) return fail(h, def_oru_error_null);
  // Listeners are refused, reported with the packet-size code.
  if (h->listen != 0) return fail(h, def_oru_error_packet_size);
  std::uint32_t rc = oru_mapi_orunet_create(h);
  if (rc == def_oru_ok) rc = oru_mapi_orunet_connect(h);
  if (rc == def_oru_ok) rc = oru_xapi_orunet_tx_data(h, info);
  if (rc == def_oru_ok && reply != nullptr) {
    ts_oru_packet_info got;
    // The reply must be addressed to the id this side sent from.
    got.dst_id = info->src_id;
    rc = oru_xapi_orunet_rx_data_fill(h, &got);
    // The reply's body belongs to the caller from here.
    if (rc == def_oru_ok) *reply = got;
  }
  // Close clears last_error, so the error stored by a failing step is put back afterwards.
  std::uint32_t stored = h->last_error;
  oru_xapi_orunet_close(h);
  if (rc != def_oru_ok && stored != 0) h->last_error = stored;
  return rc;
}
