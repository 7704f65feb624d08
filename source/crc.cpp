/*
 * Computes reflected CRC-16, CRC-32 and CRC-64 registers over byte buffers. Compile-time slicing
 * tables consume 8 or 16 bytes per step, and a bytewise loop finishes the tail. On x86, CRC-32
 * buffers of 64 bytes or more take a carry-less-multiply folding path when the processor reports
 * it at run time. The raw update functions keep no state beyond the register passed in, so blocks
 * chain by passing the register on. ts_corvex_crc pairs one register with its width and final XOR:
 * init masks both to the width, update dispatches on the width, and value applies the XOR without
 * ending the computation.
 */
#include "source/crc.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined only on x86 targets; elsewhere crc32_folding and has_folding are not compiled and every
// CRC-32 takes the table path.
#define CORVEX_CRC32_FOLDING 1
#endif

namespace {

// Slicing tables built at compile time: table[0] is the byte-at-a-time table,
// table[k] advances a byte through k more zero bytes, so N bytes are folded
// with N independent lookups.  The box reads them from flash-backed .rodata
// instead of building them at run time.
template <class T, std::size_t slices>
using crc_tables = std::array<std::array<T, 256>, slices>;

// Row 0 shifts each index out through eight bits, XORing the reflected polynomial whenever a 1 bit
// falls off the low end. Row k is row k-1 pushed through one more zero byte, done with a row-0
// lookup on its low byte.
template <class T, std::size_t slices>
constexpr crc_tables<T, slices> make_tables(T reflected_poly) {
  crc_tables<T, slices> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T r = static_cast<T>(i);
    for (int b = 0; b < 8; ++b) r = static_cast<T>((r & 1) ? (r >> 1) ^ reflected_poly : r >> 1);
    t[0][i] = r;
  }
  for (std::size_t k = 1; k < slices; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const T prev = t[k - 1][i];
      t[k][i] = static_cast<T>((prev >> 8) ^ t[0][prev & 0xFF]);
    }
  return t;
}

// Eight rows let CRC-16 and CRC-64 take 8 bytes per loop step; CRC-32 gets sixteen rows for its
// 16-byte step.
constexpr auto def_crc16 = make_tables<std::uint16_t, 8>(0xA001);
constexpr auto def_crc32 = make_tables<std::uint32_t, 16>(0xEDB88320u);
constexpr auto def_crc64 = make_tables<std::uint64_t, 8>(0xD800000000000000ull);

// Reads four bytes as a little-endian word whatever the host order or alignment, because the
// reflected tables expect the earliest byte in the low eight bits.
inline std::uint32_t load_le32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// One table lookup per byte, used for whatever the sliced loops leave over (fewer than 8 or 16
// bytes), or for a whole buffer that is too short.
template <class T, std::size_t slices>
inline T bytewise(T reg, const crc_tables<T, slices> &t, const unsigned char *p, const unsigned char *end) {
  while (p < end) reg = static_cast<T>((reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF]);
  return reg;
}

// Folds the four bytes of w through the tables t[base + 3] .. t[base].
template <class T, std::size_t slices>
inline T fold32(const crc_tables<T, slices> &t, unsigned base, std::uint32_t w) {
  // The low byte of w is the earliest in the stream and has the most bytes still to pass after it,
  // so it takes the highest row, base + 3; the top byte takes row base.
  return t[base + 3][w & 0xFF] ^ t[base + 2][(w >> 8) & 0xFF] ^ t[base + 1][(w >> 16) & 0xFF] ^ t[base][w >> 24];
}

}  // namespace

std::uint16_t corvex_crc16_update(std::uint16_t reg, const void *data, t_zqapi_size size) {
  const auto *p = static_cast<const unsigned char *>(data);
  const unsigned char *end = p + size;
  // Only the low 16 bits of w0 carry the register; the rest is pure data. Bytes 0..3 go through
  // rows 7..4 and bytes 4..7 through rows 3..0, and the XOR of the lookups replaces the register.
  while (end - p >= 8) {
    const std::uint32_t w0 = load_le32(p) ^ reg, w1 = load_le32(p + 4);
    reg = static_cast<std::uint16_t>(fold32(def_crc16, 4, w0) ^ fold32(def_crc16, 0, w1));
    p += 8;
  }
  return bytewise(reg, def_crc16, p, end);
}

