/*
 * Computes MD5 digests incrementally. corvex_md5_init loads the starting chaining words.
 * corvex_md5_update keeps bytes in the record's 64-byte block and hands every complete block to
 * transform. corvex_md5_final feeds the padding and bit length through update, then reads the
 * digest out of the state. The length field decides both where new bytes land in block and how
 * much padding is added, so calls must run init, any number of updates, then final once;
 * corvex_md5 runs that sequence over one buffer and corvex_md5_hex turns a digest into text.
 */
#include "source/md5.h"

#include <bit>
#include <cstring>

namespace {

// Reads four bytes as a little-endian word whatever the host order; memcpy avoids an unaligned
// load from p, and on big-endian hosts the bytes are swapped.
inline std::uint32_t load_le32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Every shift count passed in is between 4 and 23, so neither shift is by 0 or 32 bits.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions in the forms that need fewest operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + rotl(a + x[k] + (t) + f(b, c, d), s)
// G's two halves share no bits, so it is a sum: the half without b is
// added before b is known, leaving one AND and one addition after it.
#define MD5_STEP_G(a, b, c, d, k, s, t) a = b + rotl(a + x[k] + (t) + ((c) & ~(d)) + ((b) & (d)), s)

// Every step written out: the compiler keeps the state in registers and folds
// the constants, which a loop over tables does not allow.
void transform(std::uint32_t state[4], const unsigned char *p, t_zqapi_size blocks) {
  // The state is carried in locals across all blocks and stored back only once at the end.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
    // The block's starting values are kept so that the result of the four rounds can be added to
    // them by the four additions below.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_STEP_G

}  // namespace

void corvex_md5_init(ts_corvex_md5 *md5) {
  md5->state[0] = 0x67452301;
  md5->state[1] = 0xefcdab89;
  md5->state[2] = 0x98badcfe;
  md5->state[3] = 0x10325476;
  md5->length = 0;
}

void corvex_md5_update(ts_corvex_md5 *md5, const void *data, t_zqapi_size size) {
  const auto *p = static_cast<const unsigned char *>(data);
  // used counts the bytes of a partial block already waiting in block: for length 60 and size 10,
  // used is 60 and take is 4, the filled block is hashed, and the last 6 bytes go to the start of
  // block, leaving length 70 with 70 % 64 = 6 waiting.
  const t_zqapi_size used = static_cast<t_zqapi_size>(md5->length % 64);
  md5->length += size;
  if (used != 0) {
    const t_zqapi_size take = size < 64 - used ? size : 64 - used;
    std::memcpy(md5->block + used, p, take);
    p += take;
    size -= take;
    // The partial block is still short, so nothing is hashed yet and the bytes wait in block for
    // the next call.
    if (used + take < 64) return;
    transform(md5->state, md5->block, 1);
  }
  if (size >= 64) {
    // Whole blocks are hashed straight from the caller's memory without copying.
    transform(md5->state, p, size / 64);
    p += size - size % 64;
    size %= 64;
  }
  if (size != 0) std::memcpy(md5->block, p, size);
}

void corvex_md5_final(ts_corvex_md5 *md5, unsigned char digest[16]) {
  // The bit count is taken before the padding goes through update, which adds the padding to
  // length.
  const std::uint64_t bits = md5->length * 8;
  unsigned char pad[72] = {0x80};
  const t_zqapi_size used = static_cast<t_zqapi_size>(md5->length % 64);
  // The padding ends 8 bytes short of a block boundary so that the length fills it: used 0 gives
  // 56 bytes plus 8, used 60 gives 60 plus 8 for two blocks in all, and used 56, the largest case,
  // needs 64 plus 8, the whole 72-byte array.
  const t_zqapi_size pad_size = used < 56 ? 56 - used : 120 - used;
  // The bit count goes in little-endian after the 0x80 byte and the zeros.
  for (int i = 0; i < 8; ++i) pad[pad_size + i] = static_cast<unsigned char>(bits >> (8 * i));
  corvex_md5_update(md5, pad, pad_size + 8);
  // Each state word is written out low byte first.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(md5->state[i] >> (8 * j));
}

void corvex_md5(const void *data, t_zqapi_size size, unsigned char digest[16]) {
  ts_corvex_md5 md5;
  corvex_md5_init(&md5);
  corvex_md5_update(&md5, data, size);
  corvex_md5_final(&md5, digest);
}

char *corvex_md5_hex(const unsigned char digest[16], char text[33], t_zqapi_int lower) {
  const char *digits = lower != 0 ? "0123456789abcdef" : "0123456789ABCDEF";
  for (t_zqapi_size i = 0; i < def_corvex_md5_size; ++i) {
    // The high nibble comes first, so each byte gives two characters.
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0xF];
  }
  text[32] = '\0';
  return text;
}
