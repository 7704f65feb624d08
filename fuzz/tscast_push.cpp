// The caster fed transport streams of any shape, in pieces and with a part
// size chosen by the first two bytes, on a clock that only moves when it
// sleeps and a send that records.  Every whole packet the demultiplexer
// finds must go out once, in order, and no part may cut a packet or pass
// the part size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/ts.h"
#include "source.zqapi/tscast.h"

namespace {

struct recorder {
  std::int64_t now = 1000000;
  std::size_t limit = 0;
  std::string sent;
};

t_zqapi_int64 read_clock(void *c) { return static_cast<recorder *>(c)->now; }
t_zqapi_int sleep_until(void *c, t_zqapi_int64 deadline) {
  auto *r = static_cast<recorder *>(c);
  if (deadline > r->now) r->now = deadline;
  return 1;
}
t_zqapi_int send(void *c, const void *data, t_zqapi_size size) {
  auto *r = static_cast<recorder *>(c);
  const auto *bytes = static_cast<const char *>(data);
  if (size == 0 || size % 188 != 0 || size > r->limit) std::abort();
  for (t_zqapi_size at = 0; at < size; at += 188)
    if (static_cast<std::uint8_t>(bytes[at]) != 0x47) std::abort();
  r->sent.append(bytes, size);
  return static_cast<t_zqapi_int>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] * 7u;
  const t_zqapi_uint part_setting = data[1] < 16 ? 0 : data[1] * 13u;
  data += 2;
  size -= 2;

  recorder r;
  r.limit = zqapi_tscast_part_size(part_setting);
  ts_zqapi_tscast *c = zqapi_open_tscast();
  if (c == nullptr) std::abort();
  zqapi_set_tscast_seam(c, read_clock, sleep_until, send, &r);
  c->part_size = part_setting;
  for (std::size_t at = 0; at < size; at += piece) {
    if (c->push(c, data + at, size - at < piece ? size - at : piece) != 1) std::abort();
  }
  zqapi_close_tscast(c);

  // What a demultiplexer alone finds in the same bytes.
  std::string packets;
  ts_zqapi_ts *ts = zqapi_open_ts();
  ts->push(ts, data, size);
  while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) {
    packets.append(reinterpret_cast<const char *>(p->data), 188);
    ts->free_packet(p);
  }
  const bool probed = ts->ts_packet_size != 0;
  zqapi_close_ts(ts);
  // The same packets, once and in order; a stream too short for the probe
  // is still sent whole at close.
  if (probed ? r.sent != packets : r.sent.compare(0, packets.size(), packets) != 0) std::abort();
  return 0;
}
