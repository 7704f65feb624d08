// RTP packets through the RTSP client's payload formats on arbitrary bytes:
// no crash, no leak, queued bytes within the queue cap, H.264 units always
// behind a start code, ADTS frames with a length that matches them.  Input:
// a sequence of (channel byte, 16-bit big-endian length, bytes) records,
// pushed into a session like VLC's (H.264 on channel 0, AAC on channel 2,
// their RTCP on 1 and 3), into a transport stream session and into an ASF
// session.  The same records also go, as the pieces of a byte stream, into
// the TCP data connections of a session like Kasenna's (RTP behind 16-bit
// lengths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/isma.h"
#include "source.zqapi/puts.h"

namespace {

const char k_two_media[] =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QADQ==,aOvj\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\n"
    "a=fmtp:96 config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3\r\n";

ts_zqapi_isma *session(const char *sdp) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->set_uri(isma, "rtsp://127.0.0.1/s");
  zqapi_isma_parse_sdp(isma, sdp, "");
  isma->base.transport.protocol = def_zqapi_isma_protocol_rtp;
  isma->max_queue_bytes = 65536;
  return isma;
}

void check_and_drain(ts_zqapi_isma *isma) {
  if (isma->session.queue_bytes > isma->max_queue_bytes) std::abort();
  while (ts_zqapi_isma_packet *p = isma->session.queue) {
    isma->session.queue = p->next;
    const std::string bytes(reinterpret_cast<char *>(p->data), p->size);
    if (p->media != nullptr && p->media->codec_id == 0x1000040A && bytes.compare(0, 4, std::string("\0\0\0\1", 4)) != 0)
      std::abort();
    if (p->media != nullptr && p->media->codec_id == 0x20000400) {
      for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 7 || static_cast<unsigned char>(bytes[at]) != 0xFF) std::abort();
        const std::size_t length = ((static_cast<unsigned char>(bytes[at + 3]) & 3u) << 11) |
                                   (static_cast<unsigned char>(bytes[at + 4]) << 3) |
                                   (static_cast<unsigned char>(bytes[at + 5]) >> 5);
        if (length < 7 || length > bytes.size() - at) std::abort();
        at += length;
      }
    }
    isma->free_packet(isma, p);
  }
  isma->session.queue_tail = nullptr;
  isma->session.queue_count = 0;
  isma->session.queue_bytes = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  g_zqapi_disable_console = 1;
  ts_zqapi_isma *two = session(k_two_media);
  ts_zqapi_isma *ts = session("v=0\r\nm=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n");
  ts_zqapi_isma *asf = session("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 x-asf-pf/1000\r\n");
  asf->session.payload_format = def_zqapi_isma_payload_asf;
  ts_zqapi_isma *stream = session(k_two_media);
  for (std::size_t at = 0; size - at >= 3;) {
    const int channel = data[at] & 3;
    std::size_t length = (static_cast<std::size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    zqapi_isma_push_packet(two, channel, data + at, length);
    zqapi_isma_push_packet(ts, channel & 1, data + at, length);
    zqapi_isma_push_packet(asf, channel & 1, data + at, length);
    if (ts->session.queue_bytes % 188 != 0) std::abort();
    check_and_drain(two);
    check_and_drain(ts);
    check_and_drain(asf);
    if (!stream->session.media.empty()) {
      ts_zqapi_isma_media *m = stream->session.media[channel >> 1 < static_cast<int>(stream->session.media.size()) ? channel >> 1 : 0];
      zqapi_isma_push_stream(stream, m, channel & 1, data + at, length);
      if (m->stream_rx[channel & 1].size() > 65537) std::abort();
      check_and_drain(stream);
    }
    at += length;
  }
  zqapi_close_isma(two);
  zqapi_close_isma(ts);
  zqapi_close_isma(asf);
  zqapi_close_isma(stream);
  return 0;
}
