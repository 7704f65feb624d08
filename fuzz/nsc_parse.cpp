// The NSC station file parser and value decoder on arbitrary bytes: no crash,
// no leak, no write past a decoded value's stated length, and the entries
// must not depend on how the text was cut into pushes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "source.zqapi/puts.h"

namespace {

void add(std::string &out, const char *text) {
  out += text != nullptr ? text : "(null)";
  out += '\x01';
}

std::string parse(const std::uint8_t *data, std::size_t size, std::size_t piece) {
  ts_zqapi_nsc *nsc = zqapi_open_nsc();
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = (piece == 0 || piece > size - at) ? size - at : piece;
    if (nsc->push(nsc, data + at, length) != 1) std::abort();
    at += length;
  }
  if (nsc->push(nsc, nullptr, 0) != 1) std::abort();
  std::string out;
  for (const ts_zqapi_nsc_node *n = nsc->head; n != nullptr; n = n->next) {
    out += std::to_string(n->type) + "/" + std::to_string(n->key) + "/" + std::to_string(n->number) + "/" +
           std::to_string(n->size) + ":";
    add(out, n->section);
    add(out, n->name);
    add(out, n->value);
    add(out, n->text);
    if ((n->data == nullptr) != (n->size == 0)) std::abort();
    if (n->data != nullptr) out.append(reinterpret_cast<const char *>(n->data), n->size);
    // The header walk reads within the data whatever it holds.
    if (n->size > 0) zqapi_nsc_walk_asf_header(n->data, n->size, 0, nullptr);
  }
  zqapi_close_nsc(nsc);
  return out;
}

// The decoder straight on the bytes, into an area exactly as large as the
// capacity it is given (ASan sees any write past it).
void decode(const std::uint8_t *data, std::size_t size, std::size_t capacity) {
  std::unique_ptr<unsigned char[]> out(new unsigned char[capacity]);
  t_zqapi_uint key = 0;
  t_zqapi_int error = 0;
  const t_zqapi_ssize n =
      zqapi_decode_nsc_value_n(reinterpret_cast<const char *>(data), size, out.get(), capacity, &key, &error);
  if (n >= 0 && (static_cast<std::size_t>(n) >= capacity || key > 0xFFFF)) std::abort();
  if (n < 0 && error == def_zqapi_nsc_decode_ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  g_zqapi_disable_console = 1;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  decode(data, size, 1 + mode % 64);
  const std::string whole = parse(data, size, 0);
  if (parse(data, size, 1 + mode % 13) != whole) std::abort();
  return 0;
}
