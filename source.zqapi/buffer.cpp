/*
 * A byte queue kept as a singly linked chain of nodes, either in memory or, in swap mode, as one
 * part file per node in a directory. In swap mode a meta file lists the nodes. Producers append
 * copied bytes, adopted heap blocks, mapped caller memory, formatted text, bit fields or
 * id/size-framed records at the tail. Consumers peek at offsets from the head, visit spans, pop
 * bytes and fixed-width integers, take whole blocks, or pop CR/LF-ended lines. size counts queued
 * bytes, offset grows with each consumed byte, and position is a running coordinate that, with
 * each node's read and write marks and a cursor, lets locate find any offset. Swap mode rewrites
 * the meta file after each change, so a reopened buffer resumes the same queue.
 */
#include "source.zqapi/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <string>
#include <vector>

#include "source/break.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

// Shared by every buffer: with the defaults, a failing allocation is tried 3 times, one second
// apart.
t_zqapi_int g_zqapi_buffer_alloc_tries = 3;
t_zqapi_int g_zqapi_buffer_alloc_retry_ms = 1000;
// Node memory, adopted blocks, taken blocks and the scratch window go through these hooks; the
// buffer struct itself uses calloc and std::free.
void *(*g_zqapi_buffer_malloc)(t_zqapi_size size) = std::malloc;
void (*g_zqapi_buffer_free)(void *memory) = std::free;

// Checks that hold are not passed through the gateway: these sit on hot paths.
#define ZQAPI_BUFFER_EXPECT(cond, expression) (__builtin_expect(!!(cond), 1) || (ZQAPI_FAIL(expression), false))

