/*
 * Wraps malloc, realloc and free so that each block carries its requested size in a prefix just
 * before the pointer handed out, and every allocation, resize and free updates shared counts of
 * live blocks, live bytes and peak bytes. finish writes the size into the prefix and returns the
 * address past it, and base_of and stored_size step back from a caller's pointer to read that size
 * again, so only pointers from these functions may be passed back in. Every counter update and
 * read goes through one mutex.
 */
#include "oru/heap.h"

#include <mutex>
#include <cstdlib>
#include <cstring>

#include "oru/print.h"

namespace {

// The size sits in front of the block; the prefix keeps the caller's
// pointer aligned as malloc's would be.
constexpr std::size_t def_prefix = alignof(std::max_align_t) > sizeof(std::uint64_t) ? alignof(std::max_align_t)
                                                                                      : sizeof(std::uint64_t);

// A mutex, not atomics: the box's 32-bit processor has no 64-bit atomic
// operations, and the counters must not wrap at 4 GiB of traffic.
std::mutex g_lock;
ts_oru_heap_status g_status{0, 0, 0};

void count_in(std::size_t size) {
  std::lock_guard<std::mutex> held(g_lock);
  ++g_status.count;
  g_status.size += size;
  // The peak only ever rises here; oru_xapi_heap_reset_peak is the one place that lowers it.
  if (g_status.size > g_status.peak) g_status.peak = g_status.size;
}

void count_out(std::size_t size) {
  std::lock_guard<std::mutex> held(g_lock);
  --g_status.count;
  g_status.size -= size;
}

unsigned char *base_of(const void *block) {
  return const_cast<unsigned char *>(static_cast<const unsigned char *>(block)) - def_prefix;
}

std::size_t stored_size(const void *block) {
  std::uint64_t size;
  std::memcpy(&size, base_of(block), sizeof size);
  return static_cast<std::size_t>(size);
}

void *finish(unsigned char *base, std::size_t size) {
  std::uint64_t stored = size;
  std::memcpy(base, &stored, sizeof stored);
  return base + def_prefix;
}

}  // namespace

void *oru_xapi_alloc(std::size_t size) {
  // Both checks come before malloc, so a zero size or a size whose prefix addition would wrap is
  // refused without touching the counts.
  if (size == 0 || size > SIZE_MAX - def_prefix) return nullptr;
  auto *base = static_cast<unsigned char *>(std::malloc(size + def_prefix));
  if (base == nullptr) return nullptr;
  count_in(size);
  return finish(base, size);
}

void *oru_xapi_calloc(std::size_t count, std::size_t size) {
  // Dividing instead of multiplying tests the overflow: count * size + prefix fits exactly when
  // count <= (SIZE_MAX - prefix) / size.
  if (count == 0 || size == 0 || count > (SIZE_MAX - def_prefix) / size) return nullptr;
  void *block = oru_xapi_alloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void *oru_xapi_realloc(void *block, std::size_t size) {
  if (block == nullptr) return oru_xapi_alloc(size);
  if (size == 0) return oru_xapi_free(block);
  if (size > SIZE_MAX - def_prefix) return nullptr;
  // The old size is read before realloc, because the old pointer is no longer valid once the block
  // moves.
  std::size_t old = stored_size(block);
  auto *base = static_cast<unsigned char *>(std::realloc(base_of(block), size + def_prefix));
  if (base == nullptr) return nullptr;
  // The counts change only after realloc succeeded, so a failed call leaves both the block and the
  // totals as they were.
  count_out(old);
  count_in(size);
  return finish(base, size);
}

void *oru_xapi_free(void *block) {
  if (block == nullptr) {
    oru_xapi_puts("oru: [WARNING] null pointer free ? \n");
    return nullptr;
  }
  count_out(stored_size(block));
  std::free(base_of(block));
  return nullptr;
}

std::size_t oru_xapi_block_size(const void *block) { return block != nullptr ? stored_size(block) : 0; }

ts_oru_heap_status oru_xapi_heap_status() {
  std::lock_guard<std::mutex> held(g_lock);
  return g_status;
}

void oru_xapi_heap_reset_peak() {
  std::lock_guard<std::mutex> held(g_lock);
  g_status.peak = g_status.size;
}
