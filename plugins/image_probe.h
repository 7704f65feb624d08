// Reads the picture size from the head of a PNG or JPEG file.  Every length
// is checked against the bytes at hand; nothing past `size` is read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace image_probe {

inline std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t be16(const unsigned char *p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// PNG: signature, then the IHDR chunk first.
inline bool png_size(const unsigned char *data, std::size_t size, std::uint32_t *width, std::uint32_t *height) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data == nullptr || size < 8 + 8 + 13) return false;
  for (int i = 0; i < 8; ++i) {
    if (data[i] != signature[i]) return false;
  }
  if (be32(data + 8) != 13 || data[12] != 'I' || data[13] != 'H' || data[14] != 'D' || data[15] != 'R') return false;
  *width = be32(data + 16);
  *height = be32(data + 20);
  return *width != 0 && *height != 0 && *width <= 0x7FFFFFFFu && *height <= 0x7FFFFFFFu;
}

// JPEG: walk the marker segments up to a start-of-frame.
inline bool jpeg_size(const unsigned char *data, std::size_t size, std::uint32_t *width, std::uint32_t *height) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return false;
    const unsigned char marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // no frame before the scan
    const std::uint32_t length = be16(data + at + 2);
    if (length < 2 || static_cast<std::uint64_t>(at) + 2 + length > size) return false;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7) return false;
      *height = be16(data + at + 5);
      *width = be16(data + at + 7);
      return *width != 0 && *height != 0;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace image_probe