namespace {

// size is a t_zqapi_uint, so no more bytes than its maximum can be queued at once.
constexpr t_zqapi_uint64 def_max_size = std::numeric_limits<t_zqapi_uint>::max();
constexpr t_zqapi_size def_zero_chunk = 4096;
// A meta file larger than this is not one of ours (about a million nodes).
constexpr t_zqapi_uint64 def_max_meta_bytes = def_zqapi_buffer_meta_header_size + (t_zqapi_uint64{1} << 25);
constexpr const char *def_meta_temp_name = "zqapi_buffer.meta.tmp";
constexpr const char *def_null_handle = "s_handle != __zqapi_null__";

#define ZQAPI_BUFFER_HANDLE(b, failure) \
  do {                                  \
    if (!ZQAPI_BUFFER_EXPECT((b) != nullptr, def_null_handle)) return failure; \
  } while (0)

bool is_swap(const ts_zqapi_buffer *b) { return (b->flags & def_zqapi_buffer_flag_swap) != 0; }

// Node memory: a bounded number of tries, so an absurd size fails instead of
// hanging; the wait between tries ends early on the break flag.
void *alloc_memory(t_zqapi_uint64 size) {
  // A zero request becomes one byte, so a null result always means failure; a size that does not
  // fit t_zqapi_size fails at once.
  if (size == 0) size = 1;
  if (size > std::numeric_limits<t_zqapi_size>::max()) {
    ZQAPI_FAIL("oops");
    return nullptr;
  }
  for (t_zqapi_int attempt = 1;; ++attempt) {
    void *p = g_zqapi_buffer_malloc(static_cast<t_zqapi_size>(size));
    if (p != nullptr) return p;
    if (attempt >= g_zqapi_buffer_alloc_tries) break;
    if (corvex_sleep_ms(g_zqapi_buffer_alloc_retry_ms) == 0) break;
  }
  ZQAPI_FAIL("oops");
  return nullptr;
}

void zero_memory(void *p, t_zqapi_size n) {
  // explicit_bzero, so the wipe is not dropped as a dead store before the free.
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

bool wants_zero(const ts_zqapi_buffer *b, const ts_zqapi_buffer_node *n) {
  // Wiping applies when the buffer or the node is secure, but never to mapped nodes, whose bytes
  // belong to the caller.
  return ((b->flags | n->flags) & def_zqapi_buffer_flag_secure) != 0 &&
         (n->flags & def_zqapi_buffer_node_mapped) == 0;
}

std::string part_name(t_zqapi_uint id) {
  char name[32];
  // For example, id 26 names the file "D0000001A.part".
  std::snprintf(name, sizeof name, "D%08lX.part", static_cast<unsigned long>(id));
  return name;
}

void put_be32(unsigned char *p, t_zqapi_uint v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put_be64(unsigned char *p, t_zqapi_uint64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
t_zqapi_uint get_be32(const unsigned char *p) {
  return (t_zqapi_uint{p[0]} << 24) | (t_zqapi_uint{p[1]} << 16) | (t_zqapi_uint{p[2]} << 8) | p[3];
}
t_zqapi_uint64 get_be64(const unsigned char *p) {
  return (t_zqapi_uint64{get_be32(p)} << 32) | get_be32(p + 4);
}

// ---- part files ------------------------------------------------------------

void sync_if(const ts_zqapi_buffer *b, int fd) {
  if ((b->flags & def_zqapi_buffer_flag_sync) != 0) ::fsync(fd);
}

// Writes n bytes (zeros when src is null) at pos of the node's part file.
// Returns the bytes stored.
t_zqapi_size write_part(ts_zqapi_buffer *b, const ts_zqapi_buffer_node *node, t_zqapi_uint64 pos,
                        const unsigned char *src, t_zqapi_size n) {
  // The file is opened per call relative to the swap directory; O_NOFOLLOW refuses a symlink in a
  // part's place.
  const int fd = ::openat(b->swap_fd, part_name(node->id).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (!ZQAPI_BUFFER_EXPECT(fd != -1, "s_handle != ((__t_zqapi_int__)(-1))")) return 0;
  static const unsigned char zeros[def_zero_chunk] = {};
  t_zqapi_size done = 0;
  while (done < n) {
    // Zeros are written from a static 4096-byte block, so each call writes at most one chunk of
    // zeros.
    const t_zqapi_size want = src != nullptr ? n - done : std::min(n - done, def_zero_chunk);
    const ssize_t w = ::pwrite(fd, src != nullptr ? src + done : zeros, want, static_cast<off_t>(pos + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A regular file that stores nothing will not do better on a retry.
      ZQAPI_FAIL(src != nullptr ? "pending part" : "pending zero part block");
      break;
    }
    done += static_cast<t_zqapi_size>(w);
  }
  sync_if(b, fd);
  ::close(fd);
  return done;
}

// Reads n bytes at pos of the node's part file; returns the bytes read.
t_zqapi_size read_part(ts_zqapi_buffer *b, const ts_zqapi_buffer_node *node, t_zqapi_uint64 pos, unsigned char *dst,
                       t_zqapi_size n) {
  const int fd = ::openat(b->swap_fd, part_name(node->id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!ZQAPI_BUFFER_EXPECT(fd != -1, "s_handle != ((__t_zqapi_int__)(-1))")) return 0;
  t_zqapi_size done = 0;
  while (done < n) {
    // A read of 0 means the part is shorter than its record says, and the count so far is
    // returned.
    const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ZQAPI_FAIL("s_read_bytes != ((__t_zqapi_ssize__)(-1))");
      break;
    }
    if (r == 0) {
      ZQAPI_FAIL("pending read part");
      break;
    }
    done += static_cast<t_zqapi_size>(r);
  }
  ::close(fd);
  return done;
}

// Removes the part file of a drained node (overwritten with zeros first when
// the buffer is secure).
void remove_part(ts_zqapi_buffer *b, const ts_zqapi_buffer_node *node) {
  // In secure mode the written range is overwritten before unlinking; a part already gone (ENOENT)
  // is not an error.
  if (wants_zero(b, node) && node->write > 0) write_part(b, node, 0, nullptr, node->write);
  const int r = ::unlinkat(b->swap_fd, part_name(node->id).c_str(), 0);
  (void)ZQAPI_BUFFER_EXPECT(r == 0 || errno == ENOENT, "s_remove_result == __zqapi_true__");
}

// ---- meta file -------------------------------------------------------------

bool save_meta(ts_zqapi_buffer *b) {
  // Header fields, big-endian: magic at 0, version at 4, next_id at 28, size at 32, offset at 40,
  // the caller's extra bytes at 48, and fixed check bytes at 4094 and 4095. One 20-byte-filled
  // record per node follows, in chain order: id, capacity, write, read and flags.
  std::vector<unsigned char> meta(def_zqapi_buffer_meta_header_size);
  put_be32(&meta[0], def_zqapi_buffer_meta_magic);
  put_be32(&meta[4], b->version);
  put_be32(&meta[28], b->next_id);
  put_be64(&meta[32], b->size);
  put_be64(&meta[40], b->offset);
  std::memcpy(&meta[48], b->meta_extra, def_zqapi_buffer_meta_extra_size);
  meta[4094] = 0x55;
  meta[4095] = 0xAA;
  for (const ts_zqapi_buffer_node *n = b->head; n != nullptr; n = n->next) {
    unsigned char record[def_zqapi_buffer_meta_record_size] = {};
    put_be32(record + 0, n->id);
    put_be32(record + 4, n->capacity);
    put_be32(record + 8, n->write);
    put_be32(record + 12, n->read);
    put_be32(record + 16, n->flags);
    meta.insert(meta.end(), record, record + sizeof record);
  }
  // A new file renamed over the old one: a power cut leaves either queue, never
  // a truncated one.
  const int fd = ::openat(b->swap_fd, def_meta_temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (!ZQAPI_BUFFER_EXPECT(fd != -1, "s_handle != ((__t_zqapi_int__)(-1))")) return false;
  bool ok = ZQAPI_BUFFER_EXPECT(zqapi_write_all(fd, meta.data(), def_zqapi_buffer_meta_header_size) ==
                            static_cast<t_zqapi_ssize>(def_zqapi_buffer_meta_header_size),
                        "s_write_bytes == ((__t_zqapi_ssize__)__def_zqapi_buffer_meta_header_size__)");
  if (ok && meta.size() > def_zqapi_buffer_meta_header_size) {
    const t_zqapi_size rest = meta.size() - def_zqapi_buffer_meta_header_size;
    ok = ZQAPI_BUFFER_EXPECT(zqapi_write_all(fd, meta.data() + def_zqapi_buffer_meta_header_size, rest) ==
                         static_cast<t_zqapi_ssize>(rest),
                     "s_write_bytes == ((__t_zqapi_ssize__)s_offset)");
  }
  // fsync happens only with the sync flag set.
  if (ok && (b->flags & def_zqapi_buffer_flag_sync) != 0) ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) ok = ZQAPI_BUFFER_EXPECT(::renameat(b->swap_fd, def_meta_temp_name, b->swap_fd, def_zqapi_buffer_meta_name) == 0,
                           "s_rename_result == __zqapi_true__");
  // On any failure the temp file is removed and the previous meta file is left in place.
  if (!ok) {
    ::unlinkat(b->swap_fd, def_meta_temp_name, 0);
    return false;
  }
  // Syncing the directory makes the rename itself durable.
  sync_if(b, b->swap_fd);
  return true;
}

ts_zqapi_buffer_node *new_node_header() {
  // A header without a data area, for swap nodes and for pushed blocks that carry their own data.
  return static_cast<ts_zqapi_buffer_node *>(alloc_memory(sizeof(ts_zqapi_buffer_node)));
}

void link_tail(ts_zqapi_buffer *b, ts_zqapi_buffer_node *n) {
  n->next = nullptr;
  if (b->tail != nullptr) {
    b->tail->next = n;
  } else {
    b->head = n;
  }
  b->tail = n;
}

bool load_meta(ts_zqapi_buffer *b) {
  const int fd = ::openat(b->swap_fd, def_zqapi_buffer_meta_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing meta file means a fresh, empty queue; any other open error fails.
  if (fd == -1) return errno == ENOENT;
  struct stat st {};
  // The size limit is checked before any read, so an oversized file is never loaded.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !ZQAPI_BUFFER_EXPECT(static_cast<t_zqapi_uint64>(st.st_size) <= def_max_meta_bytes, "s_meta_size <= s_meta_limit")) {
    ::close(fd);
    return false;
  }
  std::vector<unsigned char> meta(static_cast<t_zqapi_size>(st.st_size));
  t_zqapi_size got = 0;
  while (got < meta.size()) {
    const ssize_t r = ::read(fd, meta.data() + got, meta.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<t_zqapi_size>(r);
  }
  ::close(fd);
  meta.resize(got);
  // An empty file is also an empty queue.
  if (meta.empty()) return true;
  if (!ZQAPI_BUFFER_EXPECT(meta.size() >= def_zqapi_buffer_meta_header_size, "s_read_bytes == ((__t_zqapi_ssize__)0)")) {
    return false;
  }
  if (!ZQAPI_BUFFER_EXPECT(get_be32(&meta[0]) == def_zqapi_buffer_meta_magic, "s_dword == __def_zqapi_buffer_meta_magic__")) {
    return false;
  }
  if (!ZQAPI_BUFFER_EXPECT(meta[4094] == 0x55 && meta[4095] == 0xAA, "s_meta_header[4094] == 0x55 && s_meta_header[4095] == 0xAA") ||
      !ZQAPI_BUFFER_EXPECT((meta.size() - def_zqapi_buffer_meta_header_size) % def_zqapi_buffer_meta_record_size == 0,
                   "(s_meta_size % __def_zqapi_buffer_meta_record_size__) == 0")) {
    return false;
  }
  b->version = get_be32(&meta[4]);
  b->next_id = get_be32(&meta[28]);
  b->offset = get_be64(&meta[40]);
  std::memcpy(b->meta_extra, &meta[48], def_zqapi_buffer_meta_extra_size);
  t_zqapi_uint64 total = 0;
  for (t_zqapi_size at = def_zqapi_buffer_meta_header_size; at < meta.size(); at += def_zqapi_buffer_meta_record_size) {
    const unsigned char *r = &meta[at];
    const t_zqapi_uint id = get_be32(r), capacity = get_be32(r + 4), write = get_be32(r + 8), read = get_be32(r + 12);
    // Each record must keep read <= write <= capacity, the running total must fit in size, and the
    // part file must be a regular file at least write bytes long.
    if (!ZQAPI_BUFFER_EXPECT(read <= write && write <= capacity, "s_read <= s_write && s_write <= s_capacity")) return false;
    total += write - read;
    if (!ZQAPI_BUFFER_EXPECT(total <= def_max_size, "s_size <= 0xFFFFFFFF")) return false;
    struct stat part {};
    if (!ZQAPI_BUFFER_EXPECT(::fstatat(b->swap_fd, part_name(id).c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(part.st_mode) && static_cast<t_zqapi_uint64>(part.st_size) >= write,
                     "part file shorter than its record")) {
      return false;
    }
    ts_zqapi_buffer_node *n = new_node_header();
    // Nodes already linked stay in the chain; the caller's failure path frees them and keeps their
    // files.
    if (n == nullptr) return false;
    *n = ts_zqapi_buffer_node{nullptr, capacity, write, read,
                              get_be32(r + 16) & ~(def_zqapi_buffer_node_mapped | def_zqapi_buffer_node_adopted), id,
                              nullptr};
    link_tail(b, n);
    // A wrapped counter must not hand out the name of a queued part again.
    if (id >= b->next_id && id != std::numeric_limits<t_zqapi_uint>::max()) b->next_id = id + 1;
  }
  // size comes from the records, not from the header field at 32.
  b->size = static_cast<t_zqapi_uint>(total);
  if (b->head != nullptr) b->position = b->head->read;  // any base works; keep read positions consistent
  return true;
}

// ---- nodes -----------------------------------------------------------------

ts_zqapi_buffer_node *new_node(ts_zqapi_buffer *b, t_zqapi_uint capacity) {
  ts_zqapi_buffer_node *n = nullptr;
  // Swap nodes have no memory data area: their bytes live in the part file, which is created or
  // truncated here. Memory nodes carry data right after the header in one allocation, and a spare
  // of the same capacity is reused. Each new node takes the next id.
  if (is_swap(b)) {
    n = new_node_header();
    if (n == nullptr) return nullptr;
    *n = ts_zqapi_buffer_node{nullptr, capacity, 0, 0, b->flags, b->next_id++, nullptr};
    // A part left by a crash before its meta was saved carries this id: start afresh.
    const int fd = ::openat(b->swap_fd, part_name(n->id).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (!ZQAPI_BUFFER_EXPECT(fd != -1, "s_handle != ((__t_zqapi_int__)(-1))")) {
      g_zqapi_buffer_free(n);
      return nullptr;
    }
    ::close(fd);
    return n;
  }
  if (b->spare != nullptr && b->spare->capacity == capacity) {
    n = b->spare;
    b->spare = nullptr;
  } else {
    n = static_cast<ts_zqapi_buffer_node *>(alloc_memory(sizeof(ts_zqapi_buffer_node) + t_zqapi_uint64{capacity}));
    if (n == nullptr) return nullptr;
  }
  *n = ts_zqapi_buffer_node{nullptr, capacity, 0, 0, b->flags, b->next_id++,
                            reinterpret_cast<unsigned char *>(n + 1)};
  return n;
}

// Releases a node that has left the chain.  keep_files: a swap buffer being
// closed keeps its parts for a later reopen.
void free_node(ts_zqapi_buffer *b, ts_zqapi_buffer_node *n, bool keep_files) {
  // The cursor must not outlive its node.
  if (b->cursor == n) b->cursor = nullptr;
  if (is_swap(b)) {
    if (!keep_files) remove_part(b, n);
    g_zqapi_buffer_free(n);
    return;
  }
  if (wants_zero(b, n)) zero_memory(n->data, n->write);
  if ((n->flags & def_zqapi_buffer_node_adopted) != 0) {
    g_zqapi_buffer_free(n->data);
  } else if ((n->flags & def_zqapi_buffer_node_mapped) == 0 && n->capacity == b->block_size && b->spare == nullptr) {
    b->spare = n;
    return;
  }
  g_zqapi_buffer_free(n);
}

void free_all_nodes(ts_zqapi_buffer *b, bool keep_files) {
  ts_zqapi_buffer_node *n = b->head;
  // The chain is detached first, so free_node never sees it half-linked.
  b->head = b->tail = nullptr;
  while (n != nullptr) {
    ts_zqapi_buffer_node *next = n->next;
    free_node(b, n, keep_files);
    n = next;
  }
  b->cursor = nullptr;
}

void advance(ts_zqapi_buffer *b, t_zqapi_size taken) {
  // Callers pass taken <= size; offset and position grow by the same amount.
  b->size -= static_cast<t_zqapi_uint>(taken);
  b->offset += taken;
  b->position += taken;
}

bool room_for(ts_zqapi_buffer *b, t_zqapi_uint64 size) {
  // Compared as max - size so the sum cannot overflow: with size 4294967000, adding 400 fails
  // since 400 > 295.
  return ZQAPI_BUFFER_EXPECT(size <= def_max_size - b->size, "s_size <= (0xFFFFFFFF - s_handle->size)");
}

// Copies size bytes (zeros when src is null) to the tail; returns the bytes appended.
t_zqapi_size append_copy(ts_zqapi_buffer *b, const unsigned char *src, t_zqapi_size size) {
  t_zqapi_size done = 0;
  while (done < size) {
    ts_zqapi_buffer_node *tail = b->tail;
    if (tail == nullptr || tail->write == tail->capacity) {
      const t_zqapi_size left = size - done;
      // A new node holds max(block_size, bytes left), so a large append makes one node: with block
      // size B and 3B left, one node of 3B.
      tail = new_node(b, static_cast<t_zqapi_uint>(std::max<t_zqapi_size>(b->block_size, left)));
      if (tail == nullptr) break;
      link_tail(b, tail);
    }
    t_zqapi_size n = std::min<t_zqapi_size>(tail->capacity - tail->write, size - done);
    if (is_swap(b)) {
      n = write_part(b, tail, tail->write, src != nullptr ? src + done : nullptr, n);
      // A part write that stored nothing ends the append short.
      if (n == 0) break;
    } else if (src != nullptr) {
      std::memcpy(tail->data + tail->write, src + done, n);
    } else {
      std::memset(tail->data + tail->write, 0, n);
    }
    tail->write += static_cast<t_zqapi_uint>(n);
    b->size += static_cast<t_zqapi_uint>(n);
    done += n;
  }
  // The meta file is saved once per append, not per node.
  if (is_swap(b) && done > 0) save_meta(b);
  return done;
}

// Appends the partial bit byte; 8 when one was pending, else 0.
t_zqapi_int flush_bits(ts_zqapi_buffer *b) {
  if (b->bit_count <= 0) return 0;
  // The partial byte goes in as it stands, its unused bits zero.
  const unsigned char byte = static_cast<unsigned char>(b->bit_accumulator);
  b->bit_accumulator = 0;
  b->bit_count = 0;
  if (!room_for(b, 1) || append_copy(b, &byte, 1) != 1) {
    ZQAPI_FAIL("can not push byte");
    return 0;
  }
  return 8;
}

// Node holding the byte offset bytes after the head, and that byte's index in
// it.  Resumes from the node a previous lookup reached when the target is not
// before it, so walks at increasing offsets cost linear time overall.
ts_zqapi_buffer_node *locate(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_uint *index) {
  if (offset >= b->size) return nullptr;
  const t_zqapi_uint64 target = b->position + offset;
  ts_zqapi_buffer_node *n = b->head;
  // A node's base is the coordinate of its byte 0, so the head's base is position minus its read
  // mark. The cursor is used only when the target is not before its node's live bytes.
  t_zqapi_uint64 base = b->position - b->head->read;
  if (b->cursor != nullptr && target >= b->cursor_position + b->cursor->read) {
    n = b->cursor;
    base = b->cursor_position;
  }
  // With position 1000, head read 10 and write 100, and a next node of write 50: offset 95 is
  // target 1095, which passes the head (base 990 + 100), so index 5 lands in the next node at base
  // 1090.
  while (n != nullptr && target >= base + n->write) {
    base += n->write;
    n = n->next;
  }
  if (n == nullptr) return nullptr;
  b->cursor = n;
  b->cursor_position = base;
  *index = static_cast<t_zqapi_uint>(target - base);
  return n;
}

// One contiguous run at offset (swap mode: through the scratch window).
bool span_at(ts_zqapi_buffer *b, t_zqapi_size offset, const unsigned char **data, t_zqapi_size *length) {
  t_zqapi_uint index = 0;
  ts_zqapi_buffer_node *n = locate(b, offset, &index);
  if (n == nullptr) return false;
  if (!is_swap(b)) {
    *data = n->data + index;
    *length = n->write - index;
    return true;
  }
  if (b->scratch == nullptr) {
    b->scratch = static_cast<unsigned char *>(alloc_memory(def_zqapi_buffer_block_size));
    if (b->scratch == nullptr) return false;
  }
  // Swap mode copies at most one block into scratch, so the pointer stays good only until the next
  // span_at, peek or line scan.
  const t_zqapi_size want = std::min<t_zqapi_size>(n->write - index, def_zqapi_buffer_block_size);
  const t_zqapi_size got = read_part(b, n, index, b->scratch, want);
  // scratch_size keeps the largest fill, which is what close wipes.
  b->scratch_size = static_cast<t_zqapi_uint>(std::max<t_zqapi_size>(b->scratch_size, got));
  if (got == 0) return false;
  *data = b->scratch;
  *length = got;
  return true;
}

// Consumes up to size bytes into dst (discarded when null).
t_zqapi_size consume(ts_zqapi_buffer *b, unsigned char *dst, t_zqapi_size size) {
  t_zqapi_size done = 0;
  bool nodes_freed = false;
  while (done < size && b->head != nullptr) {
    ts_zqapi_buffer_node *h = b->head;
    t_zqapi_size n = std::min<t_zqapi_size>(h->write - h->read, size - done);
    if (dst != nullptr && n > 0) {
      if (is_swap(b)) {
        const t_zqapi_size got = read_part(b, h, h->read, dst + done, n);
        // On a short part read, only the bytes actually read are taken, and consume stops there.
        if (got < n) {
          h->read += static_cast<t_zqapi_uint>(got);
          done += got;
          break;
        }
      } else {
        std::memcpy(dst + done, h->data + h->read, n);
      }
    }
    h->read += static_cast<t_zqapi_uint>(n);
    done += n;
    // Each node that is fully read leaves the chain at once.
    if (h->read == h->write) {
      b->head = h->next;
      if (b->head == nullptr) b->tail = nullptr;
      free_node(b, h, false);
      nodes_freed = true;
    }
  }
  advance(b, done);
  // Read positions are saved too, so a reopened queue does not replay bytes.
  if (is_swap(b) && (done > 0 || nodes_freed)) save_meta(b);
  return done;
}

t_zqapi_ssize push_node(ts_zqapi_buffer *b, void *data, t_zqapi_size size, t_zqapi_uint kind) {
  const bool adopted = kind == def_zqapi_buffer_node_adopted;
  // An adopted block is owned from the call on: every path that does not queue it frees it, wiped
  // first when secure.
  auto drop_block = [&] {
    if (adopted && data != nullptr) {
      if ((b->flags & def_zqapi_buffer_flag_secure) != 0) zero_memory(data, size);
      g_zqapi_buffer_free(data);
    }
  };
  // One extra byte of room covers a pending bit byte that flush_bits may append first.
  if (!ZQAPI_BUFFER_EXPECT(size > 0, "s_size > ((__t_zqapi_size__)0)") || !room_for(b, t_zqapi_uint64{size} + 1)) {
    drop_block();
    return 0;
  }
  // The pending bit byte is appended before the block so it keeps its place in the stream; the
  // result counts it as one extra byte.
  const t_zqapi_ssize extra = flush_bits(b) != 0 ? 1 : 0;
  // Swap mode copies the bytes into part files, so even mapped memory is not referenced after the
  // call.
  if (is_swap(b)) {
    const t_zqapi_size done = append_copy(b, static_cast<const unsigned char *>(data), size);
    drop_block();
    return done > 0 ? static_cast<t_zqapi_ssize>(done) + extra : extra;
  }
  // Null data in memory mode queues a zero-filled block that the buffer owns.
  if (data == nullptr) {
    data = alloc_memory(size);
    if (data == nullptr) return extra;
    std::memset(data, 0, size);
    kind = def_zqapi_buffer_node_adopted;
  }
  ts_zqapi_buffer_node *n = new_node_header();
  if (n == nullptr) {
    if (kind == def_zqapi_buffer_node_adopted) {
      zero_memory((b->flags & def_zqapi_buffer_flag_secure) != 0 ? data : nullptr, size);
      g_zqapi_buffer_free(data);
    }
    return extra;
  }
  *n = ts_zqapi_buffer_node{nullptr, static_cast<t_zqapi_uint>(size), static_cast<t_zqapi_uint>(size), 0,
                            b->flags | kind, b->next_id++, static_cast<unsigned char *>(data)};
  link_tail(b, n);
  b->size += static_cast<t_zqapi_uint>(size);
  return static_cast<t_zqapi_ssize>(size) + extra;
}

// A fixed width, so the copy compiles to one load.
template <t_zqapi_size n>
t_zqapi_int peek_fixed(ts_zqapi_buffer *b, t_zqapi_size offset, unsigned char *out) {
  ZQAPI_BUFFER_HANDLE(b, -1);
  // The fast path covers memory mode when the whole value lies in one node; everything else goes
  // through the general peek, all or nothing.
  if (!is_swap(b) && t_zqapi_uint64{offset} + n <= b->size) {
    // Usually the value lies inside one node.
    t_zqapi_uint index = 0;
    const ts_zqapi_buffer_node *node = locate(b, offset, &index);
    if (node != nullptr && node->write - index >= n) {
      std::memcpy(out, node->data + index, n);
      return 1;
    }
  }
  return zqapi_peek_buffer_ex(b, out, n, offset, def_zqapi_buffer_all_or_nothing) == static_cast<t_zqapi_ssize>(n)
             ? 1
             : -1;
}

t_zqapi_int pop_fixed(ts_zqapi_buffer *b, unsigned char *out, t_zqapi_size n) {
  ZQAPI_BUFFER_HANDLE(b, -1);
  return zqapi_pop_buffer_ex(b, out, n, def_zqapi_buffer_all_or_nothing) == static_cast<t_zqapi_ssize>(n) ? 1 : -1;
}

// le reads p[n-1] first so p[0] ends lowest; be reads p[0] first so p[0] ends highest.
t_zqapi_uint64 le(const unsigned char *p, int n) {
  t_zqapi_uint64 v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
t_zqapi_uint64 be(const unsigned char *p, int n) {
  t_zqapi_uint64 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// First CR or LF in p[0, n), or null.  Never skips a byte: a CR or LF is
// never the second byte of a character in UTF-8 or any single-byte set.
const unsigned char *find_line_end(const unsigned char *p, t_zqapi_size n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the vectors for it.
  const __m128i lf16 = _mm_set1_epi8('\n'), cr16 = _mm_set1_epi8('\r');
  t_zqapi_size i = 0;
  // Two vectors a turn: a typical text line ends within one or two turns.
  for (; i + 32 <= n; i += 32) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
    // Bit k of each mask is set when byte k is CR or LF; shifting m1 left by 16 puts the second
    // vector's bytes at bits 16 to 31, so ctz gives the first hit of the 32.
    const unsigned m0 =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x0, lf16), _mm_cmpeq_epi8(x0, cr16))));
    const unsigned m1 =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x1, lf16), _mm_cmpeq_epi8(x1, cr16))));
    const unsigned m = m0 | (m1 << 16);
    if (m != 0) return p + i + __builtin_ctz(m);
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, lf16), _mm_cmpeq_epi8(x, cr16)));
    if (m != 0) return p + i + __builtin_ctz(static_cast<unsigned>(m));
  }
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') return p + i;
  }
  return nullptr;
