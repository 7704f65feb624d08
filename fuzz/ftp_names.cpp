// NLST data comes from the server: names never carry control bytes, and the
// split does not depend on the cut.
#include <cstdint>
#include <string>

#include "source.zqapi/ftp.h"

namespace {

std::string split(const std::uint8_t *data, std::size_t size, std::size_t piece) {
  zqapi_ftp_name_splitter splitter;
  std::string out, name;
  for (std::size_t at = 0; at < size; at += piece) splitter.push(data + at, std::min(piece, size - at));
  splitter.finish();
  while (splitter.pull(name) == 1) {
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    if (name.empty() || name.size() > def_zqapi_ftp_name_limit) __builtin_trap();
    out += name;
    out.push_back('\0');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (split(data, size, size == 0 ? 1 : size) != split(data, size, 7)) __builtin_trap();
  return 0;
}
