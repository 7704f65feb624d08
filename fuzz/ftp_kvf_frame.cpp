// kvf frames arrive from the server: lengths are checked before use and the
// text never outgrows its frame.
#include <cstdint>
#include <string>

#include "source.zqapi/ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ts_corvex_seed_key key{};
  const unsigned char user_key[16] = {1, 2, 3, 4};
  corvex_seed_set_key(&key, user_key);
  zqapi_ftp_kvf_decoder decoder;
  decoder.set_key(key);
  decoder.push(data, size);
  std::string text;
  t_zqapi_size frame = 0, length = 0;
  t_zqapi_int r;
  while ((r = decoder.pull(text, frame, length)) == zqapi_ftp_kvf_decoder::def_text)
    if (text.size() + 2 > frame || frame > 65535) __builtin_trap();
  return 0;
}