#else
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Lines are short as a rule: eight bytes at a time, without a call, first.
  constexpr t_zqapi_uint64 ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  constexpr t_zqapi_uint64 lf = ones * '\n', cr = ones * '\r';
  // Words cover at most the first 256 bytes, rounded down to a multiple of 8: n 300 gives 256, n
  // 13 gives 8. memchr takes the rest.
  const t_zqapi_size word_end = std::min<t_zqapi_size>(n, 256) & ~t_zqapi_size{7};
  t_zqapi_size i = 0;
  for (; i < word_end; i += 8) {
    t_zqapi_uint64 w = 0;
    std::memcpy(&w, p + i, 8);
    const t_zqapi_uint64 a = w ^ lf, c = w ^ cr;
    // Exact for the lowest zero byte, which is all that is needed.
    const t_zqapi_uint64 m = ((a - ones) & ~a & highs) | ((c - ones) & ~c & highs);
    // On a little-endian host the lowest set bit is in the first matching byte, and shifting by 3
    // turns the bit index into a byte index.
    if (m != 0) return p + i + (__builtin_ctzll(m) >> 3);
  }
  p += i;
  n -= i;
#endif
  const auto *lf_hit = static_cast<const unsigned char *>(std::memchr(p, '\n', n));
  const t_zqapi_size limit = lf_hit != nullptr ? static_cast<t_zqapi_size>(lf_hit - p) : n;
  // CR is searched only before the first LF, so the result is the earlier of the two.
  const auto *cr_hit = static_cast<const unsigned char *>(std::memchr(p, '\r', limit));
  return cr_hit != nullptr ? cr_hit : lf_hit;
