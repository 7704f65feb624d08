// Program streams of any shape: pushed in pieces chosen by the first byte,
// in streaming and in once mode; every record must lie inside its packet.
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/exception.h"
#include "source.zqapi/ps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 7u;
  ++data;
  --size;
  for (int once = 0; once < 2; ++once) {
    ts_zqapi_ps *ps = zqapi_open_ps();
    ps->once = once;
    ps->copy = 1 - once;
    ps->max_buffer_size = 1 << 20;
    for (std::size_t at = 0; at < size; at += once ? size : piece) {
      const std::size_t n = once ? size : (size - at < piece ? size - at : piece);
      ps->push(ps, data + at, n);
      while (ts_zqapi_ps_packet *p = ps->get_packet(ps)) {
        if (p->es_offset > p->size) std::abort();
        if (p->data != nullptr) {
          volatile std::uint8_t sink = 0;
          for (std::uint32_t k = 0; k < p->size; ++k) sink = sink ^ p->data[k];
        }
        ps->free_packet(p);
      }
    }
    zqapi_close_ps(ps);
  }
  std::size_t end = 0, pos = 0;
  while (zqapi_search_nal_unit_ex(&end, &pos, data, size, zqapi_nal_unit_filter_all) == 1) {
    if (pos > size || end > pos) std::abort();
  }
  pos = 0;
  while (zqapi_search_mpeg_header(&pos, data, size, zqapi_mpeg_header_filter_sh) == 1) {
    if (pos > size) std::abort();
  }
  return 0;
}
