// FTP replies arrive from the server: the reader must stay within its line
// limits and give the same lines whatever the cut.
#include <cstdint>
#include <string>
#include <vector>

#include "source.zqapi/ftp.h"

namespace {

std::vector<std::string> lines(const std::uint8_t *data, std::size_t size, std::size_t piece) {
  zqapi_ftp_reply_reader reader;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(piece, size - at);
    reader.push(data + at, n);
    at += n;
    ts_zqapi_ftp_reply_line line;
    t_zqapi_int r;
    while ((r = reader.pull(line)) != zqapi_ftp_reply_reader::def_need_more) {
      if (r < 0 && r != zqapi_ftp_reply_reader::def_malformed) return out;
      if (r == zqapi_ftp_reply_reader::def_line) {
        if (line.code < 0 || line.code > 999 || line.text.size() > def_zqapi_ftp_reply_line_limit) __builtin_trap();
        out.push_back(std::to_string(line.code) + (line.more ? "-" : " ") + line.text);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (lines(data, size, size == 0 ? 1 : size) != lines(data, size, 1)) __builtin_trap();
  return 0;
}