#endif
}

}  // namespace

// ---- life cycle ------------------------------------------------------------

ts_zqapi_buffer *zqapi_open_buffer() { return zqapi_open_buffer_ex(0, 0, nullptr); }

// calloc leaves every other field zero or null. Without the swap flag, block_size and swap_path
// are ignored and the default block size is kept.
ts_zqapi_buffer *zqapi_open_buffer_ex(t_zqapi_uint flags, t_zqapi_size block_size, const char *swap_path) {
  ZQAPI_SECTION();
  auto *b = static_cast<ts_zqapi_buffer *>(std::calloc(1, sizeof(ts_zqapi_buffer)));
  if (!ZQAPI_BUFFER_EXPECT(b != nullptr, "s_buffer != ((struct __ts_zqapi_buffer__ *)0)")) return nullptr;
  b->flags = flags;
  b->block_size = def_zqapi_buffer_block_size;
  b->version = def_zqapi_buffer_meta_version;
  b->swap_fd = -1;
  b->line_pending = -1;
  if ((flags & def_zqapi_buffer_flag_swap) == 0) return b;

  auto fail = [&](const char *why) -> ts_zqapi_buffer * {
    if (why != nullptr) ZQAPI_FAIL(why);
    // Nothing on storage is touched: the files may hold a queue worth keeping.
    free_all_nodes(b, true);
    if (b->swap_fd != -1) ::close(b->swap_fd);
    std::free(b->swap_path);
    std::free(b->meta_file);
    g_zqapi_buffer_free(b->scratch);
    std::free(b);
    return nullptr;
  };
  if (!ZQAPI_BUFFER_EXPECT(swap_path != nullptr && swap_path[0] != '\0', "s_swap_path != __zqapi_null__")) return fail(nullptr);
  // Swap block sizes are clamped to between the default and 1 GiB.
  b->block_size = static_cast<t_zqapi_uint>(
      std::clamp<t_zqapi_uint64>(block_size, def_zqapi_buffer_block_size, t_zqapi_uint64{1} << 30));
  if (::mkdir(swap_path, 0775) != 0 && errno != EEXIST) return fail("can not create swap path");
  // The directory fd anchors every later part and meta file call.
  b->swap_fd = ::open(swap_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (b->swap_fd == -1) return fail("can not create swap path");
  b->swap_path = strdup(swap_path);
  b->meta_file = strdup((std::string(swap_path) + "/" + def_zqapi_buffer_meta_name).c_str());
  if (b->swap_path == nullptr || b->meta_file == nullptr) return fail("oops");
  if (!load_meta(b)) return fail("can not load buffer meta");
  return b;
}

ts_zqapi_buffer *zqapi_close_buffer(ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, nullptr);
  if (is_swap(b)) {
    // Without the remove flag, the meta is saved and the parts kept for a later reopen. With it,
    // each part is deleted, then the meta and temp files, and rmdir succeeds only if nothing else
    // is left in the directory.
    const bool remove = (b->flags & def_zqapi_buffer_flag_remove) != 0;
    if (!remove) save_meta(b);
    free_all_nodes(b, !remove);
    if (remove) {
      // Only the files this buffer made; anything else keeps the directory.
      ::unlinkat(b->swap_fd, def_zqapi_buffer_meta_name, 0);
      ::unlinkat(b->swap_fd, def_meta_temp_name, 0);
      const int r = ::rmdir(b->swap_path);
      (void)ZQAPI_BUFFER_EXPECT(r == 0 || errno == ENOENT, "s_result_rmdir == __zqapi_true__");
    }
    ::close(b->swap_fd);
  } else {
    free_all_nodes(b, false);
  }
  if (b->spare != nullptr) g_zqapi_buffer_free(b->spare);  // zeroed when it was released
  if (b->line_copy != nullptr) {
    // The string's whole length is wiped before deletion.
    if ((b->flags & def_zqapi_buffer_flag_secure) != 0) zero_memory(b->line_copy->data(), b->line_copy->size());
    delete b->line_copy;
  }
  if (b->scratch != nullptr) {
    if ((b->flags & def_zqapi_buffer_flag_secure) != 0) zero_memory(b->scratch, b->scratch_size);
    g_zqapi_buffer_free(b->scratch);
  }
  std::free(b->swap_path);
  std::free(b->meta_file);
  std::free(b);
  return nullptr;
}

