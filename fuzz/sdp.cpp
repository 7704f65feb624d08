// Session description reader on arbitrary bytes: no crash, no leak, bounded
// records, and the records must not depend on how the text was cut into
// pushes.  The first byte picks the cut; the rest is the description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/npt.h"
#include "source.zqapi/sdp.h"
#include "tests/support/sdp_dump.h"

namespace {

std::string parse(const std::uint8_t *data, std::size_t size, std::size_t piece) {
  ts_zqapi_sdp *sdp = zqapi_open_sdp();
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = (piece == 0 || piece > size - at) ? size - at : piece;
    if (sdp->push(sdp, data + at, length) != static_cast<t_zqapi_ssize>(length)) std::abort();
    at += length;
  }
  if (sdp->push(sdp, nullptr, 0) != 0) std::abort();
  if (sdp->media_count > def_zqapi_sdp_max_media || sdp->line_count > def_zqapi_sdp_max_lines) std::abort();
  // What the RTSP client asks of a description.
  for (t_zqapi_int media = -1; media < sdp->media_count; ++media) {
    const ts_zqapi_sdp_list *m = zqapi_find_sdp_media(sdp, media);
    if (media >= 0 && m == nullptr) std::abort();
    const ts_zqapi_sdp_list *range = zqapi_find_sdp_attribute(sdp, media, "range");
    if (range != nullptr && range->a.value != nullptr) {
      t_zqapi_int64 start = 0;
      t_zqapi_int64 end = 0;
      zqapi_npt_range_string_to_time(std::string_view(range->a.value), &start, &end);
    }
    for (auto *f = m != nullptr ? m->m.fmt : nullptr; f != nullptr; f = f->next) {
      zqapi_find_sdp_rtpmap(sdp, media, f->format);
      zqapi_get_sdp_fmtp_value(zqapi_find_sdp_fmtp(sdp, media, f->format), "config");
    }
  }
  std::string out = support::sdp_dump(sdp);
  zqapi_close_sdp(sdp);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  if (parse(data, size, 0) != parse(data, size, piece)) std::abort();
  return 0;
}
