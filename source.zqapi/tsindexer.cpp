// Transport stream index file: reader and builder.
#include "source.zqapi/tsindexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/packet.h"
#include "source.zqapi/ps.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/ts.h"
#include "source/break.h"
#include "source/crc.h"

// The loaded part of the index table.  A deque keeps node addresses stable
// while the window grows and shrinks at either end.
struct ts_zqapi_tsindexer_window {
  // Indexes in the window are consecutive, so entry i sits at nodes[i - first_index], which
  // restore_position and jump_window rely on. The prev/next pointers inside each node are rebuilt
  // by relink after every push or pop.
  std::deque<ts_zqapi_tsindexer_node> nodes;
};

namespace {

// The magic is written at both ends of the meta block: right at the original size (the pre magic)
// and as the last four bytes of the file (the tail magic).
constexpr unsigned char def_magic[4] = {'I', 'Q', 'I', 'X'};
// 4096 entries of 8 bytes, so each read of a table moves 32768 bytes.
constexpr t_zqapi_uint def_chunk_entries = 32768 / 8;  // table reads go in 32 KiB chunks
// load_a_block grows the window once fewer entries than this remain ahead of the current one.
constexpr t_zqapi_uint def_ahead = 100;
// 0x100000 bytes is 1 MiB. size_node reports a node at or above it, and read_block refuses one
// above it.
constexpr t_zqapi_uint def_block_max = 0x100000;
// 2U << 20 is 2 MiB: the limit on PAT copy, PMT copy and block together in read_block.
constexpr t_zqapi_uint64 def_packet_max = 2U << 20;
constexpr t_zqapi_uint def_table_copy_max = 0x100000;  // PAT or PMT copy
// pace never sleeps longer than this per block, so one large time gap cannot stall play.
constexpr t_zqapi_uint64 def_pace_cap_ms = 1000;

// The default clock hooks set by zqapi_open_tsindexer. They ignore the context pointer, which a
// replacement clock may use.
t_zqapi_int64 default_now(void *) { return corvex_monotonic_ms(); }
void default_sleep(void *, t_zqapi_int64 ms) { corvex_sleep_ms(ms); }

// Little-endian: the first byte is the lowest, so bytes 01 02 00 00 give 0x0201.
t_zqapi_uint get_le32(const unsigned char *p) {
  return static_cast<t_zqapi_uint>(p[0]) | static_cast<t_zqapi_uint>(p[1]) << 8 |
         static_cast<t_zqapi_uint>(p[2]) << 16 | static_cast<t_zqapi_uint>(p[3]) << 24;
}
t_zqapi_uint64 get_le64(const unsigned char *p) {
  return static_cast<t_zqapi_uint64>(get_le32(p)) | static_cast<t_zqapi_uint64>(get_le32(p + 4)) << 32;
}
void put_le32(std::vector<unsigned char> &out, t_zqapi_uint v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void put_le64(std::vector<unsigned char> &out, t_zqapi_uint64 v) {
  put_le32(out, static_cast<t_zqapi_uint>(v));
  put_le32(out, static_cast<t_zqapi_uint>(v >> 32));
}

// Reads size bytes at offset; returns the bytes read (short at end of file) or -1.
t_zqapi_ssize read_at(int fd, t_zqapi_uint64 offset, void *data, t_zqapi_size size) {
  // pread leaves the file offset untouched, so reads at any position never disturb one another. An
  // interrupted call is retried. A return of 0 ends the loop early, so a read past the end returns
  // fewer bytes instead of failing: 8 bytes asked at file_size - 4 give 4.
  t_zqapi_size done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, static_cast<unsigned char *>(data) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<t_zqapi_size>(got);
  }
  return static_cast<t_zqapi_ssize>(done);
}

// One step of the meta validation: "<what> [fail]" or "<what> [missing]".
bool read_checked(int fd, t_zqapi_uint64 offset, void *data, t_zqapi_size size, const char *what) {
  // Maps a failed read to "<what> [fail]" and a short read to "<what> [missing]". Either way the
  // caller gives up.
  const t_zqapi_ssize got = read_at(fd, offset, data, size);
  if (got < 0) {
    ZQAPI_FAILF("%s [fail]", what);
    return false;
  }
  if (static_cast<t_zqapi_size>(got) != size) {
    ZQAPI_FAILF("%s [missing]", what);
    return false;
  }
  return true;
}

// The window object is owned by the indexer: created in zqapi_open_tsindexer, deleted in
// zqapi_close_tsindexer.
std::deque<ts_zqapi_tsindexer_node> &nodes_of(ts_zqapi_tsindexer *t) { return t->window->nodes; }

// Re-links the deque and refreshes the head, tail and window fields.
void relink(ts_zqapi_tsindexer *t) {
  // Every change to the deque leaves the prev/next pointers stale, so each change must end here.
  // The byte offsets follow from the indexes: with the index table at 1000 and entries 5..9
  // loaded, offset_left_index is 1040 and offset_right_index is 1080. The time offsets stay 0 when
  // the file has no usable time table.
  auto &nodes = nodes_of(t);
  ts_zqapi_tsindexer_node *prev = nullptr;
  for (auto &node : nodes) {
    node.prev = prev;
    node.next = nullptr;
    if (prev != nullptr) prev->next = &node;
    prev = &node;
  }
  t->head = nodes.empty() ? nullptr : &nodes.front();
  t->tail = nodes.empty() ? nullptr : &nodes.back();
  t->loaded_indices = static_cast<t_zqapi_uint>(nodes.size());
  // alloc_count simply mirrors loaded_indices.
  t->alloc_count = t->loaded_indices;
  t->first_index = nodes.empty() ? 0 : nodes.front().index;
  t->last_index = nodes.empty() ? 0 : nodes.back().index;
  t->offset_left_index = t->index_table_offset + 8ULL * t->first_index;
  t->offset_right_index = t->index_table_offset + 8ULL * (nodes.empty() ? 0 : t->last_index + 1ULL);
  t->offset_left_time = t->time_table_offset != 0 ? t->time_table_offset + 8ULL * t->first_index : 0;
  t->offset_right_time =
      t->time_table_offset != 0 ? t->time_table_offset + 8ULL * (nodes.empty() ? 0 : t->last_index + 1ULL) : 0;
  // current_index is only refreshed while a current node exists. After clear_window it keeps the
  // last index, which set_time saves and restore_position uses.
  if (t->current != nullptr) t->current_index = t->current->index;
}

// Reads count entries (and their times) starting at entry first.
bool read_entries(ts_zqapi_tsindexer *t, t_zqapi_uint first, t_zqapi_uint count, std::vector<t_zqapi_uint64> &index,
                  std::vector<t_zqapi_uint64> &time) {
  // Both output vectors are sized to count up front. Times stay 0 when the file has no time table.
  index.assign(count, 0);
  time.assign(count, 0);
  std::vector<unsigned char> chunk;
  for (t_zqapi_uint done = 0; done < count;) {
    const t_zqapi_uint n = std::min(def_chunk_entries, count - done);
    chunk.resize(8U * n);
    // Pass 0 reads the index table and pass 1 reads the time table at the same entry numbers. That
    // pairing is why load_meta only accepts a time table of equal length.
    for (int table = 0; table < 2; ++table) {
      const t_zqapi_uint64 base = table == 0 ? t->index_table_offset : t->time_table_offset;
      if (table == 1 && base == 0) break;
      const t_zqapi_ssize got = read_at(t->handle, base + 8ULL * (first + done), chunk.data(), chunk.size());
      // One short read fails the whole call. The caller then cuts the table at the first entry of
      // the chunk.
      if (got != static_cast<t_zqapi_ssize>(chunk.size())) {
        ZQAPI_FAILF("tsindexer: [ERROR] lack of key frame data (data/need=%lu/%lu)\n",
                    static_cast<unsigned long>(got < 0 ? 0 : got), static_cast<unsigned long>(chunk.size()));
        return false;
      }
      auto &out = table == 0 ? index : time;
      for (t_zqapi_uint k = 0; k < n; ++k) out[done + k] = get_le64(chunk.data() + 8U * k);
    }
    done += n;
  }
  return true;
}

// Entries a window of limit_load_size bytes holds.  The nominal node is 28
// bytes; a bigger one (64-bit pointers, the position kept in each node)
// counts at its real size, so the window stays within its bytes.
t_zqapi_uint load_index_limit(t_zqapi_uint limit_load_size) {
  // An example: a limit of 1,048,576 bytes with 40-byte nodes gives 26214 entries. A limit of
  // 10,000 bytes with 28-byte nodes gives 357, which is raised to the floor of 1024.
  const t_zqapi_uint node = std::max<t_zqapi_uint>(28, sizeof(ts_zqapi_tsindexer_node));
  return std::max<t_zqapi_uint>(1024, limit_load_size / node);
}

// Only the masked offset counts. The flag bits in the top of an entry take no part in ordering.
bool offset_below(t_zqapi_uint64 a, t_zqapi_uint64 b) {
  return (a & def_zqapi_tsindexer_mask_offset) < (b & def_zqapi_tsindexer_mask_offset);
}

// The size of a node from the offset that follows it.
void size_node(ts_zqapi_tsindexer *t, ts_zqapi_tsindexer_node &node, t_zqapi_uint64 next_offset) {
  // The size is the gap to the next entry's masked offset, clamped to 32 bits: a node at 1000
  // followed by one at 189,000 gets 188,000. A size of 1 MiB or more is only reported here.
  // read_block decides whether such a node can be read.
  const t_zqapi_uint64 diff =
      (next_offset & def_zqapi_tsindexer_mask_offset) - (node.offset & def_zqapi_tsindexer_mask_offset);
  node.size = diff > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<t_zqapi_uint>(diff);
  if (node.size >= def_block_max) ZQAPI_FAIL("s_new->size < ((__t_zqapi_size__)(1 << 20))");
  if (t->verbosity > 999999)
    zqapi_printf("tsindexer: [MESSAGE] index (offset=%llu, size=%lu)\n",
                 static_cast<unsigned long long>(node.offset & def_zqapi_tsindexer_mask_offset),
                 static_cast<unsigned long>(node.size));
}

// Sizes the last node: from the entry after it in the file, or from the
// original size at the end of the table.
bool size_tail(ts_zqapi_tsindexer *t) {
  // An empty window has nothing to size and counts as success.
  auto &nodes = nodes_of(t);
  if (nodes.empty()) return true;
  ts_zqapi_tsindexer_node &last = nodes.back();
  // The last entry of the table runs up to the original size, which is where the meta block
  // begins.
  if (last.index + 1 >= t->total_indices) {
    size_node(t, last, t->original_size);
    return true;
  }
  unsigned char raw[8];
  // Otherwise the entry just past the window is read straight from the file. The call fails when
  // that entry is unreadable or not above the last node.
  if (read_at(t->handle, t->index_table_offset + 8ULL * (last.index + 1), raw, 8) != 8) return false;
  const t_zqapi_uint64 next = get_le64(raw);
  if (!offset_below(last.offset, next)) return false;
  size_node(t, last, next);
  return true;
}

// Cuts the table short at entry `at` after a broken entry was found there.
void truncate_table(ts_zqapi_tsindexer *t, t_zqapi_uint at) {
  // The table only ever gets shorter here. An index at or beyond the current total changes
  // nothing.
  if (at < t->total_indices) t->total_indices = at;
}

// Appends count entries from entry first (which must follow the tail).
// Returns false when the entries are unreadable or out of order; the table
// is then cut at the first bad entry.
bool append_back(ts_zqapi_tsindexer *t, t_zqapi_uint first, t_zqapi_uint count) {
  // Precondition: when the window is not empty, first must be the tail's index + 1. Each accepted
  // entry must lie strictly above the previous one and below the original size. The first entry
  // that breaks either rule becomes the new end of the table, and nothing from it on is loaded.
  std::vector<t_zqapi_uint64> index, time;
  auto &nodes = nodes_of(t);
  bool ok = true;
  // Chunk by chunk, so only the nodes themselves grow with the window.
  for (t_zqapi_uint k = 0; k < count && ok; ++k) {
    // Reads happen only at chunk boundaries. For count 10000 they happen at k = 0, 4096 and 8192,
    // reading 4096, 4096 and 1808 entries.
    const t_zqapi_uint in_chunk = k % def_chunk_entries;
    if (in_chunk == 0 && !read_entries(t, first + k, std::min(def_chunk_entries, count - k), index, time)) {
      truncate_table(t, first + k);
      ok = false;
      break;
    }
    const t_zqapi_uint64 offset = index[in_chunk];
    if (!nodes.empty() && !offset_below(nodes.back().offset, offset)) {
      ZQAPI_FAIL("(s_new->next->offset & def_zqapi_tsindexer_mask_offset) > (s_new->offset & "
                 "def_zqapi_tsindexer_mask_offset)");
      ok = false;
    } else if ((offset & def_zqapi_tsindexer_mask_offset) >= t->original_size) {
      ZQAPI_FAIL("(s_new->offset & def_zqapi_tsindexer_mask_offset) < s_tsindexer->original_size");
      ok = false;
    }
    if (!ok) {
      truncate_table(t, first + k);
      break;
    }
    // The old tail gets its size only now, from the offset of the entry that follows it.
    if (!nodes.empty()) size_node(t, nodes.back(), offset);
    // The new node stays at size 0 until the next entry or size_tail gives it one.
    nodes.push_back(ts_zqapi_tsindexer_node{nullptr, nullptr, offset, 0, time[in_chunk], first + k});
  }
  // When the entry after the window is bad, the table is cut right after the last node. The second
  // call then sizes that node up to the original size, which cannot fail.
  if (!size_tail(t)) {
    truncate_table(t, nodes.empty() ? 0 : nodes.back().index + 1);
    size_tail(t);
  }
  relink(t);
  return ok;
}

// Puts count entries ending just before the head in front of it.
bool prepend_front(ts_zqapi_tsindexer *t, t_zqapi_uint count) {
  // This is a no-op returning true when there is nothing in front to take. Callers pass at most
  // first_index, so the head index is never below count for them.
  auto &nodes = nodes_of(t);
  if (count == 0 || nodes.empty() || nodes.front().index < count) return true;
  const t_zqapi_uint first = nodes.front().index - count;
  std::vector<t_zqapi_uint64> index, time;
  if (!read_entries(t, first, count, index, time)) return false;
  // Check order before touching the window, so a bad run changes nothing.
  for (t_zqapi_uint k = 0; k < count; ++k) {
    // The last new entry is checked against the current head, so the joined run stays strictly
    // ascending.
    const t_zqapi_uint64 next = k + 1 < count ? index[k + 1] : nodes.front().offset;
    if (!offset_below(index[k], next)) {
      ZQAPI_FAIL("(s_new->next->offset & def_zqapi_tsindexer_mask_offset) > (s_new->offset & "
                 "def_zqapi_tsindexer_mask_offset)");
      return false;
    }
  }
  // Pushing from the last new entry to the first leaves the deque ascending. Each new node is
  // sized by the entry that will follow it.
  for (t_zqapi_uint k = count; k-- > 0;) {
    ts_zqapi_tsindexer_node node{nullptr, nullptr, index[k], 0, time[k], first + k};
    size_node(t, node, k + 1 < count ? index[k + 1] : nodes.front().offset);
    nodes.push_front(node);
  }
  relink(t);
  return true;
}

// current is cleared together with the nodes because it pointed into them.
void clear_window(ts_zqapi_tsindexer *t) {
  nodes_of(t).clear();
  t->current = nullptr;
  relink(t);
}

// Loads a fresh window starting at entry first.
bool load_window_at(ts_zqapi_tsindexer *t, t_zqapi_uint first) {
  // The result of append_back is not needed here. A table cut short still gives a usable window,
  // so success is simply a non-empty window.
  clear_window(t);
  if (first >= t->total_indices) return false;
  const t_zqapi_uint count = std::min(t->limit_load_index, t->total_indices - first);
  append_back(t, first, count);
  return !nodes_of(t).empty();
}

// A window that holds the first entry / the last entry of the table.
bool load_window_start(ts_zqapi_tsindexer *t) {
  // The window is kept as it is when it already starts at entry 0. Otherwise the first
  // limit_load_index entries are loaded.
  if (t->head != nullptr && t->head->index == 0) return true;
  return load_window_at(t, 0);
}
// The window is kept as it is when it already ends at the last entry. Otherwise it is reloaded to
// end there: with 50,000 entries and a limit of 26,214 it starts at 23,786.
bool load_window_end(ts_zqapi_tsindexer *t) {
  if (t->total_indices == 0) return false;
  if (t->tail != nullptr && t->tail->index + 1 == t->total_indices) return true;
  const t_zqapi_uint count = std::min(t->limit_load_index, t->total_indices);
  return load_window_at(t, t->total_indices - count);
}

// Shifts the window when fewer than 100 entries remain ahead of the current
// one in the direction of play.  Never frees the current entry.
void load_a_block(ts_zqapi_tsindexer *t, bool forward) {
  // Moving forward with a limit of 1024, entries 0..1023 loaded, current at 950 and 5000 entries
  // in all: half is 512 and n is 512. drop is 1024 + 512 - 1024 = 512, capped at 950 - 0. Entries
  // 0..511 go and 1024..1535 come in. Drops never reach the current node, so its pointer stays
  // valid.
  auto &nodes = nodes_of(t);
  if (t->current == nullptr || nodes.empty()) return;
  const t_zqapi_uint half = std::max<t_zqapi_uint>(1, t->limit_load_index / 2);
  const t_zqapi_uint at = t->current->index;
  if (forward) {
    if (t->last_index - at >= def_ahead || t->last_index + 1 >= t->total_indices) return;
    const t_zqapi_uint n = std::min(half, t->total_indices - (t->last_index + 1));
    t_zqapi_uint64 drop = t->loaded_indices + static_cast<t_zqapi_uint64>(n) > t->limit_load_index
                              ? t->loaded_indices + static_cast<t_zqapi_uint64>(n) - t->limit_load_index
                              : 0;
    drop = std::min<t_zqapi_uint64>(drop, at - t->first_index);
    for (t_zqapi_uint64 k = 0; k < drop; ++k) nodes.pop_front();
    // relink must come before append_back, which reads the tail and last_index that the pops just
    // changed.
    relink(t);
    append_back(t, t->last_index + 1, n);
  } else {
    // Moving backward mirrors this. It acts when fewer than 100 entries lie between the window
    // start and the current one, drops from the back (never past current) and prepends up to half
    // a window.
    if (at - t->first_index >= def_ahead || t->first_index == 0) return;
    const t_zqapi_uint n = std::min(half, t->first_index);
    t_zqapi_uint64 drop = t->loaded_indices + static_cast<t_zqapi_uint64>(n) > t->limit_load_index
                              ? t->loaded_indices + static_cast<t_zqapi_uint64>(n) - t->limit_load_index
                              : 0;
    drop = std::min<t_zqapi_uint64>(drop, t->last_index - at);
    for (t_zqapi_uint64 k = 0; k < drop; ++k) nodes.pop_back();
    relink(t);
    prepend_front(t, n);
  }
}

// Trick play and seeking stop only on entries with a key flag and a known time. A time of 0 means
// the entry had no usable PTS.
bool eligible(const ts_zqapi_tsindexer_node *node) {
  return node->time != 0 && zqapi_tsindexer_is_key(node->offset);
}

void set_current(ts_zqapi_tsindexer *t, ts_zqapi_tsindexer_node *node) {
  t->current = node;
  if (node != nullptr) t->current_index = node->index;
}

// Moves one entry in the direction, reloading the window first; false at the
// end of the table.
bool step(ts_zqapi_tsindexer *t, bool forward) {
  // load_a_block may pop nodes at the far end but never current, so current->next and ->prev are
  // still valid afterwards. current must not be null.
  load_a_block(t, forward);
  ts_zqapi_tsindexer_node *next = forward ? t->current->next : t->current->prev;
  if (next == nullptr) return false;
  set_current(t, next);
  return true;
}

// Returns the indexer to the empty, fileless state. Scale, verbosity, load limits and the clock
// hooks survive, and prepend is set so the first block after the next load carries the PAT/PMT
// copies.
void release(ts_zqapi_tsindexer *t) {
  clear_window(t);
  std::free(t->filename);
  t->filename = nullptr;
  if (t->handle >= 0) close(t->handle);
  t->handle = -1;
  std::free(t->pat);
  std::free(t->pmt);
  t->pat = t->pmt = nullptr;
  t->pat_length = t->pmt_length = 0;
  t->file_size = t->original_size = 0;
  t->crc32 = t->version = 0;
  t->first_pts = t->last_pts = t->duration = 0;
  t->codec_format = t->video_codec_id = t->audio_codec_id = 0;
  t->time_unit = 0;
  t->total_indices = 0;
  t->current_index = 0;
  t->index_table_offset = t->time_table_offset = 0;
  t->deliver_current = 0;
  t->prepend = 1;
  t->last_time = 0;
  t->last_wall = 0;
  t->last_wait = 0;
}

// Only 1, 2, 4 or 8 bytes are accepted, and anything else or a short read gives 0. The bytes land
// in a zeroed 8-byte buffer, so a 2-byte item 34 12 yields 0x1234.
t_zqapi_uint64 item_value(ts_zqapi_tsindexer *t, t_zqapi_uint64 offset, t_zqapi_uint size) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return 0;
  unsigned char raw[8] = {};
  if (read_at(t->handle, offset, raw, size) != static_cast<t_zqapi_ssize>(size)) return 0;
  return get_le64(raw);
}

