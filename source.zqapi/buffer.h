// The library's FIFO of bytes: producers append at the tail, consumers look
// ahead at any position and consume from the head.  Memory mode keeps nodes
// on the heap; swap mode keeps each node in its own part file under a
// directory so the queue outlives the process.
//
// A buffer has no lock: one thread at a time, or the owner serialises.
#pragma once
#include <string>
#include <string_view>
#include <cstdarg>

#include "source.zqapi/types.h"

// Buffer flags (given at opening).
inline constexpr t_zqapi_uint def_zqapi_buffer_flag_secure = 0x4;  // zero bytes before release
inline constexpr t_zqapi_uint def_zqapi_buffer_flag_swap = 0x8;    // nodes live in part files
inline constexpr t_zqapi_uint def_zqapi_buffer_flag_remove = 0x10;  // remove own files and directory at close
inline constexpr t_zqapi_uint def_zqapi_buffer_flag_sync = 0x20;    // fsync every part and meta write
// Node-only flags.
inline constexpr t_zqapi_uint def_zqapi_buffer_node_mapped = 0x1;   // data belongs to the caller
inline constexpr t_zqapi_uint def_zqapi_buffer_node_adopted = 0x2;  // data block freed with the node

// Peek and pop flags.
inline constexpr t_zqapi_int def_zqapi_buffer_all_or_nothing = 0x1;
inline constexpr t_zqapi_int def_zqapi_buffer_take_all = 0x2;  // zqapi_alloc_pop_buffer_ex only

inline constexpr t_zqapi_uint def_zqapi_buffer_block_size = 4096;
inline constexpr t_zqapi_uint def_zqapi_buffer_meta_magic = 0x27440001;
inline constexpr t_zqapi_uint def_zqapi_buffer_meta_version = 1;
inline constexpr t_zqapi_size def_zqapi_buffer_meta_header_size = 4096;
inline constexpr t_zqapi_size def_zqapi_buffer_meta_record_size = 32;
inline constexpr t_zqapi_size def_zqapi_buffer_meta_extra_size = 64;
inline constexpr const char *def_zqapi_buffer_meta_name = "zqapi_buffer.meta";

struct ts_zqapi_buffer_node {
  ts_zqapi_buffer_node *next;
  t_zqapi_uint capacity;  // bytes
  t_zqapi_uint write;     // bytes stored, <= capacity
  t_zqapi_uint read;      // bytes consumed, <= write
  t_zqapi_uint flags;     // the buffer's flags at creation, plus mapped/adopted
  t_zqapi_uint id;
  unsigned char *data;    // null in swap mode: data is in the part file
};

struct ts_zqapi_buffer {
  ts_zqapi_buffer_node *head;
  ts_zqapi_buffer_node *tail;
  t_zqapi_uint size;        // queued bytes
  t_zqapi_uint block_size;  // capacity of a new node
  t_zqapi_uint64 offset;    // stream offset of the first queued byte
  t_zqapi_uint bit_accumulator;
  t_zqapi_int bit_count;    // 0..7
  char *swap_path;
  char *meta_file;
  t_zqapi_uint version;
  t_zqapi_uint next_id;
  unsigned char meta_extra[def_zqapi_buffer_meta_extra_size];
  t_zqapi_uint flags;

  // Internal state; callers use the functions below.
  t_zqapi_uint64 position;           // bytes ever consumed (not settable, unlike offset)
  ts_zqapi_buffer_node *cursor;      // node last reached by a peek
  t_zqapi_uint64 cursor_position;    // position of cursor->data[0]
  t_zqapi_uint64 line_scanned;       // position up to which no line end is queued
  t_zqapi_uint64 line_pending_position;
  t_zqapi_int line_pending;          // line-end byte to swallow at line_pending_position, or -1
  int swap_fd;                       // directory descriptor in swap mode, else -1
  ts_zqapi_buffer_node *spare;       // one drained memory node kept for reuse
  unsigned char *scratch;            // swap-mode span window
  t_zqapi_uint scratch_size;
  std::string *line_copy;            // a line that crossed nodes, for zqapi_pop_buffer_line_view
};

