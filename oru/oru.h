// The portable layer: byte order of the wire formats and the core version
// that handles are checked against.
#pragma once
#include <cstdint>

// Reading.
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
inline std::uint64_t oru_xapi_le64(const unsigned char *p) {
  return oru_xapi_le32(p) | (static_cast<std::uint64_t>(oru_xapi_le32(p + 4)) << 32);
}
inline std::uint64_t oru_xapi_be64(const unsigned char *p) {
  return (static_cast<std::uint64_t>(oru_xapi_be32(p)) << 32) | oru_xapi_be32(p + 4);
}

// Writing.
inline void oru_xapi_put_le16(unsigned char *p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void oru_xapi_put_le32(unsigned char *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void oru_xapi_put_le64(unsigned char *p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void oru_xapi_put_be32(unsigned char *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

// Host values to little- and big-endian (the box and the build machine are
// both little-endian, but the code does not count on it).
inline std::uint16_t oru_xapi_leword_value(std::uint16_t v) {
  unsigned char b[2];
  oru_xapi_put_le16(b, v);
  std::uint16_t r;
  __builtin_memcpy(&r, b, 2);
  return r;
}
inline std::uint32_t oru_xapi_ledword_value(std::uint32_t v) {
  unsigned char b[4];
  oru_xapi_put_le32(b, v);
  std::uint32_t r;
  __builtin_memcpy(&r, b, 4);
  return r;
}
inline std::uint64_t oru_xapi_leqword_value(std::uint64_t v) {
  unsigned char b[8];
  oru_xapi_put_le64(b, v);
  std::uint64_t r;
  __builtin_memcpy(&r, b, 8);
  return r;
}
inline std::uint16_t oru_xapi_beword_value(std::uint16_t v) { return __builtin_bswap16(oru_xapi_leword_value(v)); }
inline std::uint32_t oru_xapi_bedword_value(std::uint32_t v) { return __builtin_bswap32(oru_xapi_ledword_value(v)); }
inline std::uint64_t oru_xapi_beqword_value(std::uint64_t v) { return __builtin_bswap64(oru_xapi_leqword_value(v)); }

const char *oru_xapi_version();
// Handles are made for one core version; a caller built for another is refused.
int oru_xapi_get_core_version();