// Keeps a copy of a PAT or PMT item.
bool load_table_copy(ts_zqapi_tsindexer *t, t_zqapi_uint64 offset, t_zqapi_uint size, bool pat) {
  const char *name = pat ? "PAT" : "PMT";
  if (t->verbosity > 99999)
    zqapi_printf("tsindexer: [MESSAGE] loading %s packet (size=%lu)\n", name, static_cast<unsigned long>(size));
  if (size == 0) return true;
  if (size > def_table_copy_max) {
    ZQAPI_FAILF("too big %s item (size=%lu)", name, static_cast<unsigned long>(size));
    return false;
  }
  auto *copy = static_cast<unsigned char *>(std::malloc(size));
  if (!ZQAPI_CHECK(copy != nullptr, pat ? "s_tsindexer->pat != __zqapi_null__" : "s_tsindexer->pmt != __zqapi_null__"))
    return false;
  const t_zqapi_ssize got = read_at(t->handle, offset, copy, size);
  if (got != static_cast<t_zqapi_ssize>(size)) {
    ZQAPI_FAILF("tsindexer: [ERROR] lack of %s data (data/need=%lu/%lu)\n", name,
                static_cast<unsigned long>(got < 0 ? 0 : got), static_cast<unsigned long>(size));
    std::free(copy);
    return false;
  }
  std::free(pat ? t->pat : t->pmt);
  (pat ? t->pat : t->pmt) = copy;
  (pat ? t->pat_length : t->pmt_length) = size;
  return true;
}

