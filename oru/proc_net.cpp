/*
 * Turns the text of /proc/net/dev and /proc/net/if_inet6 into records, reads those files under a
 * chosen root, and merges them with ioctl answers into an interface list. The two parsers share a
 * small tokenizer (each_line, field, trim, number) and skip any line that does not fit exactly, so
 * one bad line never spoils the rest of a file. read_file gives either the whole file or empty
 * text with false. oru_xapi_proc_interface_list first asks the kernel for the IPv4 address of each
 * /proc/net/dev name, then adds one entry per if_inet6 line.
 */
#include "oru/proc_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oru/socket.h"

namespace {

// /proc files are small; a list longer than this is not a list we read.
constexpr std::size_t def_max_file = 4u << 20;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Next blank-separated field of s, advancing s past it; empty at the end.
std::string_view field(std::string_view &s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !blank(s[n])) ++n;
  std::string_view f = s.substr(0, n);
  s.remove_prefix(n);
  return f;
}

bool number(std::string_view f, unsigned base, std::uint64_t &value) {
  // Twenty characters is the decimal length of UINT64_MAX, so anything longer is rejected before
  // the loop; within that length, the overflow check below catches values that are too large.
  if (f.empty() || f.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : f) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // This guarantees v * base + digit <= UINT64_MAX. In base 10 with v = 1844674407370955161,
    // digit 6 fails because (UINT64_MAX - 6) / 10 = 1844674407370955160, while digit 5 passes and
    // gives exactly UINT64_MAX.
    if (digit >= base || v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

template <typename Line>
void each_line(std::string_view text, Line line) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    // A last line without a newline has end at npos, so the rest of the text is taken and the loop
    // ends. A trailing newline yields no extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line(one);
  }
}