// Allocation of node memory: tried this many times, this far apart (the wait
// honours the break flag), before "oops" and failure.  Tests replace the
// allocator to see failure handled, and the release to see secure bytes
// zeroed.
extern t_zqapi_int g_zqapi_buffer_alloc_tries;
extern t_zqapi_int g_zqapi_buffer_alloc_retry_ms;
extern void *(*g_zqapi_buffer_malloc)(t_zqapi_size size);
extern void (*g_zqapi_buffer_free)(void *memory);

ts_zqapi_buffer *zqapi_open_buffer();
ts_zqapi_buffer *zqapi_open_buffer_ex(t_zqapi_uint flags, t_zqapi_size block_size, const char *swap_path);
ts_zqapi_buffer *zqapi_close_buffer(ts_zqapi_buffer *buffer);

t_zqapi_int zqapi_secure_buffer(ts_zqapi_buffer *buffer, t_zqapi_int on);
t_zqapi_size zqapi_get_buffer_size(const ts_zqapi_buffer *buffer);
t_zqapi_uint64 zqapi_get_buffer_offset(const ts_zqapi_buffer *buffer);
t_zqapi_int zqapi_set_buffer_offset(ts_zqapi_buffer *buffer, t_zqapi_uint64 offset);
const char *zqapi_get_buffer_swap_path(const ts_zqapi_buffer *buffer);
unsigned char *zqapi_get_buffer_meta_extra(ts_zqapi_buffer *buffer);

// Byte pushes return the bytes appended, plus 1 when a pending partial bit
// byte was flushed first; 0 when nothing was appended.  Null data appends
// zero bytes.  A push that would take the queue past 4 GiB - 1 is refused.
t_zqapi_ssize zqapi_push_buffer(ts_zqapi_buffer *buffer, const void *data, t_zqapi_size size);
// Adopts a malloc'ed block as one node (freed by the buffer).
t_zqapi_ssize zqapi_push_buffer_alloced(ts_zqapi_buffer *buffer, void *block, t_zqapi_size size);
// Queues the caller's memory without copying; it must stay valid and
// unchanged until consumed.
t_zqapi_ssize zqapi_push_buffer_map(ts_zqapi_buffer *buffer, const void *data, t_zqapi_size size);
t_zqapi_ssize zqapi_push_puts(ts_zqapi_buffer *buffer, const char *text);
t_zqapi_ssize zqapi_push_printf(ts_zqapi_buffer *buffer, const char *format, ...) ZQAPI_PRINTF(2, 3);
t_zqapi_ssize zqapi_push_vprintf(ts_zqapi_buffer *buffer, const char *format, va_list args) ZQAPI_PRINTF(2, 0);
// Bit writer; count <= 0 flushes a partial byte (returns 8, or 0 when none).
t_zqapi_int zqapi_push_buffer_bits(ts_zqapi_buffer *buffer, t_zqapi_uint64 value, t_zqapi_int count,
                                   t_zqapi_int msb_first);
// One tagged record: id, length (with escapes) and data.  Returns bytes appended.
t_zqapi_ssize zqapi_pack_push_buffer(ts_zqapi_buffer *buffer, t_zqapi_uint id, const void *data,
                                     t_zqapi_size size);

t_zqapi_ssize zqapi_peek_buffer_ex(ts_zqapi_buffer *buffer, void *destination, t_zqapi_size size,
                                   t_zqapi_size offset, t_zqapi_int flags);
