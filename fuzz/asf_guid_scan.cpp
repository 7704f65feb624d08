// The GUID scans: memory and byte buffer must agree, whatever the bytes and
// however the buffer's nodes cut them.
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/asf_guids.h"
#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 2) return 0;
  // Each buffer node holds 1 to 32 bytes; for example, data[0] = 40 gives 1 + 40 % 32 = 9.
  const std::size_t piece = 1 + data[0] % 32;
  // The mask is zero when data[1] is a multiple of 4, else a single bit from 0 to 13 (data[1] = 5
  // gives 1 << 5 = 32). Both scans get the same mask.
  const t_zqapi_uint mask = data[1] % 4 == 0 ? 0u : 1u << (data[1] % 14);
  data += 2;
  size -= 2;
  ts_zqapi_buffer *fifo = zqapi_open_buffer();
  // The last node takes the remainder: 20 bytes in pieces of 9 are pushed as 9, 9 and 2.
  for (std::size_t at = 0; at < size; at += piece) zqapi_push_buffer(fifo, data + at, size - at < piece ? size - at : piece);
  t_zqapi_size mem_at = 0, fifo_at = 0;
  while (true) {
    t_zqapi_int mem_row = def_zqapi_asf_guid_any, fifo_row = def_zqapi_asf_guid_any;
    t_zqapi_uint64 mem_size = 0, fifo_size = 0;
    const t_zqapi_int a = zqapi_asf_find_guid_mem(data, size, &mem_row, mask, &mem_at, &mem_size);
    const t_zqapi_int b = zqapi_asf_find_guid_fifo(fifo, &fifo_row, mask, &fifo_at, &fifo_size);
    // Memory and FIFO scans must give the same verdict on every round.
    if (a != b) std::abort();
    if (a != 1) break;
    // A match must have the same row, offset and size in both scans, with 24 bytes in range and a
    // size of at least 24.
    if (mem_row != fifo_row || mem_at != fifo_at || mem_size != fifo_size || mem_at + 24 > size || mem_size < 24)
      std::abort();
    const ts_zqapi_asf_guid g = zqapi_asf_read_guid(data + mem_at);
    // The row must equal the one the index lookup gives for the GUID read at that offset.
    if (zqapi_asf_search_guid_index(&g) != mem_row) std::abort();
    // Both positions move one byte past the match start, so the next scan does not return it again
    // but can still find overlapping matches.
    ++mem_at;
    ++fifo_at;
  }
  zqapi_close_buffer(fifo);
  return 0;
}
