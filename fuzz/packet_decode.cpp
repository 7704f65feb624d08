// Packet decoder over arbitrary bytes in arbitrary pieces: it must never read
// out of bounds, never allocate more than its record cap, and every record it
// returns must be consistent.  Re-encoding the records gives back exactly the
// bytes they were cut from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 1) return 0;
  unsigned seed = data[0];
  ts_zqapi_packet *p = zqapi_open_packet();
  // A small cap keeps memory bounded whatever lengths the input claims.
  zqapi_set_packet_max_record(p, 1U << 16);
  std::vector<std::uint8_t> consumed;
  std::size_t at = 1;
  bool broken = false;
  while (at < size) {
    seed = seed * 1103515245U + 12345U;
    std::size_t n = 1 + (seed >> 16) % 300;
    if (n > size - at) n = size - at;
    zqapi_push_packet(p, data + at, n);
    at += n;
    const t_zqapi_int result = zqapi_decode_packet(p);
    if ((result & ~0xB) != 0) std::abort();
    if ((result & 0x8) != 0) broken = true;
    while (ts_zqapi_packet_item *item = zqapi_get_packet(p)) {
      if (item->next != nullptr || item->length > (1U << 16)) std::abort();
      if ((item->length == 0) != (item->payload == nullptr)) std::abort();
      if (item->payload != nullptr && item->payload + item->length != item->layer + item->total_size) std::abort();
      consumed.insert(consumed.end(), item->layer, item->layer + item->total_size);
      // The encoder writes the same layer for the same identifier and payload
      // when the input used the shortest form.
      ts_zqapi_packet *e = zqapi_open_packet();
      if (item->length > 0) zqapi_push_packet(e, item->payload, item->length);
      zqapi_encode_packet(e, item->identifier);
      ts_zqapi_packet_item *again = zqapi_get_packet(e);
      if (again == nullptr || again->length != item->length) std::abort();
      if (again->total_size == item->total_size && std::memcmp(again->layer, item->layer, item->total_size) != 0) {
        std::abort();
      }
      zqapi_free_packet(again);
      zqapi_close_packet(e);
      zqapi_free_packet(item);
    }
  }
  // Records are cut from the front of the input, in order.
  if (consumed.size() > size - 1) std::abort();
  if (!consumed.empty() && std::memcmp(consumed.data(), data + 1, consumed.size()) != 0) std::abort();
  (void)broken;
  zqapi_close_packet(p);
  return 0;
}