// A 64-bit value as two halves, the way the reports print PTS values.
#define PRINT_PTS(format, value)                                                \
  zqapi_printf(format, static_cast<unsigned long>((value) >> 32), \
               static_cast<unsigned long>((value) & 0xFFFFFFFFU))

// The file is read as: recording of original_size bytes, magic, meta items, then the trailer. The
// trailer's last 20 bytes are crc32 (4), original size (8), version (4) and magic (4). Items are
// walked up to file_size - def_zqapi_tsindexer_trailer_size.
t_zqapi_int load_meta(ts_zqapi_tsindexer *t) {
  const int fd = t->handle;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end == static_cast<off_t>(-1)) {
    ZQAPI_FAIL("unknown filesize");
    return -1;
  }
  t->file_size = static_cast<t_zqapi_uint64>(end);
  // 24 bytes is the least that holds a pre magic and the 20-byte trailer.
  if (t->file_size <= 23) {
    ZQAPI_FAIL("too short filesize - empty index");
    return -1;
  }
  unsigned char tail[4];
  if (!read_checked(fd, t->file_size - 4, tail, 4, "can not read tail magic code")) return -1;
  // No report here: the call just returns -1.
  if (std::memcmp(tail, def_magic, 4) != 0) return -1;  // a file without index
  unsigned char trailer[16];
  if (!read_checked(fd, t->file_size - 20, trailer, 4, "can not read crc32")) return -1;
  if (!read_checked(fd, t->file_size - 16, trailer + 4, 8, "can not read original size")) return -1;
  if (!read_checked(fd, t->file_size - 8, trailer + 12, 4, "can not read version code")) return -1;
  t->crc32 = get_le32(trailer);
  t->original_size = get_le64(trailer + 4);
  t->version = get_le32(trailer + 12);
  // With a 10,000-byte file the original size may be at most 9,976. The pre magic then fits at
  // 9,976..9,979 and the trailer starts at 9,980.
  if (t->original_size > t->file_size - 24) {
    ZQAPI_FAIL("invalid original size");
    return -1;
  }
  if (t->verbosity > 0)
    zqapi_printf("tsindexer: [MESSAGE] indexer version \"\33[1;32m%lu(%08lXH)\33[0m\"\n",
                 static_cast<unsigned long>(t->version), static_cast<unsigned long>(t->version));
  unsigned char pre[4];
  if (!read_checked(fd, t->original_size, pre, 4, "can not read pre magic code")) return -1;
  if (std::memcmp(pre, def_magic, 4) != 0) {
    ZQAPI_FAIL("invalid pre magic code");
    return -1;
  }
  const t_zqapi_uint64 region_start = t->original_size + 4;
  const t_zqapi_uint64 region_end = t->file_size - def_zqapi_tsindexer_trailer_size;
  if (t->verbosity > 0)
    zqapi_printf("tsindexer: [MESSAGE] meta item size : %llu bytes (offset=%llu)\n",
                 static_cast<unsigned long long>(region_end - region_start),
                 static_cast<unsigned long long>(region_start));

  t_zqapi_uint64 index_count = 0, time_count = 0, time_offset = 0;
  bool have_index = false, have_time = false;
  // Each item header is a 16-bit id and a 16-bit size, both little-endian. A size of 0xFFFF means
  // a 32-bit size follows, and the data then starts 8 bytes in. Bytes 01 00 10 00 give id 1 with
  // 16 bytes of data at pos + 4.
  for (t_zqapi_uint64 pos = region_start; pos < region_end;) {
    unsigned char header[8];
    if (region_end - pos < 4 || read_at(fd, pos, header, 4) != 4) {
      ZQAPI_FAIL("broken meta item header");
      return -1;
    }
    const t_zqapi_uint id = static_cast<t_zqapi_uint>(header[0]) | static_cast<t_zqapi_uint>(header[1]) << 8;
    t_zqapi_uint size = static_cast<t_zqapi_uint>(header[2]) | static_cast<t_zqapi_uint>(header[3]) << 8;
    t_zqapi_uint64 data = pos + 4;
    if (size == 0xFFFF) {
      if (region_end - pos < 8 || read_at(fd, pos + 4, header + 4, 4) != 4) {
        ZQAPI_FAIL("broken meta item header");
        return -1;
      }
      size = get_le32(header + 4);
      data = pos + 8;
    }
    // Every length from the file is bounded by the item region.
    if (size > region_end - data) {
      ZQAPI_FAILF("meta item passes the meta block (id=%04lXH, size=%lu)", static_cast<unsigned long>(id),
                  static_cast<unsigned long>(size));
      return -1;
    }
    // pos moves past the item before the id is looked at, so an unknown id is reported and skipped
    // rather than ending the walk.
    pos = data + size;
    if (t->verbosity > 199999) {
      zqapi_printf("tsindexer: [DEBUG].%s():%d, word_item_id[%#x]\n", __func__, __LINE__, id);
      zqapi_printf("tsindexer: [DEBUG].%s():%d, uint_item_size[%#x(%u)]\n", __func__, __LINE__, size, size);
    }
    switch (id) {
      // Only the offset and entry count are kept. Entries are read lazily, by window. A size that
      // is not a multiple of 8 drops the trailing bytes.
      case def_zqapi_tsindexer_item_index:
        have_index = true;
        t->index_table_offset = data;
        index_count = size / 8;
        break;
      case def_zqapi_tsindexer_item_pat:
      case def_zqapi_tsindexer_item_pmt:
        if (!load_table_copy(t, data, size, id == def_zqapi_tsindexer_item_pat)) return -1;
        break;
      case def_zqapi_tsindexer_item_first_pts:
        t->first_pts = item_value(t, data, size);
        if (t->verbosity > 99999) PRINT_PTS("tsindexer: [MESSAGE] loading first video pts (pts=%lX%08lXH)\n", t->first_pts);
        break;
      case def_zqapi_tsindexer_item_last_pts:
        t->last_pts = item_value(t, data, size);
        if (t->verbosity > 99999) PRINT_PTS("tsindexer: [MESSAGE] loading last video pts (pts=%lX%08lXH)\n", t->last_pts);
        break;
      case def_zqapi_tsindexer_item_duration:
        t->duration = item_value(t, data, size);
        if (t->verbosity > 99999)
          zqapi_printf("tsindexer: [MESSAGE] loading duration pts (pts=%lX%08lXH[%lu.%03lu sec])\n",
                       static_cast<unsigned long>(t->duration >> 32),
                       static_cast<unsigned long>(t->duration & 0xFFFFFFFFU),
                       static_cast<unsigned long>(t->duration / 90000),
                       static_cast<unsigned long>(t->duration / 90 % 1000));
        break;
      case def_zqapi_tsindexer_item_codec_format:
        t->codec_format = static_cast<t_zqapi_uint>(item_value(t, data, size));
        if (t->verbosity > 99999)
          zqapi_printf("tsindexer: [MESSAGE] loading codec format (codec_format=%08lXH)\n",
                       static_cast<unsigned long>(t->codec_format));
        break;
      case def_zqapi_tsindexer_item_video_codec:
        t->video_codec_id = static_cast<t_zqapi_uint>(item_value(t, data, size));
        if (t->verbosity > 99999)
          zqapi_printf("tsindexer: [MESSAGE] loading video codec id (codec_id=%08lXH)\n",
                       static_cast<unsigned long>(t->video_codec_id));
        break;
      case def_zqapi_tsindexer_item_audio_codec:
        t->audio_codec_id = static_cast<t_zqapi_uint>(item_value(t, data, size));
        if (t->verbosity > 99999)
          zqapi_printf("tsindexer: [MESSAGE] loading audio codec id (codec_id=%08lXH)\n",
                       static_cast<unsigned long>(t->audio_codec_id));
        break;
      // A time item counts only for version 2 and later. Older files play without times, so trick
      // play finds no eligible entry.
      case def_zqapi_tsindexer_item_time:
        if (t->version > 1) {
          have_time = true;
          time_offset = data;
          time_count = size / 8;
        }
        break;
      default:
        ZQAPI_FAILF("unknown item id (id=%04lXH, size=%lu)\n", static_cast<unsigned long>(id),
                    static_cast<unsigned long>(size));
        break;
    }
  }
  // The count is capped to fit the 32-bit total_indices.
  if (index_count > 0xFFFFFFF0ULL) index_count = 0xFFFFFFF0ULL;
  t->total_indices = have_index ? static_cast<t_zqapi_uint>(index_count) : 0;
  // The two tables pair entry by entry; a time table of another length
  // would shift every time, so it is not used at all.
  if (have_time && time_count == index_count) {
    t->time_table_offset = time_offset;
  } else if (have_time) {
    ZQAPI_FAILF("time table does not pair with index table (index=%llu, time=%llu)",
                static_cast<unsigned long long>(index_count), static_cast<unsigned long long>(time_count));
  }
  // The first window is loaded from entry 0. Any broken entry within it, or an empty result, fails
  // the whole load.
  if (t->total_indices > 0) {
    const t_zqapi_uint count = std::min(t->limit_load_index, t->total_indices);
    if (count < t->total_indices && t->verbosity > 99999)
      ZQAPI_FAIL("uint_item_count < ((__t_zqapi_dword__)s_tsindexer->limit_load_index)");
    const bool ok = append_back(t, 0, count);
    if (!ok || nodes_of(t).empty()) return -1;
  }
  // Milliseconds per entry: a duration of 54,000,000 (600 s at 90 kHz) over 6000 entries gives
  // 54,000,000 / 6000 / 90 = 100 ms. The value is capped at 2000 ms.
  t_zqapi_uint64 unit = t->total_indices == 0 ? 0 : t->duration / t->total_indices / 90;
  if (unit > 2000) {
    if (t->verbosity > 0) ZQAPI_FAIL("long time unit");
    unit = 2000;
  }
  t->time_unit = static_cast<t_zqapi_uint>(unit);
  if (t->verbosity > 0)
    zqapi_printf("tsindexer: [MESSAGE] time unit %d.%03d sec\n", static_cast<int>(unit / 1000),
                 static_cast<int>(unit % 1000));
  if (t->verbosity > 199999)
    zqapi_printf("tsindexer: [MESSAGE]\n\t\t mode_load:%u\n\t\t scale:%d\n\t\t limit_load_size:%u [byte]\n\t\t total "
                 "indices:%u\n\t\t loaded indices:%u\n\t\t current_index:%u\n\t\t offset_left_index:%llu\n\t\t "
                 "offset_right_index:%llu\n",
                 t->mode_load, t->scale, t->limit_load_size, t->total_indices, t->loaded_indices, t->current_index,
                 static_cast<unsigned long long>(t->offset_left_index),
                 static_cast<unsigned long long>(t->offset_right_index));
  return 1;
}

