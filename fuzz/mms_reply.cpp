// The MMS reply reader gives the same messages whatever the cut, never holds
// more than one bounded message, never awaits a command longer than its cap,
// and stays failed after a protocol error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "source.zqapi/mms.h"

namespace {

using message = std::tuple<int, t_zqapi_uint, t_zqapi_uint, t_zqapi_uint, std::vector<std::uint8_t>>;

std::vector<message> read(const std::uint8_t *p, std::size_t n, std::uint8_t seed) {
  ts_zqapi_mms_reply_reader reader;
  std::vector<message> out;
  unsigned step = seed;
  std::size_t at = 0;
  while (at < n) {
    step = step * 1103515245u + 12345u;
    // Cut reads use pieces of 1 to 1400 bytes.
    std::size_t piece = seed == 0 ? n - at : 1 + (step >> 16) % 1400;
    if (piece > n - at) piece = n - at;
    const std::uint8_t *data = p + at;
    std::size_t left = piece;
    while (left > 0) {
      std::size_t used = 0;
      // The push may consume only part of the piece; the loop repeats until all of it is used.
      const int r = reader.push(data, left, &used);
      if (used > left) std::abort();
      // The reader must never hold more than the command cap plus 16 bytes.
      if (reader.pending() > def_zqapi_mms_max_command + 16) std::abort();
      if (r < 0) {
        // After an error the reader must report failed with error text, and a further push must
        // return -1 and use nothing.
        if (!reader.failed() || reader.error().empty()) std::abort();
        if (reader.push(data, left, &used) != -1 || used != 0) std::abort();
        out.emplace_back(-1, 0, 0, 0, std::vector<std::uint8_t>());
        return out;
      }
      if (r == 1) {
        ts_zqapi_mms_message m;
        if (!reader.take(m)) std::abort();
        if (m.kind == ts_zqapi_mms_message::command) {
          // A command's body must be 32 bytes shorter than its length; a length of 100 gives a
          // 68-byte body.
          if (m.length > def_zqapi_mms_max_command || m.body.size() + 48 != m.length + 16) std::abort();
          out.emplace_back(2, m.message_id, m.parameter1, m.parameter2, std::move(m.body));
        } else {
          // Data packets are only of type 2 or 4.
          if (m.packet_type != 2 && m.packet_type != 4) std::abort();
          out.emplace_back(1, m.packet_sequence, m.packet_type, m.packet_flags, std::move(m.body));
        }
      } else if (used != left) {
        std::abort();
      }
      data += used;
      left -= used;
    }
    at += piece;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  ++data;
  --size;
  const std::vector<message> whole = read(data, size, 0);
  // Random cuts and then one-byte-step cuts must both match the whole read.
  if (read(data, size, seed | 1) != whole) std::abort();
  if (read(data, size, 1) != whole) std::abort();
  return 0;
}
