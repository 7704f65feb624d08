// Index file reader over arbitrary file contents: loading must never read
// out of bounds or allocate beyond its caps, and playing, trick play and
// seeking on whatever loaded must end within the table.  The first byte picks
// the play mode; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "source.zqapi/exception.h"
#include "source.zqapi/ps.h"
#include "source.zqapi/tsindexer.h"
#include "tests/support/tsindex_reference.h"

namespace {
std::int64_t g_now = 0;
std::int64_t now_ms(void *) { return g_now; }
void sleep_ms(void *, std::int64_t ms) {
  if (ms < 0 || ms > 1000) std::abort();  // pacing is capped at one second
  g_now += ms;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  // The same bytes as elementary-stream data: the fast start-code scan of the
  // builder agrees with the helpers.  The byte-by-byte reference walk costs
  // most of a run, and a start code is four bytes, so its head suffices.
  const std::size_t es_size = std::min<std::size_t>(size - 1, 2048);
  for (unsigned codec : {0x1000040AU, 0x10000200U}) {
    const unsigned reference = tsindex_reference_flags(codec, 1, data + 1, es_size);
    if (zqapi_tsindexer_entry_flags(codec, 1, data + 1, es_size) != reference) std::abort();
  }
  const int fd = memfd_create("tsindex", 0);
  if (fd < 0) return 0;
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ts_zqapi_tsindexer *t = zqapi_open_tsindexer();
  t->clock = ts_zqapi_tsindexer_clock{now_ms, sleep_ms, nullptr};
  t->limit_load_size = 1024 * 28;  // small window: shifts happen on small inputs
  if (t->load_file(t, path) == 1) {
    static const int scales[] = {0, 1, 4, -4, -1, 16, -16, 2};
    t->set_scale(t, scales[mode & 7]);
    if ((mode & 0x08) != 0) t->set_time(t, 1001 + static_cast<std::uint64_t>(mode) * 37);
    for (int n = 0; n < 3000; ++n) {
      t_zqapi_size got = 0;
      t_zqapi_int end = 0;
      unsigned char *block = t->get_packet(t, &got, &end);
      if (block != nullptr && got > (2U << 20)) std::abort();
      std::free(block);
      if (t->loaded_indices > t->limit_load_index) std::abort();
      if (end != 0) break;
    }
    if ((mode & 0x10) != 0) t->set_time(t, 5000);
  }
  zqapi_close_tsindexer(t);
  close(fd);
  return 0;
}