// Releases any earlier file first, so the object can be reused. A null filename makes this a plain
// release returning 2, which is how zqapi_close_tsindexer uses it. It returns 1 only when a
// regular file with a valid meta block was loaded. On any failure everything is released again.
t_zqapi_int zqapi_tsindexer_load_file(ts_zqapi_tsindexer *t, const char *filename) {
  if (!ZQAPI_CHECK(t != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) return -1;
  release(t);
  if (filename == nullptr) return 2;
  if (t->limit_load_size == 0) t->limit_load_size = def_zqapi_tsindexer_limit_load_size;
  t->limit_load_index = load_index_limit(t->limit_load_size);
  int fd = open(filename, O_RDWR | O_CLOEXEC);
  // Falls back to read-only when the file cannot be opened read-write. Reading needs no more than
  // that.
  if (fd < 0) fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZQAPI_FAILF("can not open file \"%s\"", filename);
    return -1;
  }
  t->handle = fd;
  t->filename = strdup(filename);
  if (t->verbosity > 0) zqapi_printf("tsindexer: [MESSAGE] file open \"\33[1;32m%s\33[0m\"\n", filename);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    release(t);
    return -1;
  }
  if (load_meta(t) != 1) {
    release(t);
    return -1;
  }
  lseek(fd, 0, SEEK_SET);
  return 1;
}

// Waits until the entry's time, scaled, has passed since the last return.
void pace(ts_zqapi_tsindexer *t, const ts_zqapi_tsindexer_node *node) {
  // Sleeps for |time difference| / |raw_scale| ms, capped at 1000, minus the time already spent
  // since the last block. Entries 2000 ms apart at scale 4 give 500 ms, and if 120 ms have passed
  // it sleeps 380. The absolute difference serves rewind, where times fall. raw_scale 0 divides by
  // 1.
  const t_zqapi_uint64 scale = static_cast<t_zqapi_uint64>(t->raw_scale < 0 ? -static_cast<t_zqapi_int64>(t->raw_scale)
                                                                            : t->raw_scale);
  const t_zqapi_uint64 diff = node->time >= t->last_time ? node->time - t->last_time : t->last_time - node->time;
  t_zqapi_int64 wait = static_cast<t_zqapi_int64>(std::min(diff / std::max<t_zqapi_uint64>(1, scale), def_pace_cap_ms));
  const t_zqapi_int64 now = t->clock.now_ms(t->clock.context);
  wait -= now - t->last_wall;
  if (wait > 0) {
    wait = std::min<t_zqapi_int64>(wait, static_cast<t_zqapi_int64>(def_pace_cap_ms));
    t->clock.sleep_ms(t->clock.context, wait);
  }
  t->last_wait = wait > 0 ? wait : 0;
  t->last_time = node->time;
  t->last_wall = t->clock.now_ms(t->clock.context);
}

// Layout of the result: PAT copy, PMT copy (only while prepend is set), then the node's bytes from
// the recording. The block comes from malloc and the caller frees it. At least one byte is
// allocated, so an empty block is still a non-null pointer. prepend is cleared only after a
// successful read, so a failed read leaves the tables for the next block.
unsigned char *read_block(ts_zqapi_tsindexer *t, const ts_zqapi_tsindexer_node *node, t_zqapi_size *size) {
  if (node->size > def_block_max) {
    ZQAPI_FAIL("too big packet");
    zqapi_printf("---------> big packet = %lu(%08lXH) bytyes\n", static_cast<unsigned long>(node->size),
                 static_cast<unsigned long>(node->size));
    return nullptr;
  }
  const t_zqapi_uint64 tables = t->prepend != 0 ? static_cast<t_zqapi_uint64>(t->pat_length) + t->pmt_length : 0;
  const t_zqapi_uint64 total = tables + node->size;
  if (!ZQAPI_CHECK(total <= def_packet_max, "s_packet_size <= ((__t_zqapi_size__)(2 << 20))")) return nullptr;
  const t_zqapi_uint64 offset = node->offset & def_zqapi_tsindexer_mask_offset;
  if (!ZQAPI_CHECK(offset + node->size <= t->original_size,
                   "(s_offset + ((__t_zqapi_uint64__)s_size)) <= s_tsindexer->original_size"))
    return nullptr;
  auto *block = static_cast<unsigned char *>(std::malloc(total != 0 ? static_cast<t_zqapi_size>(total) : 1));
  if (!ZQAPI_CHECK(block != nullptr, "s_packet != __zqapi_null__")) return nullptr;
  t_zqapi_size at = 0;
  if (t->prepend != 0) {
    if (t->pat_length != 0) std::memcpy(block, t->pat, t->pat_length);
    at += t->pat_length;
    if (t->pmt_length != 0) std::memcpy(block + at, t->pmt, t->pmt_length);
    at += t->pmt_length;
  }
  if (node->size != 0 && read_at(t->handle, offset, block + at, node->size) != static_cast<t_zqapi_ssize>(node->size)) {
    std::free(block);
    return nullptr;
  }
  t->prepend = 0;
  *size = static_cast<t_zqapi_size>(total);
  if (t->verbosity > 99999)
    zqapi_printf("tsindexer: [MESSAGE] read block %lu bytes\n", static_cast<unsigned long>(total));
  return block;
}

// Checking both the link and the table size tells a true end apart from a window edge that
// load_a_block could still extend.
bool at_table_end(ts_zqapi_tsindexer *t, bool forward) {
  if (t->current == nullptr) return true;
  return forward ? t->current->next == nullptr && t->current->index + 1 >= t->total_indices
                 : t->current->prev == nullptr && t->current->index == 0;
}

// Outside trick play nothing waits: only the time and wall clock are recorded so a later switch to
// trick play paces from here. end is set together with a valid block when that block is the last
// one in the direction of play.
unsigned char *deliver(ts_zqapi_tsindexer *t, bool forward, bool trick, t_zqapi_size *size, t_zqapi_int *end) {
  ts_zqapi_tsindexer_node *node = t->current;
  if (trick) {
    pace(t, node);
  } else {
    t->last_time = node->time != 0 ? node->time : t->last_time;
    t->last_wall = t->clock.now_ms(t->clock.context);
  }
  unsigned char *block = read_block(t, node, size);
  load_a_block(t, forward);
  if (at_table_end(t, forward)) *end = 1;
  return block;
}