namespace {

// The same scheme with four words: bytes 0..15 use rows 15..0, and the register enters through the
// first word only.
std::uint32_t crc32_tables(std::uint32_t reg, const unsigned char *p, const unsigned char *end) {
  while (end - p >= 16) {
    const std::uint32_t w0 = load_le32(p) ^ reg, w1 = load_le32(p + 4), w2 = load_le32(p + 8),
                        w3 = load_le32(p + 12);
    reg = fold32(def_crc32, 12, w0) ^ fold32(def_crc32, 8, w1) ^ fold32(def_crc32, 4, w2) ^ fold32(def_crc32, 0, w3);
    p += 16;
  }
  return bytewise(reg, def_crc32, p, end);
}

#ifdef CORVEX_CRC32_FOLDING
// Where the processor multiplies without carries, 16-byte lanes are folded
// forwards with the polynomial's remainders of x^(512±32) and x^(128±32)
// until 16 bytes are left; their CRC, computed by the tables, is the CRC of
// everything folded.  The box has no such instruction and takes the tables.
__attribute__((target("pclmul,sse2"))) inline __m128i load(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folding(std::uint32_t reg, const unsigned char *p,
                                                                    const unsigned char *end) {
  // The incoming register is XORed into the low 32 bits of the first lane, just as the table path
  // XORs it into the first word. The caller passes at least 64 bytes, so the four first loads stay
  // inside the buffer.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  const __m128i def_512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  while (end - p >= 64) {
    x0 = _mm_xor_si128(fold(x0, def_512), load(p));
    x1 = _mm_xor_si128(fold(x1, def_512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, def_512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, def_512), load(p + 48));
    p += 64;
  }
  const __m128i def_128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i x = _mm_xor_si128(fold(x0, def_128), x1);
  x = _mm_xor_si128(fold(x, def_128), x2);
  x = _mm_xor_si128(fold(x, def_128), x3);
  // Single 16-byte lanes left after the 64-byte loop are folded in one at a time; fewer than 16
  // bytes remain after this loop.
  while (end - p >= 16) {
    x = _mm_xor_si128(fold(x, def_128), load(p));
    p += 16;
  }
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
  // The folded 128 bits are run through the tables from a zero register, and the tail bytes then
  // continue from that register.
  reg = crc32_tables(0, rest, rest + 16);
  return bytewise(reg, def_crc32, p, end);
}

bool has_folding() {
  // Evaluated once per process; the static local's initialisation is thread-safe, so concurrent
  // first callers all get the same answer.
  static const bool yes = [] {
    __builtin_cpu_init();  // may run before the library's own start-up code
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return yes;
}
#endif

}  // namespace

std::uint32_t corvex_crc32_update(std::uint32_t reg, const void *data, t_zqapi_size size) {
  const auto *p = static_cast<const unsigned char *>(data);
#ifdef CORVEX_CRC32_FOLDING
  // Buffers under 64 bytes cannot fill the four first lanes and always go through the tables.
  if (size >= 64 && has_folding()) return crc32_folding(reg, p, p + size);
#endif
  return crc32_tables(reg, p, p + size);
}

std::uint64_t corvex_crc64_update(std::uint64_t reg, const void *data, t_zqapi_size size) {
  const auto *p = static_cast<const unsigned char *>(data);
  const unsigned char *end = p + size;
  while (end - p >= 8) {
    // Two 32-bit halves keep the 32-bit box off 64-bit shifts.
    const std::uint32_t w0 = load_le32(p) ^ static_cast<std::uint32_t>(reg);
    const std::uint32_t w1 = load_le32(p + 4) ^ static_cast<std::uint32_t>(reg >> 32);
    // Rows 7..4 take bytes 0..3 mixed with the register's low half, and rows 3..0 take bytes 4..7
    // mixed with its high half; the result replaces the whole register.
    reg = fold32(def_crc64, 4, w0) ^ fold32(def_crc64, 0, w1);
    p += 8;
  }
  return bytewise(reg, def_crc64, p, end);
}

// Masks the start value and the final XOR to 16 or 32 bits, so corvex_crc_value never shows bits
// above the width. Example: a width-16 parameter with init 0x12345678 starts the register at
// 0x5678.
t_zqapi_int corvex_crc_init(ts_corvex_crc *crc, const ts_corvex_crc_param &param) {
  crc->width = param.width;
  crc->reg = param.init;
  crc->xor_out = param.xor_out;
  switch (param.width) {
    case 16:
      crc->reg &= 0xFFFF;
      crc->xor_out &= 0xFFFF;
      return 1;
    case 32:
      crc->reg &= 0xFFFFFFFFu;
      crc->xor_out &= 0xFFFFFFFFu;
      return 1;
    case 64:
      return 1;
    default:
      // With width 0, corvex_crc_update ignores every buffer, and corvex_crc returns 0 without
      // reading the data.
      crc->width = 0;
      return 0;
  }
}

void corvex_crc_update(ts_corvex_crc *crc, const void *data, t_zqapi_size size) {
  switch (crc->width) {
    case 16:
      crc->reg = corvex_crc16_update(static_cast<std::uint16_t>(crc->reg), data, size);
      break;
    case 32:
      crc->reg = corvex_crc32_update(static_cast<std::uint32_t>(crc->reg), data, size);
      break;
    case 64:
      crc->reg = corvex_crc64_update(crc->reg, data, size);
      break;
    default:
      break;
  }
}

// Leaves the register untouched, so more updates may follow and the value can be read again.
std::uint64_t corvex_crc_value(const ts_corvex_crc *crc) { return crc->reg ^ crc->xor_out; }

std::uint64_t corvex_crc(const ts_corvex_crc_param &param, const void *data, t_zqapi_size size) {
  ts_corvex_crc crc;
  if (corvex_crc_init(&crc, param) == 0) return 0;
  corvex_crc_update(&crc, data, size);
  return corvex_crc_value(&crc);
}
