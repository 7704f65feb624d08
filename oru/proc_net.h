// Readers of the kernel's network lists under /proc.  The parsers take the
// text and do no I/O; the readers take a root directory ("" or "/" for the
// machine's own) so tests point them at fixture trees.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oru/socket.h"

// One line of /proc/net/dev.
struct ts_oru_proc_net_device {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t tx_dropped = 0;
};

// One line of /proc/net/if_inet6.
struct ts_oru_proc_inet6 {
  in6_addr address{};
  unsigned index = 0;
  unsigned prefix_length = 0;
  unsigned scope = 0;  // the kernel's scope bits: 0x00 global, 0x10 host, 0x20 link, 0x40 site, 0x80 compat
  unsigned flags = 0;
  std::string name;
};

// Malformed lines are skipped; the result is the count of lines taken.
std::size_t oru_xapi_parse_proc_net_dev(std::string_view text, std::vector<ts_oru_proc_net_device> &out);
std::size_t oru_xapi_parse_if_inet6(std::string_view text, std::vector<ts_oru_proc_inet6> &out);

// Read root + "/proc/net/dev" and root + "/proc/net/if_inet6"; false when the
// file cannot be read (the list is then empty).
bool oru_xapi_read_proc_net_dev(const char *root, std::vector<ts_oru_proc_net_device> &out);
bool oru_xapi_read_if_inet6(const char *root, std::vector<ts_oru_proc_inet6> &out);

// The interface list built from the two files under root: one entry per
// IPv4 address (asked of the kernel by name, so only interfaces that exist
// here give one) and one per line of if_inet6, with the flags the kernel
// reports for the name (0 for an interface it does not know).  False when
// /proc/net/dev cannot be read.
bool oru_xapi_proc_interface_list(const char *root, std::vector<ts_oru_interface> &out);

// "Global", "Host", "Link", "Site", "Compat" or "Unknown" for the scope field.
const char *oru_xapi_ipv6_scope_text(unsigned scope);