// wants_zero combines buffer and node flags, so switching on affects every node freed later.
// Switching off still wipes nodes made while it was on, since each node copied the buffer's flags
// when created.
t_zqapi_int zqapi_secure_buffer(ts_zqapi_buffer *b, t_zqapi_int on) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (on != 0) {
    b->flags |= def_zqapi_buffer_flag_secure;
  } else {
    b->flags &= ~def_zqapi_buffer_flag_secure;
  }
  return 1;
}

t_zqapi_size zqapi_get_buffer_size(const ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  return b->size;
}

t_zqapi_uint64 zqapi_get_buffer_offset(const ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  return b->offset;
}

t_zqapi_int zqapi_set_buffer_offset(ts_zqapi_buffer *b, t_zqapi_uint64 offset) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  // Only the reported offset changes; position is untouched, so locate stays consistent.
  b->offset = offset;
  return 1;
}

const char *zqapi_get_buffer_swap_path(const ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, nullptr);
  return b->swap_path;
}

// The bytes go into the meta header on the next save, so changes made here persist only when the
// queue changes or closes.
unsigned char *zqapi_get_buffer_meta_extra(ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, nullptr);
  return b->meta_extra;
}

// ---- appending -------------------------------------------------------------

t_zqapi_ssize zqapi_push_buffer(ts_zqapi_buffer *b, const void *data, t_zqapi_size size) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (!ZQAPI_BUFFER_EXPECT(size > 0, "s_size > ((__t_zqapi_size__)0)")) return 0;
  // The check counts the byte flush_bits appends when bits are pending.
  if (!room_for(b, t_zqapi_uint64{size} + (b->bit_count > 0 ? 1 : 0))) return 0;
  const t_zqapi_ssize extra = flush_bits(b) != 0 ? 1 : 0;
  // Fast path: the bytes fit in the tail.
  ts_zqapi_buffer_node *tail = b->tail;
  // In memory mode, bytes that fit in the tail's free room are copied there directly. Null data
  // and everything else go through append_copy, which appends zeros for null, and the result may
  // fall short on failure.
  if (tail != nullptr && data != nullptr && !is_swap(b) && tail->capacity - tail->write >= size) {
    std::memcpy(tail->data + tail->write, data, size);
    tail->write += static_cast<t_zqapi_uint>(size);
    b->size += static_cast<t_zqapi_uint>(size);
    return static_cast<t_zqapi_ssize>(size) + extra;
  }
  return static_cast<t_zqapi_ssize>(append_copy(b, static_cast<const unsigned char *>(data), size)) + extra;
}

