// Reflected CRCs of the published catalogue: CRC-16/ARC, CRC-32/ISO-HDLC and
// CRC-64/GO-ISO.  The start value and the final XOR are parameters, so the
// index file's CRC-32 (register starting at 0, result inverted) is the same
// code as the IEEE 802.3 one.
#pragma once
#include <cstdint>

#include "source.zqapi/types.h"

// Raw register updates: no inversion on entry or exit.  Continuing a
// computation over several blocks is calling these again with the register.
std::uint16_t corvex_crc16_update(std::uint16_t reg, const void *data, t_zqapi_size size);
std::uint32_t corvex_crc32_update(std::uint32_t reg, const void *data, t_zqapi_size size);
std::uint64_t corvex_crc64_update(std::uint64_t reg, const void *data, t_zqapi_size size);

// A running CRC of any of the three widths.
struct ts_corvex_crc {
  t_zqapi_int width;  // 16, 32 or 64
  std::uint64_t reg;
  std::uint64_t xor_out;
};

// Start values and final XORs of the catalogue entries.
struct ts_corvex_crc_param {
  t_zqapi_int width;
  std::uint64_t init;
  std::uint64_t xor_out;
};
inline constexpr ts_corvex_crc_param def_corvex_crc16_arc = {16, 0, 0};
inline constexpr ts_corvex_crc_param def_corvex_crc32_iso_hdlc = {32, 0xFFFFFFFFu, 0xFFFFFFFFu};
inline constexpr ts_corvex_crc_param def_corvex_crc64_go_iso = {64, ~std::uint64_t{0}, ~std::uint64_t{0}};
// The index file's CRC-32: "abc" gives 0x359A672F.
inline constexpr ts_corvex_crc_param def_corvex_crc32_index = {32, 0, 0xFFFFFFFFu};

// Returns 1, or 0 for a width other than 16, 32 and 64 (crc left unusable).
t_zqapi_int corvex_crc_init(ts_corvex_crc *crc, const ts_corvex_crc_param &param);
void corvex_crc_update(ts_corvex_crc *crc, const void *data, t_zqapi_size size);
// The value so far (final XOR applied); more data may follow.
std::uint64_t corvex_crc_value(const ts_corvex_crc *crc);

// Whole-buffer forms.
std::uint64_t corvex_crc(const ts_corvex_crc_param &param, const void *data, t_zqapi_size size);
inline std::uint16_t corvex_crc16(const void *data, t_zqapi_size size) {
  return static_cast<std::uint16_t>(corvex_crc(def_corvex_crc16_arc, data, size));
}
inline std::uint32_t corvex_crc32(const void *data, t_zqapi_size size) {
  return static_cast<std::uint32_t>(corvex_crc(def_corvex_crc32_iso_hdlc, data, size));
}
inline std::uint64_t corvex_crc64(const void *data, t_zqapi_size size) {
  return corvex_crc(def_corvex_crc64_go_iso, data, size);
}
