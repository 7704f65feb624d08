// The FTP reply reader gives the same replies whatever the cut, keeps no line
// longer than its cap, and the reply-text parsers accept only what they
// promise (PASV numbers 0..255 and a port, EPSV ports 1..65535).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "source/ftp.h"

namespace {

using replies = std::vector<std::pair<int, std::string>>;

// Feeds the bytes piece by piece and pushes each piece until it is used up. Complete replies are
// collected as code and text; the first error is recorded as a single -1 entry and ends the read.
replies read(const std::uint8_t *p, std::size_t n, std::uint8_t seed) {
  ts_corvex_ftp_reply_reader reader;
  replies out;
  unsigned step = seed;
  std::size_t at = 0;
  while (at < n) {
    step = step * 1103515245u + 12345u;
    // Seed 0 sends everything left as one piece; otherwise the generator gives pieces of 1 to 13
    // bytes.
    std::size_t piece = seed == 0 ? n - at : 1 + (step >> 16) % 13;
    if (piece > n - at) piece = n - at;
    const std::uint8_t *data = p + at;
    std::size_t left = piece;
    while (left > 0) {
      std::size_t used = 0;
      // The reader may take only part of what it is offered, so the rest is pushed again from the
      // new position.
      const int r = corvex_ftp_reply_push(&reader, data, left, &used);
      if (used > left) std::abort();
      if (r < 0) {
        out.emplace_back(-1, std::string());
        return out;
      }
      // The line cap must hold after every push, not only when a reply ends.
      if (reader.line.size() > def_corvex_ftp_max_line) std::abort();
      if (r == 1) {
        if (reader.code < 0 || reader.code > 999) std::abort();
        out.emplace_back(reader.code, reader.text);
      }
      data += used;
      left -= used;
      // On 0 the reader wants more input, so the loop moves on to the next piece.
      if (r == 0) break;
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
  const replies whole = read(data, size, 0);
  // The OR with 1 keeps the seed nonzero, so this read always uses the cut path.
  if (read(data, size, seed | 1) != whole) std::abort();
  for (const auto &r : whole) {
    // The error marker has no text to parse.
    if (r.first < 0) continue;
    unsigned char address[4];
    int port = 0;
    if (corvex_ftp_parse_pasv(r.second.c_str(), address, &port) == 1 && (port < 1 || port > 65535)) std::abort();
    if (corvex_ftp_parse_epsv(r.second.c_str(), &port) == 1 && (port < 1 || port > 65535)) std::abort();
    t_zqapi_uint64 value = 0;
    // A parsed SIZE must fit in a signed 64-bit value.
    if (corvex_ftp_parse_size(r.second.c_str(), &value) == 1 && value > 0x7FFFFFFFFFFFFFFFull) std::abort();
  }
  return 0;
}