t_zqapi_ssize zqapi_push_buffer_alloced(ts_zqapi_buffer *b, void *block, t_zqapi_size size) {
  // With a null handle the block is still freed, with std::free, so ownership passes on every
  // path.
  if (b == nullptr) std::free(block);
  ZQAPI_BUFFER_HANDLE(b, 0);
  return push_node(b, block, size, def_zqapi_buffer_node_adopted);
}

t_zqapi_ssize zqapi_push_buffer_map(ts_zqapi_buffer *b, const void *data, t_zqapi_size size) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  // The caller's memory is queued by reference in memory mode: it must stay valid and unchanged
  // until consumed, and it is never wiped or freed.
  return push_node(b, const_cast<void *>(data), size, def_zqapi_buffer_node_mapped);
}

t_zqapi_ssize zqapi_push_puts(ts_zqapi_buffer *b, const char *text) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (!ZQAPI_BUFFER_EXPECT(text != nullptr, "s_string != __zqapi_null__")) return 0;
  const t_zqapi_size n = std::strlen(text);
  return n > 0 ? zqapi_push_buffer(b, text, n) : 0;
}

t_zqapi_ssize zqapi_push_vprintf(ts_zqapi_buffer *b, const char *format, va_list args) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (!ZQAPI_BUFFER_EXPECT(format != nullptr, "s_format != __zqapi_null__")) return 0;
  va_list copy;
  va_copy(copy, args);
  // vsnprintf is run first on a copy of the list to measure the text, then the exact block is
  // filled. It is queued as an adopted block without its terminator.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return 0;
  auto *text = static_cast<char *>(alloc_memory(static_cast<t_zqapi_uint64>(n) + 1));
  if (text == nullptr) return 0;
  std::vsnprintf(text, static_cast<t_zqapi_size>(n) + 1, format, args);
  return zqapi_push_buffer_alloced(b, text, static_cast<t_zqapi_size>(n));
}

t_zqapi_ssize zqapi_push_printf(ts_zqapi_buffer *b, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_ssize r = zqapi_push_vprintf(b, format, args);
  va_end(args);
  return r;
}

t_zqapi_int zqapi_push_buffer_bits(ts_zqapi_buffer *b, t_zqapi_uint64 value, t_zqapi_int count,
                                   t_zqapi_int msb_first) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (count <= 0) return flush_bits(b);
  t_zqapi_int result = count;
  for (t_zqapi_int k = 0; k < count; ++k) {
    // With msb_first set, value's bits are taken from high to low and fill each byte from bit 7
    // down. Value 0b101 with count 3 sets accumulator bits 7 and 5, giving 0xA0. Otherwise bits
    // fill from bit 0 up.
    const t_zqapi_int i = msb_first != 0 ? count - 1 - k : k;
    // Bit positions past 63 read as 0.
    const t_zqapi_uint bit = i < 64 ? static_cast<t_zqapi_uint>((value >> i) & 1U) : 0U;
    b->bit_accumulator |= msb_first != 0 ? bit << (7 - b->bit_count) : bit << b->bit_count;
    if (++b->bit_count == 8) {
      const unsigned char byte = static_cast<unsigned char>(b->bit_accumulator);
      b->bit_accumulator = 0;
      b->bit_count = 0;
      if (!room_for(b, 1) || append_copy(b, &byte, 1) != 1) {
        ZQAPI_FAIL("can not push byte");
        result -= 8;
      }
    }
  }
  // The result is count, less 8 for each completed byte that could not be appended.
  return result;
}

t_zqapi_ssize zqapi_pack_push_buffer(ts_zqapi_buffer *b, t_zqapi_uint id, const void *data, t_zqapi_size size) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  unsigned char header[2 + 4 + 2 + 4 + 8];
  t_zqapi_size h = 0;
  auto put = [&](t_zqapi_uint64 v, int bytes) {
    for (int i = 0; i < bytes; ++i) header[h++] = static_cast<unsigned char>(v >> (8 * i));
  };
  // The id takes 2 little-endian bytes below 0xFFFE, otherwise 0xFFFF then 4 bytes. Id 0xFFFE with
  // size 0 is written as its 2 bytes alone, with no size.
  if (id < 0xFFFE || (id == 0xFFFE && size == 0)) {
    put(id, 2);
  } else {
    put(0xFFFF, 2);
    put(id, 4);
  }
  if (!(id == 0xFFFE && size == 0)) {
    // The size takes 2 bytes below 0xFFFF, otherwise 0xFFFF, then 4 bytes capped at 0xFFFFFFFF,
    // then 8 more when it reaches that cap. Id 7 with size 300 gives 07 00 2C 01 and the data.
    if (size < 0xFFFF) {
      put(size, 2);
    } else {
      put(0xFFFF, 2);
      const t_zqapi_uint64 size64 = size;
      put(std::min<t_zqapi_uint64>(size64, 0xFFFFFFFF), 4);
      if (size64 >= 0xFFFFFFFF) put(size64, 8);
    }
  }
  if (!room_for(b, t_zqapi_uint64{h} + size + 1)) return 0;
  flush_bits(b);
  t_zqapi_size done = append_copy(b, header, h);
  if (done == h && size > 0) done += append_copy(b, static_cast<const unsigned char *>(data), size);
  // The count covers header and data, not a flushed bit byte.
  return static_cast<t_zqapi_ssize>(done);
}

// ---- looking ahead ---------------------------------------------------------

t_zqapi_ssize zqapi_peek_buffer_ex(ts_zqapi_buffer *b, void *destination, t_zqapi_size size, t_zqapi_size offset,
                                   t_zqapi_int flags) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  // With all-or-nothing, a short queue gives 0; otherwise as many bytes as are queued past offset
  // are copied. A null destination only counts them.
  if ((flags & def_zqapi_buffer_all_or_nothing) != 0 && t_zqapi_uint64{offset} + size > b->size) return 0;
  auto *dst = static_cast<unsigned char *>(destination);
  t_zqapi_size done = 0;
  while (done < size) {
    const unsigned char *p = nullptr;
    t_zqapi_size n = 0;
    if (t_zqapi_uint64{offset} + done >= b->size || !span_at(b, offset + done, &p, &n)) break;
    n = std::min(n, size - done);
    if (dst != nullptr) std::memcpy(dst + done, p, n);
    done += n;
  }
  return static_cast<t_zqapi_ssize>(done);
}

