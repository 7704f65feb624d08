// TFTP source ("tftp"): downloads one file with the TFTP client.
#include <cstdlib>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/tftp.h"

namespace {

// The record that open returns to the loop, which hands it back to each read and to close.
struct ts_zqapi_stream_tftp_source {
  ts_zqapi_tftp *tftp = nullptr;
  // Kept so that read can tell a stop request apart from a failure of the client.
  ts_zqapi_stream_service *service = nullptr;
  bool complete = false;  // the last block has been delivered
};

}  // namespace

// Checks the URI, connects the client with the service's stop flag so that its waits end on a
// stop, then requests the file in octet mode. Every failure after the client opens closes it and
// returns null, so the start fails.
void *zqapi_stream_tftp_open(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  const ts_zqapi_uri *uri = stream->uri;
  if (!ZQAPI_CHECK(uri != nullptr && uri->host != nullptr && uri->path != nullptr,
                   "(s_stream->uri->host != __zqapi_null_string__) && (s_stream->uri->path != __zqapi_null_string__)"))
    return nullptr;
  ts_zqapi_tftp *tftp = zqapi_open_tftp();
  if (!ZQAPI_CHECK(tftp != nullptr, "s_tftp != ((struct ts_zqapi_tftp *)0)")) return nullptr;
  tftp->debug_level = stream->debug_level;
  tftp->stop = zqapi_stream_service_stop_flag(service);
  if (tftp->connect(tftp, uri->uri) != 1) {
    ZQAPI_FAIL("can not open tftp session [connect]");
    zqapi_close_tftp(tftp);
    return nullptr;
  }
  // Only one leading slash is removed: a path of "/a.bin" requests "a.bin".
  const char *name = uri->path[0] == '/' ? uri->path + 1 : uri->path;
  if (tftp->read_request(tftp, name, "octet") != 1) {
    ZQAPI_FAIL("can not open tftp session [read_request]");
    zqapi_close_tftp(tftp);
    return nullptr;
  }
  // A live source: no size, no seeking, and the position restarts at 0.
  zqapi_stream_live_reset(stream);
  return new ts_zqapi_stream_tftp_source{tftp, service, false};
}

// One block per read; the client waits for it with its own time-out, in
// slices that watch the stop request.
t_zqapi_int zqapi_stream_tftp_read(void *source, ts_zqapi_stream *, ts_zqapi_stream_read *read) {
  auto *self = static_cast<ts_zqapi_stream_tftp_source *>(source);
  // Once the last block has gone out, every further read reports the end without asking the
  // client.
  if (self->complete) return def_zqapi_stream_read_end;
  const t_zqapi_int result = self->tftp->read_data(self->tftp);
  if (result < 0) {
    // A failure during a stop request ends the stream quietly instead of reporting an error.
    if (zqapi_break_stream_service(self->service)) return def_zqapi_stream_read_end;
    ZQAPI_FAIL("tftp error or timeout");
    return def_zqapi_stream_read_failed;
  }
  // A result of 1 marks the last block; its data is still delivered below.
  if (result == 1) self->complete = true;
  // An empty last block ends the stream; an empty earlier one gives nothing yet.
  if (self->tftp->data_size == 0) return self->complete ? def_zqapi_stream_read_end : def_zqapi_stream_read_none;
  // A block is at most what the datagram held: copy it to a packet of its size.
  ts_zqapi_stream_packet *packet = nullptr;
  t_zqapi_size size = static_cast<t_zqapi_size>(self->tftp->data_size);
  // A block that fits the loop's buffer is copied there; a larger one goes out as a one-packet
  // chain.
  if (size <= read->size) {
    std::memcpy(read->buffer, self->tftp->data, size);
    read->got = size;
    return def_zqapi_stream_read_data;
  }
  // calloc leaves the packet's other fields zeroed; the loop appends the chain under its lock.
  packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
  if (packet == nullptr) return def_zqapi_stream_read_failed;
  packet->data = static_cast<unsigned char *>(std::malloc(size));
  if (packet->data == nullptr) {
    std::free(packet);
    return def_zqapi_stream_read_failed;
  }
  std::memcpy(packet->data, self->tftp->data, size);
  packet->size = static_cast<t_zqapi_uint>(size);
  read->packets = packet;
  return def_zqapi_stream_read_data;
}

void zqapi_stream_tftp_close(void *source) {
  auto *self = static_cast<ts_zqapi_stream_tftp_source *>(source);
  zqapi_close_tftp(self->tftp);
  delete self;
}

// No reposition: this source cannot seek.
const ts_zqapi_stream_source_ops g_zqapi_stream_tftp_ops = {zqapi_stream_tftp_open, zqapi_stream_tftp_read, nullptr,
                                                            zqapi_stream_tftp_close};