bool read_file(const char *root, const char *name, std::string &out) {
  out.clear();
  std::string path = root != nullptr ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A file over the cap is rejected as a whole instead of being cut, so a parser never sees a
    // partial last line.
    if (out.size() + static_cast<std::size_t>(n) > def_max_file) {
      ok = false;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

std::size_t oru_xapi_parse_proc_net_dev(std::string_view text, std::vector<ts_oru_proc_net_device> &out) {
  std::size_t taken = 0;
  each_line(text, [&](std::string_view line) {
    // "  eth0: 1234 5 0 0 0 0 0 0 6789 10 0 0 0 0 0 0"; the two title lines
    // have "|" where a name would end.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || name.find('|') != std::string_view::npos || name.find(' ') != std::string_view::npos) return;
    std::string_view rest = line.substr(colon + 1);
    // The receive counters are fields 0 to 7 and the transmit counters 8 to 15. All sixteen must
    // parse or the line is skipped, though only 0 to 3 and 8 to 11 are kept. Fields after the
    // sixteenth are ignored.
    std::uint64_t v[16];
    for (auto &value : v)
      if (!number(field(rest), 10, value)) return;
    ts_oru_proc_net_device d;
    d.name = std::string(name);
    d.rx_bytes = v[0];
    d.rx_packets = v[1];
    d.rx_errors = v[2];
    d.rx_dropped = v[3];
    d.tx_bytes = v[8];
    d.tx_packets = v[9];
    d.tx_errors = v[10];
    d.tx_dropped = v[11];
    out.push_back(std::move(d));
    ++taken;
  });
  return taken;
}

std::size_t oru_xapi_parse_if_inet6(std::string_view text, std::vector<ts_oru_proc_inet6> &out) {
  std::size_t taken = 0;
  each_line(text, [&](std::string_view line) {
    // "fe800000000000000000000000000001 02 40 20 80     eth0"
    std::string_view rest = line;
    std::string_view hex = field(rest);
    // Thirty-two hex digits make the 16 address bytes, two digits per byte.
    if (hex.size() != 32) return;
    ts_oru_proc_inet6 e;
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint64_t byte = 0;
      if (!number(hex.substr(2 * i, 2), 16, byte)) return;
      e.address.s6_addr[i] = static_cast<unsigned char>(byte);
    }
    std::uint64_t index = 0, prefix = 0, scope = 0, flags = 0;
    // Every numeric column of this file is hex: a prefix of "80" is 128 and passes, while "81" is
    // rejected.
    if (!number(field(rest), 16, index) || index > 0xFFFFFFFFu) return;
    if (!number(field(rest), 16, prefix) || prefix > 128) return;
    if (!number(field(rest), 16, scope) || scope > 0xFFFF) return;
    if (!number(field(rest), 16, flags) || flags > 0xFFFFFFFFu) return;
    std::string_view name = field(rest);
    // IFNAMSIZ is 16, so an interface name can have at most 15 characters. Any text after the name
    // rejects the line.
    if (name.empty() || name.size() > 15 || !trim(rest).empty()) return;
    e.index = static_cast<unsigned>(index);
    e.prefix_length = static_cast<unsigned>(prefix);
    e.scope = static_cast<unsigned>(scope);
    e.flags = static_cast<unsigned>(flags);
    e.name = std::string(name);
    out.push_back(std::move(e));
    ++taken;
  });
  return taken;
}

bool oru_xapi_read_proc_net_dev(const char *root, std::vector<ts_oru_proc_net_device> &out) {
  out.clear();
  std::string text;
  if (!read_file(root, "/proc/net/dev", text)) return false;
  oru_xapi_parse_proc_net_dev(text, out);
  return true;
}

bool oru_xapi_read_if_inet6(const char *root, std::vector<ts_oru_proc_inet6> &out) {
  out.clear();
  std::string text;
  if (!read_file(root, "/proc/net/if_inet6", text)) return false;
  oru_xapi_parse_if_inet6(text, out);
  return true;
}

const char *oru_xapi_ipv6_scope_text(unsigned scope) {
  // Only the high nibble is tested, so a scope of 0x25 reads as "Link".
  switch (scope & 0xF0u) {
    case 0x00: return "Global";
    case 0x10: return "Host";
    case 0x20: return "Link";
    case 0x40: return "Site";
    case 0x80: return "Compat";
    default: return "Unknown";
  }
}

namespace {

// Flags and IPv4 address of a named interface; false when the kernel does not know it.
bool ask_kernel(int fd, const std::string &name, unsigned &flags, sockaddr_in &address, bool &has_address) {
  flags = 0;
  has_address = false;
  // The zeroed request keeps ifr_name terminated only when the name is shorter than IFNAMSIZ.
  if (fd < 0 || name.empty() || name.size() >= IFNAMSIZ) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return false;
  // Casting through unsigned short keeps a negative short from spreading sign bits into the high
  // bits of flags.
  flags = static_cast<unsigned short>(request.ifr_flags);
  // An interface with no IPv4 address still counts as known; only has_address stays false.
  if (::ioctl(fd, SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET) {
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    has_address = true;
  }
  return true;
}

}  // namespace

bool oru_xapi_proc_interface_list(const char *root, std::vector<ts_oru_interface> &out) {
  out.clear();
  std::vector<ts_oru_proc_net_device> devices;
  if (!oru_xapi_read_proc_net_dev(root, devices)) return false;
  std::vector<ts_oru_proc_inet6> addresses;
  // The result is ignored: without this file (no IPv6) the list holds only the IPv4 entries.
  oru_xapi_read_if_inet6(root, addresses);
  // If this socket fails, fd is -1 and ask_kernel returns false, so no IPv4 entries are made and
  // every IPv6 entry keeps flags 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const auto &d : devices) {
    unsigned flags = 0;
    sockaddr_in address{};
    bool has_address = false;
    if (!ask_kernel(fd, d.name, flags, address, has_address) || !has_address) continue;
    ts_oru_interface entry;
    entry.name = d.name;
    entry.flags = flags;
    entry.index = ::if_nametoindex(d.name.c_str());
    std::memcpy(&entry.address, &address, sizeof address);
    out.push_back(entry);
  }
  for (const auto &a : addresses) {
    ts_oru_interface entry;
    entry.name = a.name;
    sockaddr_in unused{};
    bool has_address = false;
    // The return is ignored; ask_kernel zeroes flags first, so a name the kernel does not know
    // leaves 0.
    ask_kernel(fd, a.name, entry.flags, unused, has_address);
    entry.index = a.index;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = a.address;
    // Only scope 0x20 sets a scope id; every other scope leaves it 0.
    if (a.scope == 0x20) v6.sin6_scope_id = a.index;  // link-local needs its interface
    std::memcpy(&entry.address, &v6, sizeof v6);
    out.push_back(entry);
  }
  if (fd >= 0) ::close(fd);
  return true;
}
