// The /proc/net lists come from a file the kernel writes, but a fixture tree
// or a changed kernel format is input all the same: both parsers on any text.
#include <arpa/inet.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "oru/proc_net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::vector<ts_oru_proc_net_device> devices;
  std::size_t taken = oru_xapi_parse_proc_net_dev(text, devices);
  if (taken != devices.size()) __builtin_trap();
  for (const auto &d : devices)
    if (d.name.empty() || d.name.size() > size) __builtin_trap();
  std::vector<ts_oru_proc_inet6> addresses;
  taken = oru_xapi_parse_if_inet6(text, addresses);
  if (taken != addresses.size()) __builtin_trap();
  for (const auto &a : addresses) {
    if (a.prefix_length > 128 || a.name.empty() || a.name.size() > 15) __builtin_trap();
    char buffer[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a.address, buffer, sizeof buffer) == nullptr) __builtin_trap();
    (void)oru_xapi_ipv6_scope_text(a.scope);
  }
  return 0;
}
