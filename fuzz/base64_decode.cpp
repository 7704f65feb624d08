// The Base64 decoder on arbitrary text: the first byte picks the alphabet,
// garbage handling and a piece size.  Decoding in pieces must give the same
// bytes and verdict as decoding whole, and whatever decodes must survive an
// encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source/base64.h"

namespace {

struct outcome {
  std::string bytes;
  int result = 1;
};

outcome decode(const std::uint8_t *data, std::size_t size, t_zqapi_int alphabet, t_zqapi_int ignore,
               std::size_t piece) {
  ts_corvex_base64_decoder d;
  corvex_base64_decoder_init(&d, alphabet, ignore);
  outcome o;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    if (corvex_base64_decode_update(&d, data + at, n, o.bytes) < 0) o.result = -1;
  }
  if (corvex_base64_decode_final(&d, o.bytes) < 0) o.result = -1;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  const t_zqapi_int alphabet = (mode & 1) != 0 ? def_corvex_base64_url : def_corvex_base64_standard;
  const t_zqapi_int ignore = (mode & 2) != 0 ? 1 : 0;
  const std::size_t piece = 1 + (mode >> 2);

  const outcome whole = decode(data, size, alphabet, ignore, size + 1);
  const outcome pieces = decode(data, size, alphabet, ignore, piece);
  if (whole.result != pieces.result || whole.bytes != pieces.bytes) std::abort();
  if (whole.bytes.size() > size / 4 * 3 + 3) std::abort();

  if (whole.result == 1) {
    ts_corvex_base64_encoder e;
    corvex_base64_encoder_init(&e, alphabet, 1 + mode % 80, mode & 1);
    std::string text;
    corvex_base64_encode_update(&e, whole.bytes.data(), whole.bytes.size(), text);
    corvex_base64_encode_final(&e, text);
    if ((mode & 1) != 0) {
      // The extension's backslashes are garbage to the decoder.
      const outcome back = decode(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), alphabet, 1, 7);
      if (back.result != 1 || back.bytes != whole.bytes) std::abort();
    } else {
      const outcome back = decode(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), alphabet, 0, 5);
      if (back.result != 1 || back.bytes != whole.bytes) std::abort();
    }
  }
  return 0;
}