t_zqapi_int zqapi_get_buffer_span(ts_zqapi_buffer *b, t_zqapi_size offset, const unsigned char **data,
                                  t_zqapi_size *length) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (data == nullptr || length == nullptr) return 0;
  return span_at(b, offset, data, length) ? 1 : 0;
}

t_zqapi_ssize zqapi_visit_buffer(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_size size, t_zqapi_buffer_visit visit,
                                 void *user) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (visit == nullptr) return 0;
  t_zqapi_size done = 0;
  while (done < size) {
    const unsigned char *p = nullptr;
    t_zqapi_size n = 0;
    if (!span_at(b, offset + done, &p, &n)) break;
    n = std::min(n, size - done);
    // A span is counted before the visitor sees it, so one that stops the walk is still included.
    done += n;
    if (visit(p, n, user) == 0) break;
  }
  return static_cast<t_zqapi_ssize>(done);
}

t_zqapi_int zqapi_peek_buffer_byte(ts_zqapi_buffer *b, t_zqapi_size offset) {
  ZQAPI_BUFFER_HANDLE(b, -1);
  if (!is_swap(b)) {
    t_zqapi_uint index = 0;
    const ts_zqapi_buffer_node *n = locate(b, offset, &index);
    // locate returns null at or past the end, so no separate range check is needed.
    return n != nullptr ? n->data[index] : -1;
  }
  unsigned char v = 0;
  return peek_fixed<1>(b, offset, &v) == 1 ? v : -1;
}

t_zqapi_int zqapi_peek_buffer_leword(ts_zqapi_buffer *b, t_zqapi_size offset) {
  unsigned char v[2];
  return peek_fixed<2>(b, offset, v) == 1 ? static_cast<t_zqapi_int>(le(v, 2)) : -1;
}

t_zqapi_int zqapi_peek_buffer_beword(ts_zqapi_buffer *b, t_zqapi_size offset) {
  unsigned char v[2];
  return peek_fixed<2>(b, offset, v) == 1 ? static_cast<t_zqapi_int>(be(v, 2)) : -1;
}

t_zqapi_int zqapi_peek_buffer_ledword(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_uint *value) {
  unsigned char v[4];
  if (peek_fixed<4>(b, offset, v) != 1) return -1;
  if (value != nullptr) *value = static_cast<t_zqapi_uint>(le(v, 4));
  return 1;
}

t_zqapi_int zqapi_peek_buffer_bedword(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_uint *value) {
  unsigned char v[4];
  if (peek_fixed<4>(b, offset, v) != 1) return -1;
  if (value != nullptr) *value = static_cast<t_zqapi_uint>(be(v, 4));
  return 1;
}

t_zqapi_int zqapi_peek_buffer_leqword(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_uint64 *value) {
  unsigned char v[8];
  if (peek_fixed<8>(b, offset, v) != 1) return -1;
  if (value != nullptr) *value = le(v, 8);
  return 1;
}

t_zqapi_int zqapi_peek_buffer_beqword(ts_zqapi_buffer *b, t_zqapi_size offset, t_zqapi_uint64 *value) {
  unsigned char v[8];
  if (peek_fixed<8>(b, offset, v) != 1) return -1;
  if (value != nullptr) *value = be(v, 8);
  return 1;
}

// ---- consuming -------------------------------------------------------------

t_zqapi_ssize zqapi_pop_buffer_ex(ts_zqapi_buffer *b, void *destination, t_zqapi_size size, t_zqapi_int flags) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if ((flags & def_zqapi_buffer_all_or_nothing) != 0 && size > b->size) return 0;
  // Fast path: inside the head node of a memory buffer.
  ts_zqapi_buffer_node *h = b->head;
  // The fast path needs strictly more than size bytes left in the head, so the head never empties
  // there. An exact fit goes through consume, which frees the node.
  if (h != nullptr && !is_swap(b) && h->write - h->read > size) {
    if (destination != nullptr) std::memcpy(destination, h->data + h->read, size);
    h->read += static_cast<t_zqapi_uint>(size);
    advance(b, size);
    return static_cast<t_zqapi_ssize>(size);
  }
  return static_cast<t_zqapi_ssize>(consume(b, static_cast<unsigned char *>(destination), size));
}

t_zqapi_int zqapi_pop_buffer_byte(ts_zqapi_buffer *b) {
  unsigned char v = 0;
  return pop_fixed(b, &v, 1) == 1 ? v : -1;
}

t_zqapi_int zqapi_pop_buffer_leword(ts_zqapi_buffer *b) {
  unsigned char v[2];
  return pop_fixed(b, v, 2) == 1 ? static_cast<t_zqapi_int>(le(v, 2)) : -1;
}

t_zqapi_int zqapi_pop_buffer_beword(ts_zqapi_buffer *b) {
  unsigned char v[2];
  return pop_fixed(b, v, 2) == 1 ? static_cast<t_zqapi_int>(be(v, 2)) : -1;
}

t_zqapi_int zqapi_pop_buffer_ledword(ts_zqapi_buffer *b, t_zqapi_uint *value) {
  unsigned char v[4];
  if (pop_fixed(b, v, 4) != 1) return -1;
  if (value != nullptr) *value = static_cast<t_zqapi_uint>(le(v, 4));
  return 1;
}

t_zqapi_int zqapi_pop_buffer_bedword(ts_zqapi_buffer *b, t_zqapi_uint *value) {
  unsigned char v[4];
  if (pop_fixed(b, v, 4) != 1) return -1;
  if (value != nullptr) *value = static_cast<t_zqapi_uint>(be(v, 4));
  return 1;
}

t_zqapi_int zqapi_pop_buffer_leqword(ts_zqapi_buffer *b, t_zqapi_uint64 *value) {
  unsigned char v[8];
  if (pop_fixed(b, v, 8) != 1) return -1;
  if (value != nullptr) *value = le(v, 8);
  return 1;
}

t_zqapi_int zqapi_pop_buffer_beqword(ts_zqapi_buffer *b, t_zqapi_uint64 *value) {
  unsigned char v[8];
  if (pop_fixed(b, v, 8) != 1) return -1;
  if (value != nullptr) *value = be(v, 8);
  return 1;
}

void *zqapi_alloc_pop_buffer_ex(ts_zqapi_buffer *b, t_zqapi_size size, t_zqapi_int flags) {
  ZQAPI_BUFFER_HANDLE(b, nullptr);
  // take_all asks for everything queued.
  if ((flags & def_zqapi_buffer_take_all) != 0) size = b->size;
  if ((flags & def_zqapi_buffer_all_or_nothing) != 0 && size > b->size) return nullptr;
  ts_zqapi_buffer_node *h = b->head;
  // An unread adopted head of exactly size bytes is handed over without copying. The caller then
  // owns a block from g_zqapi_buffer_malloc, like the copied one below.
  if (h != nullptr && (h->flags & def_zqapi_buffer_node_adopted) != 0 && h->read == 0 && h->write == size &&
      size > 0) {
    // The producer's block goes to the consumer as it is.
    void *block = h->data;
    b->head = h->next;
    if (b->head == nullptr) b->tail = nullptr;
    if (b->cursor == h) b->cursor = nullptr;
    g_zqapi_buffer_free(h);
    advance(b, size);
    return block;
  }
  const t_zqapi_size n = std::min<t_zqapi_size>(size, b->size);
  // A request of 0 bytes, or an empty queue, gives null.
  if (n == 0) return nullptr;
  auto *block = static_cast<unsigned char *>(alloc_memory(n));
  if (block == nullptr) return nullptr;
  const t_zqapi_size got = consume(b, block, n);
  if (got == 0) {
    g_zqapi_buffer_free(block);
    return nullptr;
  }
  return block;
}

