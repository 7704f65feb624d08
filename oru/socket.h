// Sockets with time-limited waits that the break flag ends, the option
// setters, multicast joins and the interface list.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Results of the timed calls besides a byte count.
inline constexpr int def_oru_socket_error = -1;
inline constexpr int def_oru_socket_timeout = -2;

// Waits until fd is ready for `events` (POLLIN/POLLOUT).  timeout_ms < 0
// waits without limit.  1 ready, 0 time-out, -1 error or break flag.
int oru_xapi_socket_wait(int fd, short events, int timeout_ms);
int oru_xapi_socket_open(int family, int type, int protocol);
// Returns -1 so callers write fd = oru_xapi_socket_close(fd).
int oru_xapi_socket_close(int fd);

// One receive: bytes (>0), 0 peer closed, def_oru_socket_error or def_oru_socket_timeout.
ssize_t oru_xapi_socket_recv(int fd, void *data, size_t size, int timeout_ms);
ssize_t oru_xapi_socket_recvfrom(int fd, void *data, size_t size, sockaddr_storage *from, socklen_t *from_length,
                                 int timeout_ms);
// Fill forms: loop until `size` bytes moved; return how many did (fewer on
// close, error or time-out; the deadline covers the whole call).
size_t oru_xapi_socket_recv_fill(int fd, void *data, size_t size, int timeout_ms);
size_t oru_xapi_socket_send_fill(int fd, const void *data, size_t size, int timeout_ms);
// Vector fill forms: the pieces in order as one run of bytes, in as few
// system calls as the socket allows.  The iovec array is advanced in place.
size_t oru_xapi_socket_recvv_fill(int fd, struct iovec *pieces, int count, int timeout_ms);
size_t oru_xapi_socket_sendv_fill(int fd, struct iovec *pieces, int count, int timeout_ms);
ssize_t oru_xapi_socket_sendto(int fd, const void *data, size_t size, const sockaddr *to, socklen_t to_length,
                               int timeout_ms);
// Whether two addresses name the same host (and, with the port, the same
// end point): IPv4 or IPv6, a different family never matches.
bool oru_xapi_socket_same_host(const sockaddr_storage &a, const sockaddr_storage &b);
bool oru_xapi_socket_same_end_point(const sockaddr_storage &a, const sockaddr_storage &b);
// 1 connected, 0 refused or timed out.
int oru_xapi_socket_connect(int fd, const sockaddr *to, socklen_t to_length, int timeout_ms);
// Waits for a connect begun on a non-blocking descriptor to finish, in
// slices that watch the global break and stop (may be null; non-zero ends
// the wait): 1 connected, 0 refused, timed out or stopped.
int oru_xapi_socket_wait_connected(int fd, int timeout_ms, const std::atomic<int> *stop);
// New descriptor, def_oru_socket_timeout or def_oru_socket_error.
int oru_xapi_socket_accept(int fd, sockaddr_storage *from, socklen_t *from_length, int timeout_ms);

int oru_xapi_socket_set_broadcast(int fd, int on);
int oru_xapi_socket_set_linger(int fd, int on, int seconds);
int oru_xapi_socket_set_reuse(int fd, int on);
int oru_xapi_socket_set_receive_buffer(int fd, int bytes);
int oru_xapi_socket_set_nodelay(int fd, int on);
// Unicast and multicast hop limit of the family's socket.  1 or 0.
int oru_xapi_socket_set_hop_limit(int fd, int family, int hops);
// Receive only the groups joined on this socket, not every group on its port.
int oru_xapi_socket_set_multicast_all(int fd, int family, int on);
int oru_xapi_socket_join_ipv4(int fd, const in_addr &group, const in_addr &interface_address);
int oru_xapi_socket_join_ipv4_source(int fd, const in_addr &group, const in_addr &source,
                                     const in_addr &interface_address);
int oru_xapi_socket_join_ipv6(int fd, const in6_addr &group, unsigned interface_index);
int oru_xapi_socket_join_ipv6_source(int fd, const in6_addr &group, const in6_addr &source, unsigned interface_index);

// One interface a group join was tried on.
struct ts_oru_multicast_join {
  std::string interface_name;
  std::string interface_address;     // numeric text
  std::vector<std::string> sources;  // the source-specific joins tried; none: one any-source join
  int joined = 0;                    // joins that took
};

// Joins group (an IPv4 or IPv6 multicast address) on fd, on every interface
// address of the group's family; with up_only only on interfaces that are
// up; with locals only on the interface addresses listed there.  Without
// sources one any-source join per interface, else one source-specific join
// per source of the family.  IPv6 joins go by interface index, once per
// interface.  The socket also stops receiving groups it did not join.
// Returns the number of interfaces on which a join took, -1 when the
// interface list is unavailable; tried (optional) gets every interface tried,
// in order, so that callers can report them.
int oru_xapi_socket_join_group(int fd, const sockaddr *group, const std::vector<sockaddr_storage> &sources,
                               const std::vector<sockaddr_storage> *locals, bool up_only,
                               std::vector<ts_oru_multicast_join> *tried);

// The first address of host at port for datagrams of family (AF_UNSPEC:
// either); a null host is the wildcard.  The port is numeric.
bool oru_xapi_resolve_datagram(const char *host, std::int64_t port, int family, sockaddr_storage *out,
                               socklen_t *length);

// Numeric text of an address (no port); "" for other families.
std::string oru_xapi_address_text(const sockaddr *address);
int oru_xapi_address_port(const sockaddr *address);
socklen_t oru_xapi_address_length(const sockaddr *address);
bool oru_xapi_address_is_multicast(const sockaddr *address);
bool oru_xapi_address_is_any(const sockaddr *address);

struct ts_oru_interface {
  std::string name;
  unsigned flags = 0;
  unsigned index = 0;
  sockaddr_storage address{};  // AF_INET or AF_INET6
};
// Every address of every interface; false when the list is unavailable.
bool oru_xapi_interface_list(std::vector<ts_oru_interface> &out);
// "UP BROADCAST LOOPBACK MULTICAST " and the others, in flag order.
std::string oru_xapi_interface_flag_names(unsigned flags);
// "Global", "Host", "Link", "Site", "Compat" or "Unknown" for an IPv6 address.
const char *oru_xapi_ipv6_scope_name(const in6_addr &address);
bool oru_xapi_ipv4_supported();
bool oru_xapi_ipv6_supported();
