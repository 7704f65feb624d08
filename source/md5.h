// Streaming MD5 (RFC 1321).
#pragma once
#include <cstdint>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_size def_corvex_md5_size = 16;

struct ts_corvex_md5 {
  std::uint32_t state[4];
  std::uint64_t length;  // bytes so far
  unsigned char block[64];
};

void corvex_md5_init(ts_corvex_md5 *md5);
void corvex_md5_update(ts_corvex_md5 *md5, const void *data, t_zqapi_size size);
// Pads and writes the digest; the record must be initialised again for reuse.
void corvex_md5_final(ts_corvex_md5 *md5, unsigned char digest[16]);
void corvex_md5(const void *data, t_zqapi_size size, unsigned char digest[16]);

// 32 hexadecimal digits and a NUL into text; upper case unless lower.
char *corvex_md5_hex(const unsigned char digest[16], char text[33], t_zqapi_int lower);