namespace {

// Finds the end of the next queued line (the offset of its CR or LF); false
// while no line end is queued.
bool find_line_end_offset(ts_zqapi_buffer *b, t_zqapi_size *end_out) {
  // The second byte of a CR LF (or LF CR) pair that arrived after its line
  // was returned.
  if (b->line_pending != -1 && b->size > 0) {
    // line_pending holds the partner of a line end that was the last queued byte. The byte is
    // dropped only if it is the very next one and nothing was consumed since (position unchanged);
    // either way the pending state ends.
    if (b->line_pending_position == b->position && zqapi_peek_buffer_byte(b, 0) == b->line_pending) {
      consume(b, nullptr, 1);
    }
    b->line_pending = -1;
  }
  // Resume where the last unsuccessful scan stopped.
  t_zqapi_size at = b->line_scanned > b->position ? static_cast<t_zqapi_size>(b->line_scanned - b->position) : 0;
  while (at < b->size) {
    const unsigned char *p = nullptr;
    t_zqapi_size n = 0;
    const ts_zqapi_buffer_node *h = b->head;
    // In memory mode, bytes inside the head node are read directly without a locate.
    if (!is_swap(b) && at < h->write - h->read) {
      p = h->data + h->read + at;
      n = h->write - h->read - at;
    } else if (!span_at(b, at, &p, &n)) {
      break;
    }
    const unsigned char *hit = find_line_end(p, n);
    if (hit != nullptr) {
      *end_out = at + static_cast<t_zqapi_size>(hit - p);
      return true;
    }
    at += n;
  }
  b->line_scanned = b->position + b->size;
  return false;
}

// Consumes the line of `end` bytes and its line end into line (room for end
// bytes) or, when out is given, into that string.
void take_line(ts_zqapi_buffer *b, t_zqapi_size end, unsigned char *line, std::string *out = nullptr) {
  ts_zqapi_buffer_node *h = b->head;
  // The fast path needs the line, its end byte and the byte after it in the head, with at least
  // one more byte left. So the partner of CR (LF) or of LF (CR) is dropped only when it follows at
  // once.
  if (!is_swap(b) && t_zqapi_uint64{end} + 2 < h->write - h->read) {
    // The usual case: the line, its end and the byte after it inside the head
    // node, which stays non-empty.
    const unsigned char *p = h->data + h->read;
    if (out != nullptr) {
      out->assign(reinterpret_cast<const char *>(p), end);
    } else {
      std::memcpy(line, p, end);
    }
    const unsigned char partner = p[end] == '\r' ? '\n' : '\r';
    const t_zqapi_size taken = end + (p[end + 1] == partner ? 2 : 1);
    h->read += static_cast<t_zqapi_uint>(taken);
    advance(b, taken);
    b->line_scanned = b->position;
    return;
  }
  if (out != nullptr) {
    out->resize(end);
    line = reinterpret_cast<unsigned char *>(out->data());
  }
  consume(b, line, end);
  unsigned char terminator = 0;
  consume(b, &terminator, 1);
  const int partner = terminator == '\r' ? '\n' : '\r';
  // When the terminator was the last queued byte, its partner may still arrive, so it is recorded
  // for find_line_end_offset.
  if (b->size == 0) {
    b->line_pending = partner;
    b->line_pending_position = b->position;
  } else if (zqapi_peek_buffer_byte(b, 0) == partner) {
    consume(b, nullptr, 1);
  }
  b->line_scanned = b->position;
}

// The common case in one pass: nothing pending, the whole line, its end and
// the byte after it in the head node.  The line is taken and *line shows it
// where it lies: the head node keeps at least one byte, so it stays put.
inline bool take_head_line(ts_zqapi_buffer *b, std::string_view *line) {
  ts_zqapi_buffer_node *h = b->head;
  if (h == nullptr || b->line_pending != -1 || is_swap(b) || b->line_scanned > b->position) return false;
  const unsigned char *p = h->data + h->read;
  const t_zqapi_size avail = h->write - h->read;
  const unsigned char *hit = find_line_end(p, avail);
  if (hit == nullptr) return false;
  const auto end = static_cast<t_zqapi_size>(hit - p);
  // With avail 10, a line end at 8 leaves its following byte as the head's last one, which fails
  // this test, so take_line handles it.
  if (end + 2 >= avail) return false;
  *line = std::string_view(reinterpret_cast<const char *>(p), end);
  const unsigned char partner = *hit == '\r' ? '\n' : '\r';
  const t_zqapi_size taken = end + (hit[1] == partner ? 2 : 1);
  h->read += static_cast<t_zqapi_uint>(taken);
  advance(b, taken);
  b->line_scanned = b->position;
  return true;
}

}  // namespace

// Returns a NUL-terminated copy without the line end, from g_zqapi_buffer_malloc, or null while no
// full line is queued.
char *zqapi_pop_buffer_line(ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, nullptr);
  t_zqapi_size end = 0;
  if (!find_line_end_offset(b, &end)) return nullptr;
  auto *line = static_cast<char *>(alloc_memory(t_zqapi_uint64{end} + 1));
  if (line == nullptr) return nullptr;
  take_line(b, end, reinterpret_cast<unsigned char *>(line));
  line[end] = '\0';
  return line;
}

t_zqapi_int zqapi_pop_buffer_line_view(ts_zqapi_buffer *b, std::string_view *line) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  // A view into the head node stays valid until that node is consumed or the queue changes.
  // Otherwise the line is copied into line_copy, which the next such call overwrites.
  if (take_head_line(b, line)) return 1;
  if (b->line_copy == nullptr) {
    b->line_copy = new (std::nothrow) std::string;
    if (!ZQAPI_BUFFER_EXPECT(b->line_copy != nullptr, "s_line != __zqapi_null_string__")) return 0;
  }
  // The previous line's bytes are wiped before the string is reused.
  if ((b->flags & def_zqapi_buffer_flag_secure) != 0) zero_memory(b->line_copy->data(), b->line_copy->size());
  if (zqapi_pop_buffer_line_to(b, *b->line_copy) != 1) return 0;
  *line = *b->line_copy;
  return 1;
}

t_zqapi_int zqapi_pop_buffer_line_to(ts_zqapi_buffer *b, std::string &line) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  if (std::string_view head; take_head_line(b, &head)) {
    line.assign(head.data(), head.size());
    return 1;
  }
  t_zqapi_size end = 0;
  if (!find_line_end_offset(b, &end)) return 0;
  take_line(b, end, nullptr, &line);
  return 1;
}

t_zqapi_int zqapi_flush_buffer(ts_zqapi_buffer *b) {
  ZQAPI_BUFFER_HANDLE(b, 0);
  // Pending bits are appended first, so they are discarded with the rest. offset and position
  // still advance by every dropped byte, keeping offsets continuous.
  flush_bits(b);
  const t_zqapi_size n = b->size;
  free_all_nodes(b, false);
  advance(b, n);
  if (is_swap(b)) save_meta(b);
  return 1;
}
