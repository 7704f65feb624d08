// HTTP sources ("http", "https", "mmshttp"), direct: the RTSP client in its
// HTTP mode sends one GET (following redirects) and the body is taken
// packet by packet inside the consumer's call.  Plain HTTP ends at the
// announced length, or at the server's close when there is none; MMS over
// HTTP carries Windows Media frames and its ASF header goes out first.
#include <strings.h>

#include <mutex>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_isma.h"

namespace {

constexpr int def_max_redirects = 8;

bool redirect_status(t_zqapi_int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of a URL text ("" when it has none).
std::string scheme_of(const std::string &url) {
  const std::size_t at = url.find("://");
  if (at == std::string::npos || url.find('/') < at) return "";
  return url.substr(0, at);
}

t_zqapi_int http_start(ts_zqapi_stream *stream, bool mms) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (shadow->secure != 0) {
    // Nothing may go out in plain text to a server that expects TLS.
    ZQAPI_FAILF("https is not supported (no TLS in this build) [uri=%s]", stream->uri->uri);
    return 0;
  }
  std::string url = stream->uri->uri;
  for (int redirects = 0;;) {
    ts_zqapi_isma *isma = zqapi_stream_isma_open(stream);
    if (!ZQAPI_CHECK(isma != nullptr, "s_shadow_context->isma != ((struct ts_zqapi_isma *)0)")) return 0;
    isma->config.http_mode = 1;
    isma->config.mms_mode = mms ? 1 : 0;
    if (isma->set_uri(isma, "%s", url.c_str()) != 1) {
      ZQAPI_FAIL("invalid uri");
      return 0;
    }
    if (isma->connect(isma) != 1) {
      ZQAPI_FAIL("can not connect");
      return 0;
    }
    const t_zqapi_int result = isma->method(isma, def_zqapi_isma_method_http_get);
    if (result == 1) break;
    const std::string location = isma->get.location;
    if (result == 0 && redirect_status(isma->get.status) && !location.empty()) {
      ++redirects;
      if (redirects > def_max_redirects) {
        ZQAPI_FAILF("too many redirect count [count=%d, redirect=\"%s\"]", redirects, location.c_str());
        return 0;
      }
      const std::string next = zqapi_stream_http_resolve(url, location);
      const std::string scheme = scheme_of(next);
      if (strcasecmp(scheme.c_str(), "https") == 0) {
        ZQAPI_FAILF("https is not supported (no TLS in this build) [redirect=\"%s\"]", next.c_str());
        return 0;
      }
      if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "mmshttp") != 0) {
        ZQAPI_FAILF("redirect to another protocol refused [redirect=\"%s\"]", next.c_str());
        return 0;
      }
      zqapi_printf("stream: [MESSAGE] redirect to \"%s\"\n", next.c_str());
      url = next;
      continue;
    }
    ZQAPI_FAILF("can not method - get [v=%u.%u, status_code=%03d, reason_phrase=\"%s\", location=\"%s\"]",
                isma->get.version_major, isma->get.version_minor, isma->get.status, isma->get.reason.c_str(),
                location.c_str());
    return 0;
  }
  ts_zqapi_isma *isma = static_cast<ts_zqapi_isma *>(shadow->isma);
  ts_zqapi_stream_isma_state *state = static_cast<ts_zqapi_stream_isma_state *>(shadow->state);
  state->length_given = !mms && isma->get.content_length_given != 0 ? 1 : 0;
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = 0;
  stream->total_size = state->length_given != 0 ? static_cast<t_zqapi_uint64>(isma->get.entity_size) : 0;
  stream->seekable = 0;
  if (state->length_given != 0 && stream->total_size == 0) {
    // An empty body: the stream ends before its first packet.
    stream->eos = 1;
    stream->changed.notify_all();
  }
  return 1;
}

}  // namespace

std::string zqapi_stream_http_resolve(const std::string &current, const std::string &location) {
  if (!scheme_of(location).empty()) return location;
  const std::string scheme = scheme_of(current);
  const std::size_t authority_at = scheme.empty() ? 0 : scheme.size() + 3;
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  const std::size_t path_at = current.find('/', authority_at);
  const std::string root = current.substr(0, path_at);
  if (!location.empty() && location[0] == '/') return root + location;
  if (path_at == std::string::npos) return root + "/" + location;
  // Relative to the directory of the current path (its query dropped).
  std::string path = current.substr(path_at);
  path = path.substr(0, path.find('?'));
  return root + path.substr(0, path.rfind('/') + 1) + location;
}

t_zqapi_int zqapi_stream_http_start(ts_zqapi_stream *stream) { return http_start(stream, false); }

t_zqapi_int zqapi_stream_mmshttp_start(ts_zqapi_stream *stream) {
  if (http_start(stream, true) != 1) return 0;
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] enable isma direct service\n");
  return 1;
}

const ts_zqapi_stream_direct_ops g_zqapi_stream_http_ops = {
    zqapi_stream_http_start,
    zqapi_stream_isma_get_packet,
    nullptr,
    zqapi_stream_live_pause,
    zqapi_stream_live_resume,
    nullptr,
    "http direct mode is not supported scale",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    zqapi_stream_isma_close,
};

const ts_zqapi_stream_direct_ops g_zqapi_stream_mmshttp_ops = {
    zqapi_stream_mmshttp_start,
    zqapi_stream_isma_get_packet,
    nullptr,
    // An RTSP PAUSE has no place on an HTTP connection (and VLC closes it
    // after its reply): a pause holds the reading, as for plain HTTP.
    zqapi_stream_live_pause,
    zqapi_stream_live_resume,
    zqapi_stream_isma_scale,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    zqapi_stream_isma_close,
};
