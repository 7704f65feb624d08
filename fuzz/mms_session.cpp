// A whole MMS session against a server whose bytes are the input, fed
// through a socket pair: describe, setup, then packets until the end.
// Whatever the bytes, the client ends (no hang), holds at most its bounded
// buffers, and every packet it hands out has the header's packet size when
// that is fixed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "source.zqapi/exception.h"
#include "source.zqapi/mms.h"
#include "source.zqapi/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // The input is small (see fuzz/options): it fits the socket's buffer.
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = send(pair[1], data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);  // then the server closes

  ts_zqapi_mms *mms = zqapi_open_mms();
  mms->recv_timeout = 20;
  mms->send_timeout = 20;
  mms->set_uri(mms, "mms://127.0.0.1/a.wmv");
  mms->base.socket = pair[0];
  if (mms->method(mms, def_zqapi_mms_method_describe) == 1) {
    if (mms->session.specific_header_size > static_cast<t_zqapi_size>(4194304)) std::abort();
    if (mms->method(mms, def_zqapi_mms_method_setup) == 1) {
      for (int i = 0; i < 10000; ++i) {
        t_zqapi_int state = 0;
        ts_zqapi_mms_packet *p = mms->get_packet(mms, &state);
        if (p == nullptr && state != 0) break;
        if (p != nullptr && mms->packet_size != 0 && p->size != mms->packet_size) std::abort();
        mms->free_packet(mms, p);
      }
    }
  }
  if (mms->queued_bytes > mms->max_queue_bytes + 65536) std::abort();
  zqapi_close_mms(mms);  // closes pair[0]
  close(pair[1]);
  return 0;
}
