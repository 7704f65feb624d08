/*
 * Encodes and decodes Base64 in two fixed alphabets, using tables built at compile time. The
 * encoder record keeps up to two leftover bytes and the wrap column between calls. It turns whole
 * three-byte groups into text a chunk at a time, and emit inserts the line breaks. The final call
 * pads the leftover group and closes the last line. The decoder takes a fast four-character path
 * while no group is partly collected, and otherwise classifies one character at a time. A failure
 * stays in the record until init runs again.
 */
#include "source/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char *def_alphabet[2] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

// Encoding looks up twelve bits at a time: two characters per lookup.
using pair_table = std::array<std::array<char, 2>, 4096>;
constexpr pair_table make_pairs(const char *alphabet) {
  pair_table t{};
  // Entry i holds the characters for its high and low six bits. For the bytes 0x4D 0x61 0x6E the
  // group is 0x4D616E, whose 12-bit halves 1238 and 366 give "TW" and "Fu".
  for (unsigned i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}
constexpr pair_table def_pairs[2] = {make_pairs(def_alphabet[0]), make_pairs(def_alphabet[1])};

// Character classes for the careful path.
constexpr std::uint8_t def_pad = 64;      // "="
constexpr std::uint8_t def_newline = 65;  // CR, LF: skipped
constexpr std::uint8_t def_garbage = 66;

using class_table = std::array<std::uint8_t, 256>;
constexpr class_table make_classes(const char *alphabet) {
  class_table t{};
  // Every byte starts as garbage; alphabet positions 0 to 63, padding, CR and LF then overwrite
  // their own entries.
  for (auto &v : t) v = def_garbage;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  t['='] = def_pad;
  t['\r'] = def_newline;
  t['\n'] = def_newline;
  return t;
}
constexpr class_table def_classes[2] = {make_classes(def_alphabet[0]), make_classes(def_alphabet[1])};

// The quick path decodes four characters with four lookups whose values are
// already shifted into place; anything but a plain alphabet character sets the
// top byte, and the careful path takes over at that character.
constexpr std::uint32_t def_not_plain = 0xFF000000u;
using shift_tables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr shift_tables make_shifts(const class_table &classes) {
  shift_tables t{};
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned c = 0; c < 256; ++c)
      t[k][c] = classes[c] < 64 ? std::uint32_t{classes[c]} << (18 - 6 * k) : def_not_plain;
  return t;
}
constexpr shift_tables def_shifts[2] = {make_shifts(def_classes[0]), make_shifts(def_classes[1])};

inline t_zqapi_int alphabet_index(t_zqapi_int alphabet) { return alphabet == def_corvex_base64_url ? 1 : 0; }

// Appends characters, breaking lines before a character that would pass the
// wrap width.
void emit(ts_corvex_base64_encoder *e, const char *chars, t_zqapi_size n, std::string &out) {
  if (e->wrap == 0) {
    out.append(chars, n);
    return;
  }
  while (n > 0) {
    // A break is written only when another character is due. A line that fills exactly is broken
    // by the next call or closed by the final call. With wrap 10, two groups fill 8 columns; the
    // next group puts 2 characters here and 2 on the next line.
    if (e->column == e->wrap) {
      if (e->extension != 0) out.push_back('\\');
      out.push_back('\n');
      e->column = 0;
    }
    const t_zqapi_size take = n < e->wrap - e->column ? n : e->wrap - e->column;
    out.append(chars, take);
    e->column += take;
    chars += take;
    n -= take;
  }
}

inline void encode_group(const pair_table &pairs, const unsigned char *in, char *out) {
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  std::memcpy(out, pairs[v >> 12].data(), 2);
  std::memcpy(out + 2, pairs[v & 0xFFF].data(), 2);
}

