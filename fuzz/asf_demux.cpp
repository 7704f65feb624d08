// ASF files of any shape, pushed in pieces whose sizes come from the input
// (plain mode): every payload must lie inside its packet's copy, and the
// fifo must stay within its limit.
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/asf.h"
#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"

namespace {

// Every payload and every replicated block must lie within the packet's own bytes; each payload
// byte is then read into a volatile sink so the sanitizer sees any bad memory.
void check(const ts_zqapi_asf_data_packet *p) {
  volatile std::uint8_t sink = 0;
  for (const ts_zqapi_asf_payload *pl = p->payload; pl != nullptr; pl = pl->next) {
    const std::uint8_t *begin = p->packet, *end = p->packet + p->packet_length;
    if (pl->payload_data < begin || pl->payload_data + pl->payload_data_length > end) std::abort();
    if (pl->replicated_data != nullptr &&
        (pl->replicated_data < begin || pl->replicated_data + pl->replicated_data_length > end))
      std::abort();
    for (std::uint32_t k = 0; k < pl->payload_data_length; ++k) sink = sink ^ pl->payload_data[k];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  // The first two bytes steer the run: data[0] seeds the piece sizes, bit 0 of data[1] picks
  // payload mode or packet mode.
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const bool payloads = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  ts_zqapi_asf *asf = zqapi_open_asf();
  asf->config.max_fifo = 1u << 16;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < size;) {
    state = state * 1103515245u + 12345u;
    // A seed divisible by 4 gives pieces of 1 to 2000 bytes, any other seed 1 to 64; the last
    // piece is cut to what remains.
    std::size_t n = 1 + (state >> 16) % (seed % 4 == 0 ? 2000 : 64);
    if (n > size - at) n = size - at;
    asf->push(asf, data + at, n);
    at += n;
    asf->demux(asf);
    // The fifo may overrun its limit by no more than 2000 bytes, the largest piece.
    if (asf->fifo != nullptr && zqapi_get_buffer_size(asf->fifo) > asf->config.max_fifo + 2000) std::abort();
    if (payloads) {
      while (ts_zqapi_asf_payload *pl = asf->get_payload(asf)) check(pl->data_packet);
    } else {
      while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
        check(p);
        asf->free_data_packet(p);
      }
    }
  }
  // Ending the input releases whatever the demultiplexer still holds, which is drained and checked
  // before closing.
  zqapi_asf_end_of_input(asf);
  while (ts_zqapi_asf_payload *pl = asf->get_payload(asf)) check(pl->data_packet);
  zqapi_close_asf(asf);
  return 0;
}
