// The decoder stand-in's time-stamp scanner over hostile streams: pushed in
// pieces, it must stay inside its bytes and count no more than it was given.
#include <cstdint>
#include <cstdlib>

#include "plugins/pts_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const auto which = data[0] % 2 == 0 ? pts_scanner::kind::ts : pts_scanner::kind::ps;
  const std::size_t piece = 1 + data[1] % 200;
  data += 2;
  size -= 2;
  pts_scanner::scanner scanner(which);
  std::uint64_t counted = 0;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    scanner.push(data + at, n, [](const pts_scanner::pes_event &) {},
                 [&counted](std::uint64_t video, std::uint64_t audio) { counted += video + audio; });
  }
  if (counted > size) std::abort();
  return 0;
}