// Decodes one collected group of classes.  Returns the bytes written, or -1.
inline int decode_group(const unsigned char q[4], unsigned char *out) {
  // "ab==" gives one byte, "abc=" two and "abcd" three. A pad in second place, or a pad in third
  // place followed by a character, gives -1.
  if (q[0] == def_pad) return 0;  // a group that starts with padding carries nothing
  if (q[1] == def_pad) return -1;
  const std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                          (std::uint32_t{q[2] == def_pad ? 0u : q[2]} << 6) | (q[3] == def_pad ? 0u : q[3]);
  out[0] = static_cast<unsigned char>(v >> 16);
  if (q[2] == def_pad) return q[3] == def_pad ? 1 : -1;
  out[1] = static_cast<unsigned char>(v >> 8);
  if (q[3] == def_pad) return 2;
  out[2] = static_cast<unsigned char>(v);
  return 3;
}

}  // namespace

void corvex_base64_encoder_init(ts_corvex_base64_encoder *e, t_zqapi_int alphabet, t_zqapi_size wrap,
                                t_zqapi_int extension) {
  e->alphabet = alphabet_index(alphabet);
  e->wrap = wrap;
  e->extension = extension;
  e->column = 0;
  e->carry[0] = e->carry[1] = 0;
  e->carry_size = 0;
}

void corvex_base64_encode_update(ts_corvex_base64_encoder *e, const void *data, t_zqapi_size size, std::string &out) {
  const pair_table &pairs = def_pairs[e->alphabet];
  const auto *p = static_cast<const unsigned char *>(data);
  char chars[4 * 1024];
  // Leftover bytes are completed first. When even the new bytes cannot make three, everything
  // falls through to the carry loop at the end.
  if (e->carry_size != 0 && e->carry_size + size >= 3) {
    unsigned char group[3] = {e->carry[0], e->carry[1], 0};
    const t_zqapi_size take = 3 - e->carry_size;
    std::memcpy(group + e->carry_size, p, take);
    p += take;
    size -= take;
    e->carry_size = 0;
    encode_group(pairs, group, chars);
    emit(e, chars, 4, out);
  }
  if (e->carry_size == 0) {
    out.reserve(out.size() + size / 3 * 4 + (e->wrap != 0 ? size / 3 * 4 / e->wrap * 2 + 2 : 0));
    while (size >= 3) {
      // A stack chunk keeps the text in cache between encoding and wrapping.
      const t_zqapi_size groups = size / 3 < sizeof chars / 4 ? size / 3 : sizeof chars / 4;
      for (t_zqapi_size i = 0; i < groups; ++i) encode_group(pairs, p + 3 * i, chars + 4 * i);
      emit(e, chars, 4 * groups, out);
      p += 3 * groups;
      size -= 3 * groups;
    }
  }
  // Fewer than three bytes reach this loop, and with an earlier carry fewer than three in total,
  // so carry never holds more than two.
  for (; size > 0; --size) e->carry[e->carry_size++] = *p++;
}

void corvex_base64_encode_final(ts_corvex_base64_encoder *e, std::string &out) {
  if (e->carry_size != 0) {
    const char *alphabet = def_alphabet[e->alphabet];
    // One leftover byte gives two characters and "==", two give three characters and "="; the byte
    // 0x4D alone becomes "TQ==".
    const std::uint32_t v = (std::uint32_t{e->carry[0]} << 16) | (e->carry_size == 2 ? e->carry[1] << 8 : 0u);
    const char chars[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63],
                           e->carry_size == 2 ? alphabet[(v >> 6) & 63] : '=', '='};
    emit(e, chars, 4, out);
    e->carry_size = 0;
  }
  // A line that ended exactly at the width has its column at the width, not 0, so it is closed
  // here too.
  if (e->wrap != 0 && e->column != 0) {
    if (e->extension != 0) out.push_back('\\');
    out.push_back('\n');
  }
  e->column = 0;
}

