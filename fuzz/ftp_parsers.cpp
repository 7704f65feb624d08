// PASV, EPSV, SIZE and PWD reply texts come from the server.
#include <cstdint>
#include <string>

#include "source.zqapi/ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The length is kept so NUL bytes stay in, but the parsers read through c_str and so stop at the
  // first NUL.
  const std::string text(reinterpret_cast<const char *>(data), size);
  unsigned char address[4];
  t_zqapi_int port = 0;
  // PASV and EPSV may only succeed with a port from 1 to 65535.
  if (zqapi_ftp_parse_pasv(text.c_str(), address, port) && (port <= 0 || port > 65535)) __builtin_trap();
  if (zqapi_ftp_parse_epsv(text.c_str(), port) && (port <= 0 || port > 65535)) __builtin_trap();
  t_zqapi_uint64 value = 0;
  if (zqapi_ftp_parse_size(text.c_str(), value) && value > static_cast<t_zqapi_uint64>(INT64_MAX)) __builtin_trap();
  std::string directory;
  // A directory parsed from a PWD reply must be strictly shorter than the reply text.
  if (zqapi_ftp_parse_pwd(text.c_str(), directory) && directory.size() >= text.size()) __builtin_trap();
  return 0;
}
