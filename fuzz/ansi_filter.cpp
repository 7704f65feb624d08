// The ANSI filter never reads past its text and never keeps an ESC byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "source.zqapi/puts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // An exact-size heap copy, so any read past the end is caught.
  char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(copy, data, size);
  std::string out;
  zqapi_ansi_strip(std::string_view(copy, size), out);
  if (out.size() > size || out.find('\x1b') != std::string::npos) std::abort();
  std::free(copy);
  return 0;
}