void corvex_base64_decoder_init(ts_corvex_base64_decoder *d, t_zqapi_int alphabet, t_zqapi_int ignore_garbage) {
  d->alphabet = alphabet_index(alphabet);
  d->ignore_garbage = ignore_garbage;
  d->group_size = 0;
  d->failed = 0;
  d->position = 0;
}

t_zqapi_int corvex_base64_decode_update(ts_corvex_base64_decoder *d, const void *text, t_zqapi_size size,
                                        std::string &out) {
  if (d->failed != 0) return -1;
  const shift_tables &shifts = def_shifts[d->alphabet];
  const class_table &classes = def_classes[d->alphabet];
  const auto *p = static_cast<const unsigned char *>(text);
  const unsigned char *const begin = p;
  const unsigned char *const end = p + size;
  const t_zqapi_size old_size = out.size();
  // Each four characters give at most three bytes, and the up to three characters already in group
  // add at most one more group, hence the extra 3. The string is cut back to the bytes written at
  // the end.
  out.resize(old_size + size / 4 * 3 + 3);
  auto *o = reinterpret_cast<unsigned char *>(out.data()) + old_size;
  t_zqapi_int result = 1;
  while (p < end) {
    if (d->group_size == 0) {
      // The quick path needs an empty group so that its four characters start a group. It stops at
      // a quartet holding a line break, padding or garbage.
      while (end - p >= 4) {
        const std::uint32_t v = shifts[0][p[0]] | shifts[1][p[1]] | shifts[2][p[2]] | shifts[3][p[3]];
        if ((v & def_not_plain) != 0) break;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const std::uint8_t c = classes[*p];
    if (c == def_newline || (c == def_garbage && d->ignore_garbage != 0)) {
      ++p;
      continue;
    }
    if (c == def_garbage) {
      result = -1;
      break;
    }
    d->group[d->group_size++] = c;
    ++p;
    if (d->group_size == 4) {
      d->group_size = 0;
      const int n = decode_group(d->group, o);
      if (n < 0) {
        --p;  // report the group's last character
        result = -1;
        break;
      }
      o += n;
    }
  }
  // position counts characters consumed over all calls. On garbage p still points at the bad
  // character, so position is that character's offset.
  d->position += static_cast<t_zqapi_uint64>(p - begin);
  out.resize(static_cast<t_zqapi_size>(o - reinterpret_cast<unsigned char *>(out.data())));
  if (result < 0) d->failed = 1;
  return result;
}

t_zqapi_int corvex_base64_decode_final(ts_corvex_base64_decoder *d, std::string &out) {
  if (d->failed != 0) return -1;
  if (d->group_size == 0) return 1;
  // A lone leftover character cannot hold a byte, while a lone "=" pads to a group that decodes to
  // nothing. Two or three characters give one or two bytes.
  if (d->group_size == 1 && d->group[0] != def_pad) {
    d->failed = 1;
    return -1;
  }
  for (t_zqapi_size i = d->group_size; i < 4; ++i) d->group[i] = def_pad;
  d->group_size = 0;
  unsigned char bytes[3];
  const int n = decode_group(d->group, bytes);
  if (n < 0) {
    d->failed = 1;
    return -1;
  }
  out.append(reinterpret_cast<const char *>(bytes), static_cast<t_zqapi_size>(n));
  return 1;
}

std::string corvex_base64_encode(const void *data, t_zqapi_size size, t_zqapi_int alphabet) {
  ts_corvex_base64_encoder e;
  corvex_base64_encoder_init(&e, alphabet, 0, 0);
  std::string out;
  corvex_base64_encode_update(&e, data, size, out);
  corvex_base64_encode_final(&e, out);
  return out;
}

t_zqapi_int corvex_base64_decode(const void *text, t_zqapi_size size, std::string &out, t_zqapi_int alphabet) {
  ts_corvex_base64_decoder d;
  corvex_base64_decoder_init(&d, alphabet, 0);
  if (corvex_base64_decode_update(&d, text, size, out) < 0) return -1;
  return corvex_base64_decode_final(&d, out);
}
