// Transport streams of any shape, pushed in pieces chosen by the first byte:
// packets and payloads (also those completed at the end of the input) must
// stay inside their copies, and memory bounded.
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/exception.h"
#include "source.zqapi/ts.h"

namespace {
void touch(const std::uint8_t *data, std::uint32_t size) {
  volatile std::uint8_t sink = 0;
  for (std::uint32_t k = 0; k < size; ++k) sink = sink ^ data[k];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 11u;
  const bool packets_only = (data[0] & 1) != 0;
  ++data;
  --size;
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->verbosity = 2;  // stuffing checks too
  for (std::size_t at = 0; at < size; at += piece) {
    ts->push(ts, data + at, size - at < piece ? size - at : piece);
    if (packets_only) {
      while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) {
        if (p->payload_offset + p->payload_size > 188 && p->payload_size != 0) std::abort();
        touch(p->slot, ts->ts_packet_size);
        ts->free_packet(p);
      }
      continue;
    }
    while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) {
      if (p->es_offset > p->size) std::abort();
      touch(p->data, p->size);
      ts->free_payload(p);
    }
  }
  // The end of the input completes the units still open.
  if (zqapi_flush_ts(ts) != 1) std::abort();
  while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) {
    if (p->es_offset > p->size) std::abort();
    touch(p->data, p->size);
    ts->free_payload(p);
  }
  if (ts->reset(ts) != 1) std::abort();
  zqapi_close_ts(ts);
  return 0;
}
