// File sources: the file service ("file", "pipe", and every URL no row
// matches), read by the shared service loop, and the seekable file read
// directly in the consumer's call ("file@seek").
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"

namespace {

// Per-open state of the file service. fd stays 0 for a pipe, so reads come from standard input.
// seekable is set only for a regular file or block device whose size and start offset could both
// be found.
struct ts_zqapi_stream_file {
  int fd = 0;  // standard input for a pipe
  bool seekable = false;
};

}  // namespace

// A "pipe" URI keeps standard input. Any other URI opens alt_path non-blocking. For a regular file
// or block device, open measures the size with SEEK_END and then seeks to the stream's current
// offset. It publishes offset, total size and seekability under the lock and clears eos and error.
// A FIFO or character device is published with offset 0 and total 0.
void *zqapi_stream_file_open(ts_zqapi_stream_service *, ts_zqapi_stream *stream) {
  const ts_zqapi_uri *uri = stream->uri;
  const bool pipe = uri != nullptr && uri->type != nullptr && strcasecmp(uri->type, "pipe") == 0;
  auto *file = new ts_zqapi_stream_file;
  t_zqapi_uint64 total = 0, start = 0;
  if (!pipe) {
    if (!ZQAPI_CHECK(uri != nullptr && uri->alt_path != nullptr,
                     "(s_pipe == __zqapi_true__) || (s_stream->uri->alt_path != __zqapi_null_string__)")) {
      delete file;
      return nullptr;
    }
    file->fd = open(uri->alt_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file->fd < 0) {
      ZQAPI_FAILF("can not open file [uri=%s]", uri->uri);
      delete file;
      return nullptr;
    }
    struct stat info {};
    if (fstat(file->fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
      // The lock is held only to copy the wanted offset and is released before the seeks, so slow
      // system calls run without it.
      std::unique_lock<std::mutex> guard(stream->lock);
      const t_zqapi_uint64 wanted = stream->offset;
      guard.unlock();
      const off_t size = lseek(file->fd, 0, SEEK_END);
      // The second seek runs only if the first succeeded. For example, a 1000-byte file with
      // stream offset 400 gives total 1000 and start 400.
      const off_t at = size == static_cast<off_t>(-1) ? size : lseek(file->fd, static_cast<off_t>(wanted), SEEK_SET);
      if (!ZQAPI_CHECK(size != static_cast<off_t>(-1) && at != static_cast<off_t>(-1),
                       "(s_total_size != ((__t_zqapi_offset__)(-1))) && (s_offset != ((__t_zqapi_offset__)(-1)))")) {
        close(file->fd);
        delete file;
        return nullptr;
      }
      total = static_cast<t_zqapi_uint64>(size);
      start = static_cast<t_zqapi_uint64>(at);
      file->seekable = true;
      // Read from start to end: a larger read-ahead keeps the disk busy
      // while the consumer works.
      posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // Otherwise a FIFO or a device: read like a pipe, from where it is.
  }
  // Reached by every source that opened. Non-seekable ones publish start and total as 0, so the
  // consumer sees offset 0 and no known size.
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->offset = start;
  stream->total_size = total;
  stream->seekable = file->seekable ? 1 : 0;
  stream->eos = 0;
  stream->error = 0;
  return file;
}

// Maps one read onto the service's result codes. The result is none for no data yet, data with
// read->got set, end when read returns 0 bytes, and failed for any other error. Non-seekable
// sources wait first, so a quiet pipe returns within wait_ms instead of blocking the shared loop.
t_zqapi_int zqapi_stream_file_read(void *source, ts_zqapi_stream *stream, ts_zqapi_stream_read *read) {
  auto *file = static_cast<ts_zqapi_stream_file *>(source);
  if (!file->seekable) {
    // A pipe or FIFO goes quiet without ending: wait for it in slices.
    pollfd poller{file->fd, POLLIN, 0};
    const int ready = poll(&poller, 1, read->wait_ms);
    // A poll error other than EINTR falls through to read, which then reports its own error.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return def_zqapi_stream_read_none;
  }
  const ssize_t got = ::read(file->fd, read->buffer, read->size);
  // The descriptor was opened O_NONBLOCK, so EAGAIN from a file also means nothing yet rather than
  // a failure.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return def_zqapi_stream_read_none;
  if (got < 0) {
    // Say why (a directory, an I/O error): the consumer sees only a failed end.
    ZQAPI_FAILF("can not read file [uri=%s] (%s)", stream->uri != nullptr ? stream->uri->uri : "-",
                std::strerror(errno));
    return def_zqapi_stream_read_failed;
  }
  if (got == 0) return def_zqapi_stream_read_end;
  read->got = static_cast<t_zqapi_size>(got);
  return def_zqapi_stream_read_data;
}

// A pipe cannot move, so it reports success without seeking. The offset is clamped to INT64_MAX
// because off_t is signed.
bool zqapi_stream_file_reposition(void *source, t_zqapi_uint64 offset) {
  auto *file = static_cast<ts_zqapi_stream_file *>(source);
  if (!file->seekable) return true;
  return ZQAPI_CHECK(lseek(file->fd, static_cast<off_t>(std::min<t_zqapi_uint64>(offset, INT64_MAX)), SEEK_SET) !=
                         static_cast<off_t>(-1),
                     "s_offset != ((__t_zqapi_offset__)(-1))");
}

void zqapi_stream_file_close(void *source) {
  auto *file = static_cast<ts_zqapi_stream_file *>(source);
  // Descriptor 0 is the pipe's standard input and is left open.
  if (file->fd != 0) close(file->fd);
  delete file;
}

// Entries in order: open, read, reposition, close.
const ts_zqapi_stream_source_ops g_zqapi_stream_file_ops = {zqapi_stream_file_open, zqapi_stream_file_read,
                                                            zqapi_stream_file_reposition, zqapi_stream_file_close};

// ---- file@seek: read in the consumer's call --------------------------------------

t_zqapi_int zqapi_stream_seek_file_start(ts_zqapi_stream *stream) {
  // Opens the file for reading in the consumer's own calls. Anything that is not a regular file or
  // block device, or whose size or start offset cannot be set, returns the fallback code so the
  // caller uses the file service instead. No lock is taken while reading stream->offset here.
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (!ZQAPI_CHECK(stream->uri->alt_path != nullptr, "s_stream->uri->alt_path != __zqapi_null_string__")) return 0;
  shadow->handle = open(stream->uri->alt_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!ZQAPI_CHECK(shadow->handle != -1, "s_shadow_context->handle != ((__t_zqapi_int__)(-1))")) return 0;
  struct stat info {};
  off_t size = -1, at = -1;
  if (fstat(shadow->handle, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    size = lseek(shadow->handle, 0, SEEK_END);
    if (size != static_cast<off_t>(-1)) at = lseek(shadow->handle, static_cast<off_t>(stream->offset), SEEK_SET);
  }
  if (size == static_cast<off_t>(-1) || at == static_cast<off_t>(-1)) {
    if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] disable seek file (change to file service)\n");
    return def_zqapi_stream_direct_fallback;
  }
  // Clearing O_NONBLOCK makes later reads in get_packet wait for data instead of returning EAGAIN.
  // If F_GETFL fails, the flag stays set.
  const int flags = fcntl(shadow->handle, F_GETFL);
  if (flags >= 0) fcntl(shadow->handle, F_SETFL, flags & ~O_NONBLOCK);
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->total_size = static_cast<t_zqapi_uint64>(size);
  stream->seekable = 1;
  return 1;
}

ts_zqapi_stream_packet *zqapi_stream_seek_file_get_packet(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  // Nothing is read at end of stream or while paused. When packet_size is not positive, packets
  // default to 32768 bytes.
  if (stream->eos != 0 || stream->paused != 0) return nullptr;
  const t_zqapi_uint size = stream->packet_size > 0 ? static_cast<t_zqapi_uint>(stream->packet_size) : 32768U;
  ts_zqapi_stream_packet *packet = zqapi_stream_new_read_packet(size);
  if (packet == nullptr) return nullptr;
  ssize_t got;
  do {
    got = read(shadow->handle, packet->data, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Say why (an I/O error): the consumer sees only a failed end.
    ZQAPI_FAILF("can not read file [uri=%s] (%s)", stream->uri != nullptr ? stream->uri->uri : "-", std::strerror(errno));
  }
  return zqapi_stream_direct_read_done(stream, packet, got);
}

t_zqapi_int zqapi_stream_seek_file_seek(ts_zqapi_stream *stream, t_zqapi_uint64 offset) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  if (offset > static_cast<t_zqapi_uint64>(INT64_MAX)) offset = static_cast<t_zqapi_uint64>(INT64_MAX);
  const off_t at = lseek(shadow->handle, static_cast<off_t>(offset), SEEK_SET);
  if (!ZQAPI_CHECK(at != static_cast<off_t>(-1), "s_seek_file_offset != ((__t_zqapi_offset__)(-1))")) return 0;
  // lseek must land exactly on the clamped offset; any other position counts as a failed seek.
  if (!ZQAPI_CHECK(static_cast<t_zqapi_uint64>(at) == offset, "s_seek_file_offset == s_offset")) return 0;
  {
    // Clearing eos lets a stream that had reached its end read again from the new offset.
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->eos = 0;
    stream->offset = offset;
  }
  if (stream->debug_level > 0) zqapi_printf("stream: [MESSAGE] seek to %llu\n", static_cast<unsigned long long>(offset));
  return 1;
}

// Only start, get_packet and seek are functions here. The other slots are null apart from the one
// message text.
const ts_zqapi_stream_direct_ops g_zqapi_stream_seek_file_ops = {
    zqapi_stream_seek_file_start,
    zqapi_stream_seek_file_get_packet,
    zqapi_stream_seek_file_seek,
    nullptr,
    nullptr,
    nullptr,
    "seek file mode is not supported scale",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
