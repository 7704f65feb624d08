// The image stand-ins read picture sizes from file heads: never past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugins/image_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // An exact-size copy, so a read past the end is caught.
  auto *copy = static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(copy, data, size);
  std::uint32_t width = 0, height = 0;
  image_probe::png_size(copy, size, &width, &height);
  image_probe::jpeg_size(copy, size, &width, &height);
  std::free(copy);
  return 0;
}
