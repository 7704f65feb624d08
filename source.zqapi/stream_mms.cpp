// MMS source ("mms"): the MMS client's session as a stream.  The ASF header
// the server sent comes first, then one stream packet per media packet,
// whose bytes the stream packet takes over without a copy.
#include <cstdlib>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/mms.h"
#include "source.zqapi/stream_service.h"

namespace {

// Per-session record: the MMS client, the service whose break state the read checks, and whether
// the header step has already run, so that step runs once even when there is no header.
struct ts_zqapi_stream_mms_source {
  ts_zqapi_mms *mms = nullptr;
  ts_zqapi_stream_service *service = nullptr;
  bool header_sent = false;
};

// Wraps data in a zeroed packet without copying, narrowing size to t_zqapi_uint; on allocation
// failure it returns nullptr and leaves data with the caller, which then frees it itself.
ts_zqapi_stream_packet *packet_taking(unsigned char *data, t_zqapi_size size) {
  auto *packet = static_cast<ts_zqapi_stream_packet *>(std::calloc(1, sizeof(ts_zqapi_stream_packet)));
  if (packet == nullptr) return nullptr;
  packet->data = data;
  packet->size = static_cast<t_zqapi_uint>(size);
  return packet;
}

}  // namespace

// Runs set_uri, connect, DESCRIBE and SETUP in that order and stops at the first that does not
// answer 1; the failure is reported and the client closed, so a null return leaves nothing open.
// The client gets the service's stop flag before any network step.
void *zqapi_stream_mms_open(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  ts_zqapi_mms *mms = zqapi_open_mms();
  if (!ZQAPI_CHECK(mms != nullptr, "s_mms != ((struct ts_zqapi_mms *)0)")) return nullptr;
  mms->debug_level = stream->debug_level;
  mms->stop = zqapi_stream_service_stop_flag(service);
  const char *failure = nullptr;
  if (stream->uri == nullptr || mms->set_uri(mms, "%s", stream->uri->uri) != 1)
    failure = "invalid uri";
  else if (mms->connect(mms) != 1)
    failure = "can not connect";
  else if (mms->method(mms, def_zqapi_mms_method_describe) != 1)
    failure = "can not method - describe";
  else if (mms->method(mms, def_zqapi_mms_method_setup) != 1)
    failure = "can not method - setup";
  if (failure != nullptr) {
    ZQAPI_FAIL(failure);
    zqapi_close_mms(mms);
    return nullptr;
  }
  zqapi_stream_live_reset(stream);
  return new ts_zqapi_stream_mms_source{mms, service, false};
}

// The first call answers with a copy of the session's ASF header when there is one; every later
// call waits for one media packet and maps the outcome to a read code.
t_zqapi_int zqapi_stream_mms_read(void *source, ts_zqapi_stream *, ts_zqapi_stream_read *read) {
  auto *self = static_cast<ts_zqapi_stream_mms_source *>(source);
  ts_zqapi_mms *mms = self->mms;
  if (!self->header_sent) {
    // The ASF header goes first, so a copy of the stream is a playable file.
    self->header_sent = true;
    // The session's header fields are read under the client's lock, and the copy is made before it
    // is released.
    std::lock_guard<std::mutex> guard(mms->lock);
    const t_zqapi_size size = mms->session.specific_header_size;
    if (mms->session.specific_header != nullptr && size > 0) {
      auto *data = static_cast<unsigned char *>(std::malloc(size));
      ts_zqapi_stream_packet *packet = data != nullptr ? packet_taking(data, size) : nullptr;
      if (!ZQAPI_CHECK(packet != nullptr, "specific_header")) {
        std::free(data);
        return def_zqapi_stream_read_failed;
      }
      std::memcpy(data, mms->session.specific_header, size);
      read->packets = packet;
      return def_zqapi_stream_read_data;
    }
  }
  // A wait of 0 or less becomes 1 ms, so a poll with wait_ms 0 still asks the client once.
  mms->packet_wait_ms = read->wait_ms > 0 ? read->wait_ms : 1;
  t_zqapi_int state = 0;
  ts_zqapi_mms_packet *packet = mms->get_packet(mms, &state);
  if (packet == nullptr) {
    // State -1 is a failure unless the service has been asked to stop, in which case the read
    // reports a normal end.
    if (state == -1) return zqapi_break_stream_service(self->service) ? def_zqapi_stream_read_end
                                                                      : def_zqapi_stream_read_failed;
    // State 1 is the session's end; any other state without a packet means nothing arrived within
    // the wait.
    return state == 1 ? def_zqapi_stream_read_end : def_zqapi_stream_read_none;
  }
  ts_zqapi_stream_packet *out = packet_taking(packet->data, packet->size);
  if (!ZQAPI_CHECK(out != nullptr, "s_packet != ((struct ts_zqapi_stream_packet *)0)")) {
    mms->free_packet(mms, packet);
    return def_zqapi_stream_read_failed;
  }
  // The bytes now belong to the stream packet, so the client packet is freed without them.
  packet->data = nullptr;  // now the stream packet's
  mms->free_packet(mms, packet);
  read->packets = out;
  return def_zqapi_stream_read_data;
}

// Closes the client before freeing the record that holds it.
void zqapi_stream_mms_close(void *source) {
  auto *self = static_cast<ts_zqapi_stream_mms_source *>(source);
  zqapi_close_mms(self->mms);
  delete self;
}

// Entries in order: open, read, an unused slot, close.
const ts_zqapi_stream_source_ops g_zqapi_stream_mms_ops = {zqapi_stream_mms_open, zqapi_stream_mms_read, nullptr,
                                                           zqapi_stream_mms_close};