t_zqapi_int zqapi_peek_buffer_byte(ts_zqapi_buffer *buffer, t_zqapi_size offset);
t_zqapi_int zqapi_peek_buffer_leword(ts_zqapi_buffer *buffer, t_zqapi_size offset);
t_zqapi_int zqapi_peek_buffer_beword(ts_zqapi_buffer *buffer, t_zqapi_size offset);
t_zqapi_int zqapi_peek_buffer_ledword(ts_zqapi_buffer *buffer, t_zqapi_size offset, t_zqapi_uint *value);
t_zqapi_int zqapi_peek_buffer_bedword(ts_zqapi_buffer *buffer, t_zqapi_size offset, t_zqapi_uint *value);
t_zqapi_int zqapi_peek_buffer_leqword(ts_zqapi_buffer *buffer, t_zqapi_size offset, t_zqapi_uint64 *value);
t_zqapi_int zqapi_peek_buffer_beqword(ts_zqapi_buffer *buffer, t_zqapi_size offset, t_zqapi_uint64 *value);

// Contiguous access for parsers: the longest run of queued bytes starting
// offset bytes after the head.  Valid until the buffer next changes.  Peeks
// and spans at increasing offsets resume from the node last reached, so a
// parser walking the queue costs linear time.  Returns 1, or 0 past the end.
t_zqapi_int zqapi_get_buffer_span(ts_zqapi_buffer *buffer, t_zqapi_size offset, const unsigned char **data,
                                  t_zqapi_size *length);
// Calls visit for each contiguous run of the size bytes at offset, stopping
// when it returns 0.  Returns the bytes visited.
using t_zqapi_buffer_visit = t_zqapi_int (*)(const unsigned char *data, t_zqapi_size length, void *user);
t_zqapi_ssize zqapi_visit_buffer(ts_zqapi_buffer *buffer, t_zqapi_size offset, t_zqapi_size size,
                                 t_zqapi_buffer_visit visit, void *user);

t_zqapi_ssize zqapi_pop_buffer_ex(ts_zqapi_buffer *buffer, void *destination, t_zqapi_size size,
                                  t_zqapi_int flags);
t_zqapi_int zqapi_pop_buffer_byte(ts_zqapi_buffer *buffer);
t_zqapi_int zqapi_pop_buffer_leword(ts_zqapi_buffer *buffer);
t_zqapi_int zqapi_pop_buffer_beword(ts_zqapi_buffer *buffer);
t_zqapi_int zqapi_pop_buffer_ledword(ts_zqapi_buffer *buffer, t_zqapi_uint *value);
t_zqapi_int zqapi_pop_buffer_bedword(ts_zqapi_buffer *buffer, t_zqapi_uint *value);
t_zqapi_int zqapi_pop_buffer_leqword(ts_zqapi_buffer *buffer, t_zqapi_uint64 *value);
t_zqapi_int zqapi_pop_buffer_beqword(ts_zqapi_buffer *buffer, t_zqapi_uint64 *value);
// Consumes into a new malloc'ed block (caller frees); an adopted head block of
// exactly the requested size is handed over without a copy.  Null when
// nothing was taken.
void *zqapi_alloc_pop_buffer_ex(ts_zqapi_buffer *buffer, t_zqapi_size size, t_zqapi_int flags);
// One text line without its line end, as a malloc'ed string; null until a
// line end is queued.  CR, LF, CR LF and LF CR end a line, also when the pair
// is split across pushes.
char *zqapi_pop_buffer_line(ts_zqapi_buffer *buffer);
// The same into a caller's string, reused from line to line (no allocation
// once it has grown): 1 when a line was taken, 0 while none is complete.
t_zqapi_int zqapi_pop_buffer_line_to(ts_zqapi_buffer *buffer, std::string &line);
// The same without a copy where it can: line views the line (without its end)
// inside the queue, or a copy the buffer keeps when the line crossed nodes.
// The view stays valid until the next call that consumes from, flushes or
// closes this buffer.  1 when a line was taken, 0 while none is complete.
t_zqapi_int zqapi_pop_buffer_line_view(ts_zqapi_buffer *buffer, std::string_view *line);
t_zqapi_int zqapi_flush_buffer(ts_zqapi_buffer *buffer);
