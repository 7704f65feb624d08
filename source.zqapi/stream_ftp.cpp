// FTP source ("ftp"): downloads one file with the FTP client, from the
// stream's offset, its size being the stream's total size.
#include <cstring>
#include <mutex>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/ftp.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/uri.h"

namespace {

struct ts_zqapi_stream_ftp_source {
  ts_zqapi_ftp *ftp = nullptr;
  t_zqapi_uint64 offset = 0;      // where the transfer started
  t_zqapi_uint64 total_size = 0;  // from SIZE
};

void *fail(ts_zqapi_ftp *ftp) {
  zqapi_close_ftp(ftp);
  return nullptr;
}

}  // namespace

void *zqapi_stream_ftp_open(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  const ts_zqapi_uri *uri = stream->uri;
  if (!ZQAPI_CHECK(uri != nullptr && uri->alt_path != nullptr, "s_stream->uri->alt_path != __zqapi_null_string__") ||
      !ZQAPI_CHECK(uri->host != nullptr, "s_stream->uri->host != __zqapi_null_string__") ||
      !ZQAPI_CHECK(uri->path != nullptr, "s_stream->uri->path != __zqapi_null_string__"))
    return nullptr;
  ts_zqapi_ftp *ftp = zqapi_open_ftp();
  if (!ZQAPI_CHECK(ftp != nullptr, "s_ftp != ((struct ts_zqapi_ftp *)0)")) return nullptr;
  ftp->debug_level = stream->debug_level;
  ftp->stop = zqapi_stream_service_stop_flag(service);
  if (ftp->connect(ftp, uri->uri, 21) != 1) {
    ZQAPI_FAIL("can not connect");
    return fail(ftp);
  }
  if (ftp->login(ftp, uri->user, uri->password) != 1) {
    ZQAPI_FAILF("login failed [%d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
    return fail(ftp);
  }
  if (ftp->type(ftp, "I") != 1) {
    ZQAPI_FAILF("binary mode failed [%d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
    return fail(ftp);
  }
  std::string path = uri->path[0] == '/' ? uri->path + 1 : uri->path;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && ftp->cwd(ftp, path.substr(0, slash).c_str()) == 1)
    path.erase(0, slash + 1);
  t_zqapi_uint64 total = 0;
  if (ftp->size(ftp, path.c_str(), &total) != 1) {
    ZQAPI_FAILF("size quary failed [%d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
    return fail(ftp);
  }
  t_zqapi_uint64 offset = 0;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    offset = stream->offset;
  }
  // An offset at or past the end leaves nothing to send: reported, and the
  // stream ends at once.
  if (offset == 0 || ZQAPI_CHECK(offset < total, "s_offset < s_total_size")) {
    if (ftp->open_stream(ftp, offset, ("RETR " + path).c_str(), false) != 1) {
      ZQAPI_FAILF("can not open stream [%d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
      return fail(ftp);
    }
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->offset = offset;
    stream->total_size = total;
    stream->seekable = 0;
    stream->eos = 0;
    stream->error = 0;
  }
  return new ts_zqapi_stream_ftp_source{ftp, offset, total};
}

// Reads what has arrived, waiting at most read->wait_ms: 0 bytes is "nothing
// yet" (a slow server), only the client's end of transfer ends the stream,
// and an end with an error or short of the size is a failure.
t_zqapi_int zqapi_stream_ftp_read(void *source, ts_zqapi_stream *, ts_zqapi_stream_read *read) {
  auto *self = static_cast<ts_zqapi_stream_ftp_source *>(source);
  ts_zqapi_ftp *ftp = self->ftp;
  if (!ftp->transfer_running) return def_zqapi_stream_read_end;  // offset at the end: nothing to send
  const t_zqapi_ssize got = ftp->get_stream(ftp, read->buffer, read->size, read->wait_ms);
  if (got > 0) {
    read->got = static_cast<t_zqapi_size>(got);
    return def_zqapi_stream_read_data;
  }
  if (got == 0) return def_zqapi_stream_read_none;
  const t_zqapi_uint64 received = ftp->transfer_bytes;
  const bool whole = ftp->close_stream(ftp) == 1;
  if (!whole) {
    ZQAPI_FAILF("ftp transfer failed [%d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
    return def_zqapi_stream_read_failed;
  }
  if (self->total_size != 0 && self->offset + received < self->total_size) {
    ZQAPI_FAILF("short ftp transfer (%llu of %llu bytes)", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(self->total_size - self->offset));
    return def_zqapi_stream_read_failed;
  }
  return def_zqapi_stream_read_end;
}

void zqapi_stream_ftp_close(void *source) {
  auto *self = static_cast<ts_zqapi_stream_ftp_source *>(source);
  if (self->ftp->transfer_running) self->ftp->close_stream(self->ftp);
  zqapi_close_ftp(self->ftp);
  delete self;
}

const ts_zqapi_stream_source_ops g_zqapi_stream_ftp_ops = {zqapi_stream_ftp_open, zqapi_stream_ftp_read, nullptr,
                                                           zqapi_stream_ftp_close};
