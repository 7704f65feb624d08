// RTSP/HTTP response reader on arbitrary bytes: no crash, no leak, bounded
// memory, and the messages must not depend on how the bytes were cut into
// pushes.  The first byte picks the cut and the reader's mode; the rest is
// what a server sent.  Every message is also taken in by a client, as the
// method runner would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/isma.h"
#include "source.zqapi/puts.h"

namespace {

std::string run(const std::uint8_t *data, std::size_t size, std::size_t piece, std::uint8_t mode) {
  ts_zqapi_isma_reader *r = zqapi_open_isma_reader();
  r->http_method = mode & 1;
  r->http_raw = (mode >> 1) & 1;
  r->wms_frames = (mode >> 2) & 1;
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->set_uri(isma, "rtsp://127.0.0.1/s");
  zqapi_isma_push_method(isma, def_zqapi_isma_method_setup);
  ts_zqapi_isma *media_session = zqapi_open_isma();
  media_session->set_uri(media_session, "rtsp://127.0.0.1/s");
  zqapi_isma_parse_sdp(media_session, "v=0\r\nm=video 0 RTP/AVP 33\r\n", "");
  std::string out;
  std::string raw;
  t_zqapi_int last = 0;
  for (std::size_t at = 0; at < size && last >= 0;) {
    const std::size_t length = (piece == 0 || piece > size - at) ? size - at : piece;
    if (zqapi_push_isma_reader(r, data + at, length) < 0) break;
    at += length;
    ts_zqapi_isma_message m;
    while ((last = zqapi_pull_isma_reader(r, &m)) == 1) {
      if (m.headers.size() > def_zqapi_isma_max_header_block / 2 ||
          m.entity.size() >= def_zqapi_isma_max_entity || m.data.size() > 65536) {
        std::abort();
      }
      if (m.kind == def_zqapi_isma_message_data) {
        raw += m.data;
        continue;
      }
      if (m.kind == def_zqapi_isma_message_frame) {
        // Frames as RTP or RTCP into a transport stream session.
        const auto *bytes = reinterpret_cast<const unsigned char *>(m.data.data());
        ts_zqapi_isma_rtp rtp{};
        if (zqapi_isma_parse_rtp(bytes, m.data.size(), &rtp) == 1 &&
            rtp.payload_offset + rtp.payload_size > m.data.size()) {
          std::abort();
        }
        zqapi_isma_push_packet(media_session, m.channel & 1, bytes, m.data.size());
        if (media_session->session.queue_bytes % 188 != 0) std::abort();
      }
      out += std::to_string(m.kind) + "|" + m.protocol + "|" + std::to_string(m.status) + "|" +
             std::to_string(m.method) + "|" + m.reason + "|" + std::to_string(m.headers.size()) + "|" + m.entity +
             "|" + std::to_string(m.channel) + "|" + m.data + "\n";
      zqapi_isma_take_message(isma, m, def_zqapi_isma_method_setup);
      // An entity as a session description: the media list it gives must
      // stay within its caps.
      if (!m.entity.empty() && zqapi_isma_parse_sdp(isma, m.entity, isma->get.content_base) == 1) {
        if (isma->session.media.size() > static_cast<std::size_t>(def_zqapi_isma_max_media)) std::abort();
        for (const ts_zqapi_isma_media *media : isma->session.media) {
          if (media->rtcp_channel > 255) std::abort();
        }
      }
    }
  }
  if (zqapi_get_buffer_size(r->rx) > size) std::abort();
  out += "raw=" + raw + "\nerror=" + r->error + "\n";
  out += std::to_string(media_session->session.queue_bytes) + "\n";
  zqapi_close_isma(media_session);
  zqapi_close_isma(isma);
  zqapi_close_isma_reader(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  g_zqapi_disable_console = 1;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t piece = 1 + (data[0] >> 3) % 16;
  ++data;
  --size;
  if (run(data, size, 0, mode) != run(data, size, piece, mode)) std::abort();
  return 0;
}
