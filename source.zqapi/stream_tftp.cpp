// TFTP service ("tftp"): downloads one file with the TFTP client.
#include <cstdlib>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/tftp.h"

t_zqapi_int zqapi_stream_service_tftp(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  const ts_zqapi_uri *uri = stream->uri;
  if (!ZQAPI_CHECK(uri != nullptr && uri->host != nullptr && uri->path != nullptr,
                   "(s_stream->uri->host != __zqapi_null_string__) && (s_stream->uri->path != __zqapi_null_string__)")) {
    zqapi_error_stream_service(service);
    return -1;
  }
  ts_zqapi_tftp *tftp = zqapi_open_tftp();
  if (!ZQAPI_CHECK(tftp != nullptr, "s_tftp != ((struct ts_zqapi_tftp *)0)")) {
    zqapi_error_stream_service(service);
    return -1;
  }
  tftp->debug_level = stream->debug_level;
  tftp->stop = zqapi_stream_service_stop_flag(service);
  if (tftp->connect(tftp, uri->uri) != 1) {
    ZQAPI_FAIL("can not open tftp session [connect]");
    zqapi_close_tftp(tftp);
    zqapi_error_stream_service(service);
    return -1;
  }
  const char *name = uri->path[0] == '/' ? uri->path + 1 : uri->path;
  if (tftp->read_request(tftp, name, "octet") != 1) {
    ZQAPI_FAIL("can not open tftp session [read_request]");
    zqapi_close_tftp(tftp);
    zqapi_error_stream_service(service);
    return -1;
  }
  zqapi_stream_live_ready(service, stream);

  bool failed = false;
  while (!zqapi_break_stream_service(service)) {
    {
      std::unique_lock<std::mutex> guard(stream->lock);
      ts_zqapi_stream_limits limits = zqapi_stream_limits_locked(stream, 512, 1048576, 0);
      if (stream->paused != 0 || zqapi_stream_full_locked(stream, limits)) {
        zqapi_stream_wait_locked(stream, guard, 100);
        continue;
      }
    }
    t_zqapi_int result = tftp->read_data(tftp);
    if (result < 0) {
      if (!zqapi_break_stream_service(service)) {
        ZQAPI_FAIL("tftp error or timeout");
        failed = true;
      }
      break;
    }
    if (tftp->data_size > 0) {
      ts_zqapi_stream_packet *packet =
          stream->new_packet(stream, tftp->data, static_cast<t_zqapi_uint>(tftp->data_size));
      if (packet == nullptr) {
        failed = true;
        break;
      }
      std::lock_guard<std::mutex> guard(stream->lock);
      zqapi_stream_append_locked(stream, packet);
    }
    if (result == 1) break;
  }
  zqapi_close_tftp(tftp);
  if (!zqapi_break_stream_service(service)) {
    zqapi_stream_end(stream, failed ? 1 : 0);
    zqapi_stream_idle_after_end(service, stream);
  }
  return 0;
}
