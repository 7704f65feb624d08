// Orunet packets arrive from the network: the header parser on the raw bytes,
// then the whole stream reader and reassembly on the same bytes as a stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "oru/oru.h"
#include "oru/orunet.h"

// Each input goes through two stages: the header parser on the raw bytes, then the same bytes fed
// to the stream reader through a local socket pair.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ts_oru_orunet *h = nullptr;
  // Returning early here means every later step has a live handle, and every other path deletes it
  // at the end.
  if (oru_xapi_orunet_init_with_version(&h, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return 0;
  ts_oru_packet_info info;
  // The destination id is read from the four bytes at offset 6, and inputs shorter than 10 bytes
  // get 0.
  info.dst_id = size >= 10 ? oru_xapi_le32(data + 6) : 0;
  if (oru_mapi_orunet_parse_main_header(h, &info, data, size) == def_oru_ok) {
    // An accepted header must put the body at or past byte 32 and no further than the end of the
    // input.
    if (info.body_offset < 32 || info.body_offset > size) __builtin_trap();
  }
  int pair[2];
  // The cap on size matches max_total_size below, 1 << 16 = 65536.
  if (size <= 65536 && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
    if (write(pair[1], data, size) == static_cast<ssize_t>(size)) {
      // Shutting the write side lets the reader see end of stream after the bytes rather than wait
      // out its timeout.
      shutdown(pair[1], SHUT_WR);
      h->protocol_type = def_oru_orunet_unix;
      h->socket = pair[0];
      h->timeout_ms = 10;
      h->version = 1;
      h->last_error = 0;
      h->max_packet_size = 4096;
      h->max_total_size = 1 << 16;
      ts_oru_packet_info whole;
      whole.dst_id = info.dst_id;
      if (oru_xapi_orunet_rx_data_fill(h, &whole) == def_oru_ok) {
        // A successful fill must hold the whole message, and a non-empty one must have a body.
        if (whole.size != whole.total_size || (whole.size > 0 && whole.body == nullptr)) __builtin_trap();
        if (whole.size > 0) {
          // A volatile read of the last byte lets a sanitizer catch a body shorter than size.
          volatile unsigned char sink = static_cast<unsigned char *>(whole.body)[whole.size - 1];
          (void)sink;
        }
        oru_mapi_release_packet_info(&whole);
      } else if (whole.body != nullptr) {
        __builtin_trap();
      }
    }
    close(pair[1]);
    // The handle closes pair[0].
  }
  oru_xapi_orunet_delete(&h);
  return 0;
}
