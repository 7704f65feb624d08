// The portable layer: small helpers shared by the libraries above it.
#pragma once
#include <cstdint>

// Byte order of the wire formats.
inline std::uint16_t oru_xapi_be16(const unsigned char *p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t oru_xapi_be32(const unsigned char *p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint16_t oru_xapi_le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t oru_xapi_le32(const unsigned char *p) {
  return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}
const char *oru_xapi_version();
