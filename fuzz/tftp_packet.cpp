// TFTP datagrams arrive from the network.
#include <cstdint>

#include "source.zqapi/tftp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ts_zqapi_tftp_packet packet;
  if (zqapi_parse_tftp_packet(data, size, &packet) == 1 && packet.opcode == 3) {
    // A data packet (opcode 3) carries at most 512 bytes, and its payload must run exactly to the
    // end of the datagram.
    if (packet.size > 512 || packet.data + packet.size != data + size) __builtin_trap();
  }
  return 0;
}