// True for the modes that deliver key frames only (fast forward and rewind).
bool trick_mode(const ts_zqapi_tsindexer *t) { return t->scale < 0 || t->raw_scale > 1; }

// Places the current entry at the start (forward) or end of the table, to be
// returned by the next get_packet.
bool position_fresh(ts_zqapi_tsindexer *t, bool forward) {
  // deliver_current makes the next get_packet return this entry itself instead of stepping past it
  // first.
  if (forward ? !load_window_start(t) : !load_window_end(t)) return false;
  set_current(t, forward ? t->head : t->tail);
  t->deliver_current = 1;
  return true;
}

// size and end are optional, and both are set to 0 before anything else. Null with end = 1 means
// the table is exhausted, while null with end = 0 means an error. A scale of 0 cannot come from
// set_scale, which maps 0 to 1.
unsigned char *zqapi_tsindexer_get_packet(ts_zqapi_tsindexer *t, t_zqapi_size *size, t_zqapi_int *end) {
  t_zqapi_size dummy_size = 0;
  t_zqapi_int dummy_end = 0;
  if (size == nullptr) size = &dummy_size;
  if (end == nullptr) end = &dummy_end;
  *size = 0;
  *end = 0;
  if (!ZQAPI_CHECK(t != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) return nullptr;
  if (t->scale == 0) {
    ZQAPI_FAIL("oops - hang up");
    return nullptr;
  }
  const bool forward = t->scale > 0;
  const bool trick = trick_mode(t);
  if (t->total_indices == 0) {
    *end = 1;
    return nullptr;
  }
  if (t->current == nullptr && !position_fresh(t, forward)) {
    *end = 1;
    return nullptr;
  }
  if (t->deliver_current != 0) {
    t->deliver_current = 0;
    // In trick play a pending entry that is not eligible is skipped by falling through to the step
    // loop.
    if (!trick || eligible(t->current)) return deliver(t, forward, trick, size, end);
  }
  // Each step moves one entry, so the walk ends at the end of the table.
  while (step(t, forward)) {
    if (!trick || eligible(t->current)) return deliver(t, forward, trick, size, end);
  }
  *end = 1;
  return nullptr;
}

// The time the next block will carry: of the entry, or of the nearest one in
// the direction of play that trick play would return.
t_zqapi_uint64 reference_time(const ts_zqapi_tsindexer_node *node, bool forward, bool trick) {
  // Searches from node onward in the direction of play, so pacing starts from the time of the
  // block that will actually be returned next. Returns 0 when none is found.
  for (; node != nullptr; node = forward ? node->next : node->prev) {
    if (trick ? eligible(node) : node->time != 0) return node->time;
  }
  return 0;
}

// Puts the position back after a seek that found nothing.
void restore_position(ts_zqapi_tsindexer *t, bool had_current, t_zqapi_uint index, t_zqapi_int deliver) {
  // The old position is restored by index. The window is reloaded around it when it moved away. If
  // even that fails, current is left null, and the next get_packet starts afresh from an end of
  // the table.
  if (!had_current) {
    t->current = nullptr;
    t->deliver_current = 0;
    return;
  }
  if (t->head == nullptr || index < t->first_index || index > t->last_index) load_window_at(t, index);
  if (t->head == nullptr || index < t->first_index || index > t->last_index) {
    t->current = nullptr;
    return;
  }
  // This direct access depends on window indexes being consecutive.
  set_current(t, &nodes_of(t)[index - t->first_index]);
  t->deliver_current = deliver;
}

// raw_scale keeps the caller's value for pacing and trick selection, while scale (0 mapped to 1)
// picks the direction. prepend is set so the next block starts with the PAT/PMT copies. last_time
// is set to the time of the next block to be returned, so the first paced wait counts from it.
t_zqapi_int zqapi_tsindexer_set_scale(ts_zqapi_tsindexer *t, t_zqapi_int scale) {
  if (!ZQAPI_CHECK(t != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) return 0;
  t->raw_scale = scale;
  t->scale = scale == 0 ? 1 : scale;
  t->prepend = 1;
  const bool forward = t->scale > 0;
  if (t->total_indices != 0) {
    if (t->current == nullptr) {
      position_fresh(t, forward);
    } else if (t->current->time == 0 && t->deliver_current == 0) {
      while (t->current->time == 0) {
        if (!step(t, true)) {
          ZQAPI_FAIL("s_tsindexer->current->next != ((struct ts_zqapi_tsindexer_node *)0)");
          break;
        }
      }
    }
  }
  t->last_time = reference_time(t->current, forward, trick_mode(t));
  t->last_wall = t->clock.now_ms(t->clock.context);
  if (t->verbosity > 0) zqapi_printf("tsindexer: [MESSAGE] set scale to %d\n", scale);
  return 1;
}

// Moves the current entry close to the target with a binary search of the
// loaded window, so the exact walk that follows is short: forward it lands on
// the last key frame before the target, backward on the first entry after
// it.  Key-frame times rise through a recording, so the walk then ends where
// a walk from the old position would have ended.
// Time-table entry k read straight from the file (0 when unreadable).
t_zqapi_uint64 file_time(ts_zqapi_tsindexer *t, t_zqapi_uint k) {
  // Reads one 8-byte time entry without touching the window. Zero also stands for an unreadable
  // entry.
  unsigned char raw[8];
  if (read_at(t->handle, t->time_table_offset + 8ULL * k, raw, 8) != 8) return 0;
  return get_le64(raw);
}

// A target beyond the loaded window: find its place in the file's time
// table by binary search and load a small window around it, which play
// then grows as usual.  Reading a whole window would cost more than the seek.
void jump_window(ts_zqapi_tsindexer *t, t_zqapi_uint64 msec) {
  // This works only with a time table and a loaded window, and only when the target lies past the
  // tail's time or before the head's time with entries beyond that side. Each probe is one 8-byte
  // read, so finding a place among N entries costs about log2 N reads.
  constexpr t_zqapi_uint def_span = 1024;
  if (t->time_table_offset == 0 || t->head == nullptr) return;
  t_zqapi_uint lo, hi;
  bool forward = false;
  if (t->tail->time != 0 && t->tail->time < msec && t->last_index + 1 < t->total_indices) {
    forward = true;
    lo = t->last_index + 1;
    hi = t->total_indices;
    while (lo < hi) {  // first entry with a time at or after the target
      const t_zqapi_uint mid = lo + (hi - lo) / 2;
      if (file_time(t, mid) < msec) lo = mid + 1;
      else hi = mid;
    }
  } else if (t->head->time > msec && t->first_index > 0) {
    lo = 0;
    hi = t->first_index;
    while (lo < hi) {  // first entry with a time after the target
      const t_zqapi_uint mid = lo + (hi - lo) / 2;
      if (file_time(t, mid) <= msec) lo = mid + 1;
      else hi = mid;
    }
  } else {
    return;
  }
  // The window is centred on the found entry where possible: lo = 10,000 gives start 9,488 and up
  // to 1024 entries, fewer near the end of the table.
  const t_zqapi_uint start = lo > def_span / 2 ? lo - def_span / 2 : 0;
  const t_zqapi_uint count = std::min(std::min(def_span, t->limit_load_index), t->total_indices - start);
  clear_window(t);
  append_back(t, start, count);
  if (t->head == nullptr) return;
  // Moving backward, current is placed on the found entry, or on the last loaded one if the found
  // entry lies past the window.
  if (forward) {
    // From the window's start: the search in the window then finds the key
    // frame before the target.
    set_current(t, t->head);
    return;
  }
  const t_zqapi_uint at = std::min(lo, t->last_index);
  set_current(t, at >= t->first_index ? &nodes_of(t)[at - t->first_index] : t->head);
}

// partition_point depends on times ascending within the searched range. Moving forward, p is the
// first node at or after the target. The loop then backs up, at most 4096 nodes, to an eligible
// node before the target. Moving backward, current moves to the first node after the target, if
// that lies before current.
void jump_near(ts_zqapi_tsindexer *t, t_zqapi_uint64 msec) {
  jump_window(t, msec);
  if (t->current == nullptr) return;
  auto &nodes = nodes_of(t);
  const t_zqapi_size at = t->current->index - t->first_index;
  constexpr t_zqapi_size def_back_limit = 4096;
  if (msec > t->current->time) {
    const auto first = nodes.begin() + static_cast<std::ptrdiff_t>(at);
    auto p = std::partition_point(first, nodes.end(),
                                  [msec](const ts_zqapi_tsindexer_node &n) { return n.time < msec; });
    // Back to a key frame before the target (bounded: a jump is only a shortcut).
    for (t_zqapi_size k = 0; p != first && k < def_back_limit; ++k) {
      --p;
      if (eligible(&*p) && p->time < msec) {
        set_current(t, &*p);
        return;
      }
    }
  } else if (msec < t->current->time) {
    const auto last = nodes.begin() + static_cast<std::ptrdiff_t>(at);
    auto p = std::partition_point(nodes.begin(), last,
                                  [msec](const ts_zqapi_tsindexer_node &n) { return n.time <= msec; });
    if (p != last && p->time > msec) set_current(t, &*p);
  }
}

// Targets of 1000 ms or less are refused. The position and pending flag are saved first, so a seek
// that finds nothing puts them back. The final walks stop at the first eligible entry at or after
// the target going forward, or at or before it going backward, or at the table's end.
t_zqapi_int zqapi_tsindexer_set_time(ts_zqapi_tsindexer *t, t_zqapi_uint64 msec) {
  if (!ZQAPI_CHECK(t != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) return 0;
  if (!ZQAPI_CHECK(msec > 1000, "s_msec > ((__t_zqapi_qword__)1000)")) return 0;
  if (t->scale == 0) {
    ZQAPI_FAIL("oops - hang up");
    return 0;
  }
  if (t->verbosity > 0) zqapi_printf("tsindexer: [MESSAGE] set time to %lld\n", static_cast<long long>(msec));
  if (t->total_indices == 0) return 0;
  const bool had_current = t->current != nullptr;
  const t_zqapi_uint index = t->current_index;
  const t_zqapi_int deliver = t->deliver_current;
  if (t->current == nullptr && !position_fresh(t, true)) return 0;
  // Comparisons against the target need a real time, so current is first moved forward to an entry
  // that has one.
  while (t->current->time == 0) {
    if (!step(t, true)) {
      ZQAPI_FAIL("s_tsindexer->current->next != ((struct ts_zqapi_tsindexer_node *)0)");
      restore_position(t, had_current, index, deliver);
      return 0;
    }
  }
  jump_near(t, msec);
  if (t->current == nullptr) {
    restore_position(t, had_current, index, deliver);
    return 0;
  }
  if (msec > t->current->time) {
    while (!(eligible(t->current) && t->current->time >= msec)) {
      if (!step(t, true)) {
        ZQAPI_FAIL("s_tsindexer->current->next != ((struct ts_zqapi_tsindexer_node *)0)");
        break;
      }
    }
  } else if (msec < t->current->time) {
    while (!(eligible(t->current) && t->current->time <= msec)) {
      if (!step(t, false)) {
        ZQAPI_FAIL("s_tsindexer->current->prev != ((struct ts_zqapi_tsindexer_node *)0)");
        break;
      }
    }
  }
  // The found entry is returned by the next get_packet, with the PAT/PMT copies in front. Pacing
  // restarts from its time.
  t->deliver_current = 1;
  t->prepend = 1;
  t->last_time = t->current->time;
  t->last_wall = t->clock.now_ms(t->clock.context);
  return 1;
}

// The callback slot is filled with a no-op so callers can always invoke it.
void zqapi_tsindexer_callback(ts_zqapi_tsindexer *) {}

}  // namespace

// calloc zeroes every field. The rest is set here: no file (handle -1), forward normal play,
// tables prepended, default load limits and the monotonic clock.
ts_zqapi_tsindexer *zqapi_open_tsindexer() {
  auto *t = static_cast<ts_zqapi_tsindexer *>(std::calloc(1, sizeof(ts_zqapi_tsindexer)));
  if (!ZQAPI_CHECK(t != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) return nullptr;
  t->window = new (std::nothrow) ts_zqapi_tsindexer_window;
  if (!ZQAPI_CHECK(t->window != nullptr, "s_tsindexer != ((struct ts_zqapi_tsindexer *)0)")) {
    std::free(t);
    return nullptr;
  }
  t->handle = -1;
  t->scale = 1;
  t->prepend = 1;
  t->mode_load = 1;
  t->limit_load_size = def_zqapi_tsindexer_limit_load_size;
  t->limit_load_index = load_index_limit(t->limit_load_size);
  t->load_file = zqapi_tsindexer_load_file;
  t->set_scale = zqapi_tsindexer_set_scale;
  t->get_packet = zqapi_tsindexer_get_packet;
  t->set_time = zqapi_tsindexer_set_time;
  t->callback = zqapi_tsindexer_callback;
  t->clock = ts_zqapi_tsindexer_clock{default_now, default_sleep, nullptr};
  return t;
}

// Returns 0 for null and non-null alike. The file and copies are released through load_file with a
// null name before the window and the object go.
t_zqapi_int zqapi_close_tsindexer(ts_zqapi_tsindexer *t) {
  if (t == nullptr) return 0;
  zqapi_tsindexer_load_file(t, nullptr);
  delete t->window;
  std::free(t);
  return 0;
}

// ---- builder -------------------------------------------------------------------

// The flags come from start codes in the whole unit, so the scan is the hot
// loop of indexing: start codes are found with memchr/memmem rather than
// byte by byte.  The result is that of walking the units with
// zqapi_search_nal_unit_ex (all units) and zqapi_search_mpeg_header
// (sequence header).
std::uint8_t zqapi_tsindexer_entry_flags(t_zqapi_uint codec_id, t_zqapi_int pcr_valid, const void *es,
                                         t_zqapi_size size) {
  // The result is an OR of flags over every start code in the unit, and 0 for other codec ids or
  // empty input.
  const auto *bytes = static_cast<const std::uint8_t *>(es);
  std::uint8_t flags = 0;
  if (bytes == nullptr || size == 0) return 0;
  // For codec 0x1000040A: a byte after 00 00 01 is masked with 0x9F. A masked value of 1 sets the
  // ref flag when bits 0x60 are set, and the nonref flag otherwise. 5 sets idr, 7 sps, 8 pps and 9
  // aud. For example, 00 00 01 67 gives 0x67 & 0x9F = 7, so the sps flag is set.
  if (codec_id == 0x1000040A) {
    t_zqapi_size pos = 0;  // where the zero count of the search starts
    // The search starts at pos + 2, so any hit k is at least 2 and both zero bytes checked before
    // it are in range.
    while (pos + 2 < size) {
      // The next 0x01 with two zeros before it (both at or after pos) and a
      // header byte after it.
      const void *hit = std::memchr(bytes + pos + 2, 1, size - pos - 2);
      if (hit == nullptr) break;
      const t_zqapi_size k = static_cast<t_zqapi_size>(static_cast<const std::uint8_t *>(hit) - bytes);
      // A 0x01 in the last byte has no header byte after it, so the scan ends.
      if (k + 1 >= size) break;
      if (bytes[k - 1] != 0 || bytes[k - 2] != 0) {
        pos = k - 1;  // the 0x01 ends any run of zeros
        continue;
      }
      const std::uint8_t header = bytes[k + 1];
      switch (header & 0x9F) {
        case 1:
          flags |= (header & 0x60) != 0 ? def_zqapi_tsindexer_flag_h264_ref : def_zqapi_tsindexer_flag_h264_nonref;
          break;
        case 5:
          flags |= def_zqapi_tsindexer_flag_h264_idr;
          break;
        case 7:
          flags |= def_zqapi_tsindexer_flag_sps;
          break;
        case 8:
          flags |= def_zqapi_tsindexer_flag_pps;
          break;
        case 9:
          flags |= def_zqapi_tsindexer_flag_aud;
          break;
        default:
          break;
      }
      // Resuming at k + 2 lets a start code begin right after this header byte.
      pos = k + 2;
    }
  } else if (codec_id == 0x10000200) {
    // memmem is slow on a needle that starts with zeros; the code byte 0xB3
    // is rare in coded pictures, so memchr stops seldom.
    for (t_zqapi_size pos = 3; pos < size;) {
      const void *hit = std::memchr(bytes + pos, 0xB3, size - pos);
      if (hit == nullptr) break;
      const t_zqapi_size k = static_cast<t_zqapi_size>(static_cast<const std::uint8_t *>(hit) - bytes);
      if (bytes[k - 1] == 1 && bytes[k - 2] == 0 && bytes[k - 3] == 0) {
        flags |= def_zqapi_tsindexer_flag_sequence;
        if (pcr_valid == 1) flags |= def_zqapi_tsindexer_flag_m2v_key;
        break;
      }
      pos = k + 1;
    }
  }
  return flags;
}

// Output layout: magic, the encoded items, then crc32 (4), original size (8), version (4) and
// magic (4). On success *meta is a malloc'd block the caller frees. On failure it returns 0 with
// *meta null and *meta_size 0. The items come in this order: index, PAT, PMT, the three PTS
// values, codec format, video and audio codec ids, time table.
t_zqapi_int zqapi_tsindexer_make_meta(const ts_zqapi_tsindexer_meta_input &in, unsigned char **meta,
                                      t_zqapi_size *meta_size) {
  *meta = nullptr;
  *meta_size = 0;
  ts_zqapi_packet *queue = zqapi_open_packet();
  if (!ZQAPI_CHECK(queue != nullptr, "s_packet != ((struct ts_zqapi_packet *)0)")) return 0;
  zqapi_set_packet_max_record(queue, 0xFFFFFFF0U);
  // The block is built in place: magic, the item layers, then the trailer.
  std::vector<unsigned char> out(def_magic, def_magic + 4);
  bool ok = true;
  // After the first failure every later add does nothing, and the result is checked once, after
  // the queue is closed.
  auto add = [&](t_zqapi_uint id, const void *data, t_zqapi_size size) {
    if (!ok) return;
    if (size != 0 && zqapi_push_packet(queue, data, size) < 0) ok = false;
    if (ok && zqapi_encode_packet(queue, id) != 2) ok = false;
    ts_zqapi_packet_item *item = ok ? zqapi_get_packet(queue) : nullptr;
    if (item == nullptr) {
      ok = false;
      return;
    }
    out.insert(out.end(), item->layer, item->layer + item->total_size);
    zqapi_free_packet(item);
  };
  auto le_table = [](const t_zqapi_uint64 *values, t_zqapi_size count) {
    std::vector<unsigned char> out;
    out.reserve(count * 8);
    for (t_zqapi_size k = 0; k < count; ++k) put_le64(out, values[k]);
    return out;
  };
  auto le_value = [](t_zqapi_uint64 value, int bytes) {
    std::vector<unsigned char> out;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
    return out;
  };
  {
    // The index and time tables are always written, even when count is 0.
    const auto table = le_table(in.index, in.count);
    add(def_zqapi_tsindexer_item_index, table.data(), table.size());
  }
  if (in.pat_length != 0) add(def_zqapi_tsindexer_item_pat, in.pat, in.pat_length);
  if (in.pmt_length != 0) add(def_zqapi_tsindexer_item_pmt, in.pmt, in.pmt_length);
  if (in.have_pts != 0) {
    auto v = le_value(in.first_pts, 8);
    add(def_zqapi_tsindexer_item_first_pts, v.data(), v.size());
    v = le_value(in.last_pts, 8);
    add(def_zqapi_tsindexer_item_last_pts, v.data(), v.size());
    // The duration is stored as last minus first PTS. load_meta divides it by 90000 for seconds.
    v = le_value(in.last_pts - in.first_pts, 8);
    add(def_zqapi_tsindexer_item_duration, v.data(), v.size());
  }
  for (const auto &[id, value] : {std::pair{def_zqapi_tsindexer_item_codec_format, in.codec_format},
                                  std::pair{def_zqapi_tsindexer_item_video_codec, in.video_codec_id},
                                  std::pair{def_zqapi_tsindexer_item_audio_codec, in.audio_codec_id}}) {
    const auto v = le_value(value, 4);
    add(id, v.data(), v.size());
  }
  {
    const auto table = le_table(in.time, in.count);
    add(def_zqapi_tsindexer_item_time, table.data(), table.size());
  }
  zqapi_close_packet(queue);
  if (!ok) return 0;
  // The CRC covers everything after the leading magic up to here: the items, but not the trailer.
  put_le32(out, static_cast<t_zqapi_uint>(corvex_crc(def_corvex_crc32_index, out.data() + 4, out.size() - 4)));
  put_le64(out, in.original_size);
  put_le32(out, def_zqapi_tsindexer_version);
  out.insert(out.end(), def_magic, def_magic + 4);
  auto *block = static_cast<unsigned char *>(std::malloc(out.size()));
  if (!ZQAPI_CHECK(block != nullptr, "s_meta != ((void *)0)")) return 0;
  std::memcpy(block, out.data(), out.size());
  *meta = block;
  *meta_size = out.size();
  return 1;
}

namespace {

// Each index entry is a masked byte offset with flags in bits 56 and up. The time at the same
// position is in ms, or 0 for none.
struct build_context {
  std::vector<t_zqapi_uint64> index;
  std::vector<t_zqapi_uint64> time;
  // The build caps the number of entries here, and full_reported makes the "index table full"
  // report appear only once.
  t_zqapi_uint max_entries = 0;
  t_zqapi_int full_reported = 0;
  t_zqapi_int have_pts = 0;
  t_zqapi_uint64 first_pts = 0;
  t_zqapi_uint64 last_pts = 0;
};

// Index collector: one entry per video PES.  The two tables always grow
// together, so entry k of the time table belongs to entry k of the index.
t_zqapi_int collect(ts_zqapi_ts *ts, ts_zqapi_ts_payload *payload) {
  // Only video payloads (codec_type 1) that contain a unit start are indexed, and the offset comes
  // from that starting packet. PTS bounds are tracked even after the table is full. The size + 2
  // test leaves room for the leading zero pair: with max_entries 4, at most 3 entries are
  // collected and finish_tables may add one.
  if (payload == nullptr) return 1;
  auto *context = static_cast<build_context *>(ts->context);
  if (context == nullptr || payload->codec_type != 1) return 1;
  const ts_zqapi_ts_packet *start = payload->packets;
  while (start != nullptr && start->payload_unit_start_indicator != 1) start = start->next;
  if (start == nullptr) return 1;
  if (payload->pts_valid == 1) {
    context->last_pts = payload->pts;
    if (context->have_pts == 0) context->first_pts = payload->pts;
    context->have_pts = 1;
  }
  if (context->index.size() + 2 > context->max_entries) {
    if (context->full_reported == 0) ZQAPI_FAIL("index table full");
    context->full_reported = 1;
    return 1;
  }
  // The ES offset is clamped to the payload size, so the flag scan never gets a negative length.
  const t_zqapi_size es = std::min<t_zqapi_size>(payload->es_offset, payload->size);
  const std::uint8_t flags = zqapi_tsindexer_entry_flags(payload->codec_id, payload->pcr_valid,
                                                         payload->data + es, payload->size - es);
  // A block begins at the packet's slot: for 192-byte packets that is the
  // 4-byte prefix before the sync byte, so blocks hold whole slots.
  t_zqapi_uint64 offset = start->stream_offset;
  if (start->slot != nullptr && start->data > start->slot &&
      offset >= static_cast<t_zqapi_uint64>(start->data - start->slot))
    offset -= static_cast<t_zqapi_uint64>(start->data - start->slot);
  const t_zqapi_uint64 entry = (offset & def_zqapi_tsindexer_mask_offset) | static_cast<t_zqapi_uint64>(flags) << 56;
  // A PTS of 90 or more becomes ms: 900,000 gives 10,000. Anything else gives 0, which marks the
  // entry as timeless, and eligible skips it.
  const t_zqapi_uint64 ms = payload->pts_valid == 1 && payload->pts > 89 ? payload->pts / 90 : 0;
  context->index.push_back(entry);
  context->time.push_back(ms);
  return 1;
}

// Units of different video PIDs complete out of order (an open-ended unit
// ends only at its PID's next start): order the pairs by offset, keep one
// entry per offset, and put the leading zero pair in front.
void finish_tables(build_context &context) {
  // stable_sort keeps collection order among equal offsets, so the first entry collected for an
  // offset is the one kept. Offsets 376, 188, 188 become a leading 0, then 188 (the first one) and
  // 376.
  std::vector<std::pair<t_zqapi_uint64, t_zqapi_uint64>> pairs;
  pairs.reserve(context.index.size() + 1);
  for (t_zqapi_size k = 0; k < context.index.size(); ++k) pairs.emplace_back(context.index[k], context.time[k]);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return offset_below(a.first, b.first); });
  context.index.clear();
  context.time.clear();
  if (pairs.empty()) return;
  // The leading pair marks the start of the file; an entry that is itself
  // at offset 0 (whatever its flags) takes its place.
  if ((pairs.front().first & def_zqapi_tsindexer_mask_offset) != 0) {
    context.index.push_back(0);
    context.time.push_back(0);
  }
  for (const auto &[entry, ms] : pairs) {
    if (!context.index.empty() && !offset_below(context.index.back(), entry)) continue;
    context.index.push_back(entry);
    context.time.push_back(ms);
  }
}

// The packet callback returns 1 for every packet.
t_zqapi_int pass_packet(ts_zqapi_ts *, ts_zqapi_ts_packet *) { return 1; }

// An open-ended video unit completes only when its PID starts the next one,
// so the last picture of the file would never be indexed.  At the end of the
// input each video PID with a pending unit gets one more packet that starts
// a unit (with the next continuity counter, so nothing counts as lost); the
// pending unit completes and the started one is dropped with the demultiplexer.
void flush_video_units(ts_zqapi_ts *ts) {
  // This runs only once the packet size is known and no partial packet is buffered. A stack entry
  // in state 0 with queued packets is treated as a pending unit. The made-up packet sets the unit
  // start bit with the PID's high bits, carries a payload only with the next counter, and holds a
  // minimal PES start, with 0xFF padding after it.
  if (ts->ts_packet_size == 0 || ts->fifo == nullptr || ts->fifo->size() != 0) return;
  for (const ts_zqapi_ts_pmt *program = ts->pmt; program != nullptr; program = program->next) {
    for (const ts_zqapi_ts_stream *s = program->streams; s != nullptr; s = s->next) {
      const ts_zqapi_ts_stack &entry = ts->stack[s->elementary_pid & 0x1FFF];
      if (s->codec_type != 1 || entry.head == nullptr || entry.state != 0) continue;
      std::vector<std::uint8_t> slot(ts->ts_packet_size, 0xFF);
      std::uint8_t *p = slot.data() + (ts->ts_packet_size == 192 ? 4 : 0);
      p[0] = 0x47;
      p[1] = static_cast<std::uint8_t>(0x40 | ((s->elementary_pid >> 8) & 0x1F));
      p[2] = static_cast<std::uint8_t>(s->elementary_pid);
      p[3] = static_cast<std::uint8_t>(0x10 | ((entry.last_cc + 1) & 0x0F));
      const std::uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
      std::memcpy(p + 4, pes, sizeof pes);
      // For 192-byte slots the 4-byte prefix before the sync byte is zeroed.
      if (ts->ts_packet_size == 192) std::memset(slot.data(), 0, 4);
      ts->push(ts, slot.data(), slot.size());
    }
  }
}

// Copies size bytes per packet from the slot, prefix included, or from the sync byte when no slot
// is recorded. The result is the PAT or PMT copy that read_block puts in front of blocks.
void append_packets(std::vector<unsigned char> &out, const ts_zqapi_ts_packet *packet, t_zqapi_uint size) {
  for (; packet != nullptr; packet = packet->next) {
    const std::uint8_t *bytes = packet->slot != nullptr ? packet->slot : packet->data;
    if (bytes != nullptr) out.insert(out.end(), bytes, bytes + size);
  }
}


// Opening write-only fails on a file that cannot be written, and the call then returns false.
bool truncate_to(const char *filename, t_zqapi_uint64 size) {
  const int fd = open(filename, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

// Appends the meta block at the original size in one go; any failure puts the
// file back to the original size.
bool merge(const char *filename, t_zqapi_uint64 original_size, const unsigned char *meta, t_zqapi_size meta_size) {
  // The size check and the rollback both use original_size, so on failure the file is left exactly
  // as scanned.
  const int fd = open(filename, O_WRONLY | O_CLOEXEC);
  if (!ZQAPI_CHECK(fd >= 0, "s_handle != ((__t_zqapi_int__)(-1))")) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || static_cast<t_zqapi_uint64>(info.st_size) != original_size) {
    // The file changed since the scan: appending would overwrite new data.
    ZQAPI_FAIL("file size changed while indexing");
    close(fd);
    return false;
  }
  if (lseek(fd, static_cast<off_t>(original_size), SEEK_SET) != static_cast<off_t>(original_size)) {
    ZQAPI_FAIL("can not seek end");
    close(fd);
    return false;
  }
  bool ok = zqapi_write_all(fd, meta, meta_size) == static_cast<t_zqapi_ssize>(meta_size);
  if (!ok) ZQAPI_FAIL("write error");
  // EINVAL and EROFS from fsync are tolerated. Any other error fails the merge.
  if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    ZQAPI_FAIL("write error");
    ok = false;
  }
  // A failed write or sync cuts the file back to the original size.
  if (!ok && ftruncate(fd, static_cast<off_t>(original_size)) != 0) ZQAPI_FAIL("truncate error");
  if (close(fd) != 0 && ok) {
    ZQAPI_FAIL("write error");
    // A failed close still counts as a write error, and the file is truncated again by name since
    // the descriptor is gone.
    if (!truncate_to(filename, original_size)) ZQAPI_FAIL("truncate error");
    ok = false;
  }
  return ok;
}

}  // namespace

namespace {

// What the scan of a recording gathers while its packets go through the
// demultiplexer (whose callbacks fill the build context).
struct scan_state {
  // pushed counts bytes handed to the demultiplexer and becomes the original size. last_bar is the
  // monotonic ms of the last progress line.
  ts_zqapi_ts *ts;
  build_context *context;
  t_zqapi_int verbosity;
  t_zqapi_int64 last_bar;
  t_zqapi_uint codec_format = 0, video_codec_id = 0, audio_codec_id = 0;
  t_zqapi_uint64 pushed = 0;
  bool bar_shown = false;
};

// codec_format is set after any successful push. The codec ids are taken from each drained
// payload, so the last video and audio payloads seen win. A progress line is printed at most once
// per second.
t_zqapi_int scan_packet(void *state, ts_zqapi_stream *stream, const ts_zqapi_stream_packet *packet) {
  auto &scan = *static_cast<scan_state *>(state);
  ts_zqapi_ts *ts = scan.ts;
  if (packet->size != 0) {
    if (ts->push(ts, packet->data, packet->size) == 1) scan.codec_format = def_zqapi_tsindexer_codec_format;
    else ZQAPI_FAIL("ts demux error");
    scan.pushed += packet->size;
  }
  while (ts_zqapi_ts_payload *payload = ts->get_payload(ts)) {
    if (payload->codec_type == 1) scan.video_codec_id = payload->codec_id;
    else if (payload->codec_type == 2) scan.audio_codec_id = payload->codec_id;
    ts->free_payload(payload);
  }
  if (scan.verbosity > 0 && corvex_monotonic_ms() - scan.last_bar >= 1000) {
    scan.last_bar = corvex_monotonic_ms();
    scan.bar_shown = true;
    zqapi_bar(scan.pushed, stream->get_total_size(stream), nullptr, " %lu/%lu KB (%lu)",
              static_cast<unsigned long>(scan.pushed / 1024),
              static_cast<unsigned long>(stream->get_total_size(stream) / 1024),
              static_cast<unsigned long>(scan.context->index.size()));
  }
  return 1;
}

}  // namespace

// Returns 1 when an index already exists and neither remove nor force is set. With either, the old
// meta block is cut off first, and remove or check_only stop after that. Otherwise the file is
// scanned, the tables are built and the meta block is appended. Any failure, including an
// interrupted scan, returns -1.
t_zqapi_int zqapi_tsindexer_build(const char *filename, const ts_zqapi_tsindexer_build_options &o) {
  if (filename == nullptr) return -1;
  {
    ts_zqapi_tsindexer *reader = zqapi_open_tsindexer();
    if (reader == nullptr) return -1;
    // Any positive verbosity becomes 100000 for the reader.
    reader->verbosity = o.verbosity > 0 ? 100000 : 0;
    const t_zqapi_int loaded = reader->load_file(reader, filename);
    // The original size is read before the reader is closed, because the close releases and resets
    // it.
    const t_zqapi_uint64 original = reader->original_size;
    zqapi_close_tsindexer(reader);
    if (loaded == 1) {
      if (o.remove == 0 && o.force == 0) {
        if (o.verbosity > 0) zqapi_printf("filename         : \"\33[1;32m%s\33[0m\" (already exist meta info)\n", filename);
        return 1;
      }
      if (!truncate_to(filename, original)) {
        ZQAPI_FAIL("can not force indexer");
        if (o.verbosity > 0) zqapi_printf("filename         : \"\33[1;32m%s\33[0m\" (truncate error)\n", filename);
        return -1;
      }
      if (o.verbosity > 0)
        zqapi_printf("filename         : \"\33[1;32m%s\33[0m\" (%s)\n", filename, o.remove != 0 ? "remove" : "force");
    } else {
      if (o.verbosity > 0) zqapi_printf("filename         : \"\33[1;32m%s\33[0m\"\n", filename);
    }
  }
  if (o.check_only != 0 || o.remove != 0) return 1;

  ts_zqapi_stream *stream = zqapi_open_stream(filename);
  if (!ZQAPI_CHECK(stream != nullptr, "s_stream != ((struct ts_zqapi_stream *)0)")) return -1;
  if (stream->start(stream) != 1) {
    ZQAPI_FAIL("can not start stream");
    zqapi_close_stream(stream);
    return -1;
  }
  ts_zqapi_ts *ts = zqapi_open_ts();
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) {
    stream->stop(stream);
    zqapi_close_stream(stream);
    return -1;
  }
  build_context context;
  // max_entries is at least 4, so there is room for the reserved pair.
  context.max_entries = std::max<t_zqapi_uint>(4, o.max_entries);
  ts->verbosity = o.verbosity > 999999 ? o.verbosity : 0;
  ts->context = &context;
  ts->payload_callback = collect;
  ts->packet_callback = pass_packet;
  if (o.verbosity > 0) zqapi_puts("scanning. . .\n");

  scan_state scan{ts, &context, o.verbosity, corvex_monotonic_ms()};
  zqapi_consume_stream(stream, ts_zqapi_consumer{&scan, scan_packet, nullptr, nullptr, 0});
  const t_zqapi_uint codec_format = scan.codec_format, video_codec_id = scan.video_codec_id,
                    audio_codec_id = scan.audio_codec_id;
  const t_zqapi_uint64 pushed = scan.pushed;
  const bool bar_shown = scan.bar_shown;
  bool failed = false;
  // An interrupted scan skips the final flush and ends in -1 after cleanup.
  const bool interrupted = corvex_get_global_break() != 0;
  if (!interrupted) {
    flush_video_units(ts);
    while (ts_zqapi_ts_payload *payload = ts->get_payload(ts)) ts->free_payload(payload);
  }
  if (zqapi_get_stream_error(stream) != 0) failed = true;
  // The original size is what was scanned, so the meta block lands right
  // after the last byte the index describes.
  const t_zqapi_uint64 original_size = pushed;
  std::vector<unsigned char> pat, pmt;
  // 188 is used when the demultiplexer never fixed a packet size.
  const t_zqapi_uint packet_size = ts->ts_packet_size != 0 ? ts->ts_packet_size : 188;
  append_packets(pat, ts->pat_packets, packet_size);
  append_packets(pmt, ts->pmt_packets, packet_size);
  // The context is detached before the demultiplexer closes, so no callback can reach this stack
  // object during or after the close.
  ts->context = nullptr;
  zqapi_close_ts(ts);
  stream->stop(stream);
  zqapi_close_stream(stream);
  if (bar_shown) zqapi_puts("\n");
  if (interrupted || failed) return -1;

  // Tables are ordered and deduplicated before the emptiness check, so a leading zero pair alone
  // still counts as an entry.
  finish_tables(context);
  if (context.index.empty()) {
    ZQAPI_FAIL("empty index table");
    return -1;
  }
  if (context.time.size() != context.index.size()) {
    ZQAPI_FAIL("empty pcr table");
    return -1;
  }
  if (o.verbosity > 0) {
    zqapi_printf("index table size : \33[1;37m%lu\33[0m bytes\n", static_cast<unsigned long>(context.index.size() * 8));
    zqapi_puts("merging. . .\n");
  }
  ts_zqapi_tsindexer_meta_input input{};
  input.index = context.index.data();
  input.time = context.time.data();
  input.count = context.index.size();
  input.pat = pat.data();
  input.pat_length = pat.size();
  input.pmt = pmt.data();
  input.pmt_length = pmt.size();
  input.have_pts = context.have_pts;
  input.first_pts = context.first_pts;
  input.last_pts = context.last_pts;
  input.codec_format = codec_format;
  input.video_codec_id = video_codec_id;
  input.audio_codec_id = audio_codec_id;
  input.original_size = original_size;
  unsigned char *meta = nullptr;
  t_zqapi_size meta_size = 0;
  if (zqapi_tsindexer_make_meta(input, &meta, &meta_size) != 1 ||
      !ZQAPI_CHECK(meta_size > 0, "s_meta_size > ((__t_zqapi_size__)0)")) {
    std::free(meta);
    return -1;
  }
  if (o.verbosity > 0) {
    const t_zqapi_uint64 duration = context.have_pts != 0 ? context.last_pts - context.first_pts : 0;
    PRINT_PTS("first pts        : \33[1;37m%lX%08lXH\33[0m\n", context.first_pts);
    PRINT_PTS("last pts         : \33[1;37m%lX%08lXH\33[0m\n", context.last_pts);
    zqapi_printf("duration         : \33[1;37m%lX%08lXH\33[0m (\33[1;37m%lu.%03lu\33[0m sec)\n",
                 static_cast<unsigned long>(duration >> 32), static_cast<unsigned long>(duration & 0xFFFFFFFFU),
                 static_cast<unsigned long>(duration / 90000), static_cast<unsigned long>(duration / 90 % 1000));
    zqapi_printf("codec format     : \33[1;37m%08lXH\33[0m\n", static_cast<unsigned long>(codec_format));
    zqapi_printf("video codec id   : \33[1;37m%08lXH\33[0m\n", static_cast<unsigned long>(video_codec_id));
    zqapi_printf("audio codec id   : \33[1;37m%08lXH\33[0m\n", static_cast<unsigned long>(audio_codec_id));
  }
  // The meta block is freed whether the merge succeeded or not.
  const bool ok = merge(filename, original_size, meta, meta_size);
  std::free(meta);
  if (!ok) return -1;
  if (o.verbosity > 0) {
    zqapi_printf("index meta size  : \33[1;37m%lu\33[0m bytes\n", static_cast<unsigned long>(meta_size));
    zqapi_puts("complete.\n");
  }
  return 1;
}
