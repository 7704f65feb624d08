// Station mode: a header, then datagrams (each framed in the input by a
// 16-bit length) pushed and demuxed one by one, repeated, reordered or cut
// as the input says.
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/asf.h"
#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  ts_zqapi_asf *asf = zqapi_open_asf();
  asf->nsc_mode = 1;
  for (std::size_t at = 0; at + 2 <= size;) {
    std::size_t n = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (n > size - at) n = size - at;
    asf->push(asf, data + at, n);
    at += n;
    asf->demux(asf);
    // Every datagram is consumed whole once the header is in.
    if (asf->data_object != nullptr && asf->fifo != nullptr && zqapi_get_buffer_size(asf->fifo) != 0) std::abort();
    while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
      for (const ts_zqapi_asf_payload *pl = p->payload; pl != nullptr; pl = pl->next)
        if (pl->payload_data + pl->payload_data_length > p->packet + p->packet_length) std::abort();
      asf->free_data_packet(p);
    }
  }
  zqapi_close_asf(asf);
  return 0;
}
