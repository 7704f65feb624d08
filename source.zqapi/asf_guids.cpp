/*
 * Maps ASF GUIDs between their 16-byte wire form and the split struct, prints them as text, finds
 * a GUID's row in g_zqapi_asf_guid_table, and scans a memory block or a queued buffer for the
 * first 24-byte object header whose GUID is in the table. A compile-time wire copy of the table
 * lets a scan reject most positions after one byte and confirm a candidate with one memcmp. The
 * table's last row is the not-found answer and is never matched. Both scanners take an optional
 * in/out row index, a kind mask and a start offset, and report the row, the offset and the
 * header's 64-bit object size.
 */
#include "source.zqapi/asf_guids.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"

namespace {

// The row count comes from the table's own size, so added rows need no edit here.
constexpr t_zqapi_int def_row_count = static_cast<t_zqapi_int>(sizeof(g_zqapi_asf_guid_table) /
                                                                 sizeof(g_zqapi_asf_guid_table[0]));
// The last row is the not-found answer: top_byte, every search loop and valid_index leave it out,
// so an unknown GUID maps to it and zqapi_asf_search_guid_name returns that row's name.
constexpr t_zqapi_int def_miss_row = def_row_count - 1;

// Wire form of every row, so a candidate is one memcmp away.
struct wire_table {
  // Each row as it lies in a stream: v1 as four little-endian bytes, v2 and v3 as two each, then
  // the eight v4 bytes unchanged.
  std::uint8_t bytes[def_row_count][16];
  bool top_byte[256];  // the last wire byte of some row's v1
};

constexpr wire_table make_wire_table() {
  wire_table t{};
  for (t_zqapi_int r = 0; r < def_row_count; ++r) {
    const ts_zqapi_asf_guid &g = g_zqapi_asf_guid_table[r].guid;
    for (int k = 0; k < 4; ++k) t.bytes[r][k] = static_cast<std::uint8_t>(g.v1 >> (8 * k));
    for (int k = 0; k < 2; ++k) t.bytes[r][4 + k] = static_cast<std::uint8_t>(g.v2 >> (8 * k));
    for (int k = 0; k < 2; ++k) t.bytes[r][6 + k] = static_cast<std::uint8_t>(g.v3 >> (8 * k));
    for (int k = 0; k < 8; ++k) t.bytes[r][8 + k] = g.v4[k];
    // Byte 3 is the high byte of v1, so top_byte lets match_at throw out most positions by reading
    // a single byte.
    if (r != def_miss_row) t.top_byte[t.bytes[r][3]] = true;
  }
  return t;
}

constexpr wire_table g_wire = make_wire_table();

inline std::uint32_t le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t le64(const std::uint8_t *p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// too_small means the GUID was recognized but its size field is below the 24-byte header; both
// scanners treat it like no_match and move on one byte.
enum match_result { no_match, matched, too_small };

// One candidate position holding 24 bytes: the row whose v1 the first word
// names decides; other rows with the same v1 are not tried.
inline match_result match_at(const std::uint8_t *p, t_zqapi_int index, t_zqapi_uint kind_mask, t_zqapi_int *row,
                             t_zqapi_uint64 *size) {
  if (!g_wire.top_byte[p[3]]) return no_match;
  const std::uint32_t v1 = le32(p);
  t_zqapi_int r = -1;
  // With a fixed index, only that row is tried. Otherwise the first row in table order whose kind
  // shares a bit with kind_mask (any kind when the mask is 0) and whose v1 equals the candidate's.
  if (index != def_zqapi_asf_guid_any) {
    if (g_zqapi_asf_guid_table[index].guid.v1 == v1) r = index;
  } else {
    for (t_zqapi_int k = 0; k < def_miss_row; ++k) {
      if ((kind_mask == 0 || (g_zqapi_asf_guid_table[k].kind & kind_mask) != 0) &&
          g_zqapi_asf_guid_table[k].guid.v1 == v1) {
        r = k;
        break;
      }
    }
  }
  if (r < 0 || std::memcmp(p + 4, g_wire.bytes[r] + 4, 12) != 0) return no_match;
  const std::uint64_t object_size = le64(p + 16);
  if (object_size < def_zqapi_asf_guid_header_size) {
    ZQAPI_FAIL("invalid object size [ object_size < 24 ]");
    return too_small;
  }
  *row = r;
  *size = object_size;
  return matched;
}

bool valid_index(t_zqapi_int index) {
  return index == def_zqapi_asf_guid_any || (index >= 0 && index < def_miss_row);
}

}  // namespace

ts_zqapi_asf_guid zqapi_asf_read_guid(const void *bytes) {
  const auto *p = static_cast<const std::uint8_t *>(bytes);
  ts_zqapi_asf_guid g{};
  g.v1 = le32(p);
  g.v2 = static_cast<std::uint16_t>(p[4] | p[5] << 8);
  g.v3 = static_cast<std::uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.v4, p + 8, 8);
  return g;
}

