// The counting heap: every block the layer hands out is counted, so the exit
// report and the tests can tell how many blocks and bytes are live and the
// most that ever were.
#pragma once
#include <cstddef>
#include <cstdint>

struct ts_oru_heap_status {
  std::uint64_t count;  // live blocks
  std::uint64_t size;   // live bytes (as requested)
  std::uint64_t peak;   // most live bytes at any time
};

// Null when size is 0 or memory is short.  Blocks are aligned for any type.
void *oru_xapi_alloc(std::size_t size);
// Zero-filled count * size bytes; null when the product overflows.
void *oru_xapi_calloc(std::size_t count, std::size_t size);
// Like realloc: a null block allocates, a 0 size frees and returns null.  On
// failure the old block is left as it was and null is returned.
void *oru_xapi_realloc(void *block, std::size_t size);
// Returns null so callers write p = oru_xapi_free(p).  A null block is
// reported ("oru: [WARNING] null pointer free ? \n") and ignored.
void *oru_xapi_free(void *block);
// Bytes asked for when the block was allocated.
std::size_t oru_xapi_block_size(const void *block);

ts_oru_heap_status oru_xapi_heap_status();
// Starts the peak again from the bytes live now (for measuring one phase).
void oru_xapi_heap_reset_peak();
