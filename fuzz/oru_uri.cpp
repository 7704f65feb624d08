// Session names and URI parts arrive from command lines, station files and
// peers: parsing must never crash, a composed record must read back the same,
// and percent-decoding must undo percent-encoding for any bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "oru/heap.h"
#include "oru/uri.h"

namespace {

bool same(const char *a, const char *b) { return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first byte picks the safe set, the rest is the input.
  static const char *const safes[] = {nullptr, "/", ":/?#[]@!$&'()*+,;=", "% ~"};
  const char *safe = size > 0 ? safes[data[0] & 3] : nullptr;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, std::strlen(bytes.c_str()));

  ts_oru_uri *uri = oru_iapi_parse_uri(text.c_str());
  if (uri != nullptr) {
    if (uri->host == nullptr || uri->port < -1 || uri->port > 65535) __builtin_trap();
    char *again = oru_iapi_compose_uri(uri);
    if (again != nullptr) {
      ts_oru_uri *back = oru_iapi_parse_uri(again);
      if (back == nullptr || !same(back->host, uri->host) || back->port != uri->port || !same(back->path, uri->path) ||
          !same(back->user, uri->user) || !same(back->scheme, uri->scheme))
        __builtin_trap();
      oru_iapi_free_uri(back);
      oru_xapi_free(again);
    }
    char *authority = oru_iapi_make_authority(uri->host, uri->port);
    if (authority != nullptr) oru_xapi_free(authority);
    oru_iapi_free_uri(uri);
  }

  std::uint64_t encoded_size = 0;
  char *encoded = oru_iapi_percent_encode(bytes.data(), bytes.size(), safe, &encoded_size);
  if (encoded == nullptr || encoded_size < bytes.size() || encoded_size > 3 * static_cast<std::uint64_t>(bytes.size()))
    __builtin_trap();
  std::uint64_t decoded_size = 0;
  auto *decoded = static_cast<char *>(oru_iapi_percent_decode_bytes(encoded, encoded_size, &decoded_size));
  if (decoded == nullptr || decoded_size != bytes.size() || std::memcmp(decoded, bytes.data(), bytes.size()) != 0)
    __builtin_trap();
  oru_xapi_free(decoded);
  oru_xapi_free(encoded);

  // The input itself as escaped text: either refused or shorter, and a C
  // string result never hides a NUL.
  char *plain = oru_iapi_percent_decode(text.c_str(), &decoded_size);
  if (plain != nullptr) {
    if (decoded_size > text.size() || std::strlen(plain) != decoded_size) __builtin_trap();
    oru_xapi_free(plain);
  }
  return 0;
}