// Prints 8, 4 and 4 hex digits for v1, v2 and v3, then 16 for v4 in byte order: 35 characters,
// which leaves room for the terminator.
void zqapi_asf_format_guid(const ts_zqapi_asf_guid &g, char (&text)[40]) {
  std::snprintf(text, sizeof text, "%08lX-%04lX-%04lX-%02X%02X%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(g.v1), static_cast<unsigned long>(g.v2), static_cast<unsigned long>(g.v3),
                g.v4[0], g.v4[1], g.v4[2], g.v4[3], g.v4[4], g.v4[5], g.v4[6], g.v4[7]);
}

t_zqapi_int zqapi_asf_search_guid_index(const ts_zqapi_asf_guid *guid) {
  if (!ZQAPI_CHECK(guid != nullptr, "s_guid != ((struct ts_zqapi_asf_guid *)0)")) return def_miss_row;
  for (t_zqapi_int r = 0; r < def_miss_row; ++r) {
    const ts_zqapi_asf_guid &g = g_zqapi_asf_guid_table[r].guid;
    if (g.v1 == guid->v1 && g.v2 == guid->v2 && g.v3 == guid->v3 && std::memcmp(g.v4, guid->v4, 8) == 0) return r;
  }
  return def_miss_row;
}

const char *zqapi_asf_search_guid_name(const ts_zqapi_asf_guid *guid) {
  return g_zqapi_asf_guid_table[zqapi_asf_search_guid_index(guid)].name;
}

// Returns 1 with the outputs filled on a match, 0 when nothing matched or block is null, and -1
// for an index outside the table; outputs stay untouched on 0.
t_zqapi_int zqapi_asf_find_guid_mem(const void *block, t_zqapi_size block_size, t_zqapi_int *index,
                                    t_zqapi_uint kind_mask, t_zqapi_size *offset, t_zqapi_uint64 *object_size) {
  const t_zqapi_int want = index != nullptr ? *index : def_zqapi_asf_guid_any;
  if (!ZQAPI_CHECK(valid_index(want), "s_scan_mode != __zqapi_error__")) return -1;
  if (block == nullptr) return 0;
  const auto *bytes = static_cast<const std::uint8_t *>(block);
  // Testing at < block_size first keeps the subtraction from wrapping when *offset lies past the
  // end; with block_size 30, positions 0 to 6 are tried.
  for (t_zqapi_size at = offset != nullptr ? *offset : 0;
       at < block_size && block_size - at >= def_zqapi_asf_guid_header_size; ++at) {
    t_zqapi_int row = 0;
    t_zqapi_uint64 size = 0;
    if (match_at(bytes + at, want, kind_mask, &row, &size) == matched) {
      if (index != nullptr) *index = row;
      if (offset != nullptr) *offset = at;
      if (object_size != nullptr) *object_size = size;
      return 1;
    }
  }
  return 0;
}

t_zqapi_int zqapi_asf_find_guid_fifo(ts_zqapi_buffer *buffer, t_zqapi_int *index, t_zqapi_uint kind_mask,
                                     t_zqapi_size *offset, t_zqapi_uint64 *object_size) {
  const t_zqapi_int want = index != nullptr ? *index : def_zqapi_asf_guid_any;
  if (!ZQAPI_CHECK(valid_index(want), "s_scan_mode != __zqapi_error__")) return -1;
  if (buffer == nullptr) return 0;
  const t_zqapi_size queued = zqapi_get_buffer_size(buffer);
  t_zqapi_size at = offset != nullptr ? *offset : 0;
  auto found = [&](t_zqapi_size where, t_zqapi_int row, t_zqapi_uint64 size) {
    if (index != nullptr) *index = row;
    if (offset != nullptr) *offset = where;
    if (object_size != nullptr) *object_size = size;
    return 1;
  };
  while (at < queued && queued - at >= def_zqapi_asf_guid_header_size) {
    const unsigned char *data = nullptr;
    t_zqapi_size length = 0;
    if (zqapi_get_buffer_span(buffer, at, &data, &length) != 1 || length == 0) return 0;
    t_zqapi_int row = 0;
    t_zqapi_uint64 size = 0;
    if (length >= def_zqapi_asf_guid_header_size) {
      // Inside one contiguous run: scan it in place.
      const t_zqapi_size last = length - def_zqapi_asf_guid_header_size;
      for (t_zqapi_size k = 0; k <= last; ++k) {
        if (match_at(data + k, want, kind_mask, &row, &size) == matched) return found(at + k, row, size);
      }
      at += last + 1;
      continue;
    }
    // A candidate that straddles two runs: copy its 24 bytes out.
    std::uint8_t window[def_zqapi_asf_guid_header_size];
    // The all-or-nothing peek comes up short only when the queue ends before the window, which
    // ends the search.
    if (zqapi_peek_buffer_ex(buffer, window, sizeof window, at, def_zqapi_buffer_all_or_nothing) !=
        static_cast<t_zqapi_ssize>(sizeof window))
      return 0;
    if (match_at(window, want, kind_mask, &row, &size) == matched) return found(at, row, size);
    ++at;
  }
  return 0;
}
