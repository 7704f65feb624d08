// URL texts come from command lines, station files and server redirects.
#include <cstdint>
#include <cstring>
#include <string>

#include "source.zqapi/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Cut at the first NUL, because the parser takes a C string.
  text.resize(std::strlen(text.c_str()));
  ts_zqapi_uri *uri = zqapi_open_uri(text.c_str());
  if (uri != nullptr) {
    zqapi_get_uri_option(uri, "ch");
    zqapi_get_uri_port64(uri);
    // Every option in the parsed list must carry an item, checked after the lookups above have run
    // on it.
    for (ts_zqapi_uri_option *o = uri->option_head; o != nullptr; o = o->next) {
      if (o->item == nullptr) __builtin_trap();
    }
    zqapi_close_uri(uri);
  }
  return 0;
}
