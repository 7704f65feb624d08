// Any chunking of the client's bytes gives the bytes and window sizes of one
// push, and both equal those of a decoder written the plain way: a whole
// message parsed front to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "source/telnet_filter.h"

namespace {

struct decoded {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<int, int>> windows;
  bool operator==(const decoded &) const = default;
};

void on_window(void *context, std::uint16_t columns, std::uint16_t rows) {
  static_cast<decoded *>(context)->windows.emplace_back(columns, rows);
}

// One command starting with the IAC at i; returns where reading goes on.
std::size_t command(const std::uint8_t *p, std::size_t n, std::size_t i, decoded &d, void (*data)(decoded &, std::uint8_t)) {
  if (i + 1 >= n) return n;
  const std::uint8_t c = p[i + 1];
  if (c == 255) {
    data(d, 255);
    return i + 2;
  }
  if (c >= 251) return i + 3;
  if (c != 250) return i + 2;
  if (i + 2 >= n) return n;
  const std::uint8_t option = p[i + 2];
  std::vector<std::uint8_t> body;
  std::size_t j = i + 3;
  for (;;) {
    if (j >= n) return n;
    if (p[j] != 255) {
      body.push_back(p[j++]);
    } else if (j + 1 >= n) {
      return n;
    } else if (p[j + 1] == 255) {
      body.push_back(255);
      j += 2;
    } else if (p[j + 1] == 240) {
      if (option == 31 && body.size() == 4) d.windows.emplace_back(body[0] << 8 | body[1], body[2] << 8 | body[3]);
      return j + 2;
    } else {
      return j;  // broken off: the IAC at j is read as a command of its own
    }
  }
}

bool g_cr = false;
void data_byte(decoded &d, std::uint8_t c) {
  if (g_cr && (c == 0 || c == '\n')) {
    g_cr = false;
    return;
  }
  g_cr = c == '\r';
  d.bytes.push_back(c);
}

decoded reference(const std::uint8_t *p, std::size_t n) {
  decoded d;
  g_cr = false;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != 255) {
      data_byte(d, p[i++]);
    } else {
      i = command(p, n, i, d, data_byte);
    }
  }
  return d;
}

decoded chunked(const std::uint8_t *p, std::size_t n, std::uint8_t seed) {
  ts_corvex_telnet_filter filter;
  decoded d;
  std::vector<std::uint8_t> buffer(p, p + n);
  std::size_t at = 0;
  unsigned step = seed;
  while (at < n) {
    step = step * 1103515245u + 12345u;
    const std::size_t piece = seed == 0 ? n : std::min<std::size_t>(n - at, 1 + (step >> 16) % 9);
    const std::size_t kept = corvex_telnet_filter_push(&filter, buffer.data() + at, piece, buffer.data() + at, on_window, &d);
    if (kept > piece) std::abort();
    d.bytes.insert(d.bytes.end(), buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(at + kept));
    at += piece;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  ++data;
  --size;
  const decoded whole = chunked(data, size, 0);
  if (!(chunked(data, size, seed | 1) == whole)) std::abort();
  if (!(reference(data, size) == whole)) std::abort();
  return 0;
}
