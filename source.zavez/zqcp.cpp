// cp: copies a URL to a file through the stream engine, with a progress bar
// and the MD5 of what was copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source/break.h"
#include "source/md5.h"

namespace {

constexpr const char *k_usage = "Usage: %s <source> <target> [-repeat] [-offset <source offset>] [-direct]\n";

struct rate_meter {
  std::int64_t second_start = corvex_monotonic_ms();
  t_zqapi_uint64 bytes_in_second = 0;
  t_zqapi_uint64 milli_kbps = 0;  // rate of the last second, in 1/1000 kbit/s
};

// Write-behind for the target.  Left alone, the kernel starts writing a
// copy of a few hundred megabytes to storage only at the final fsync, and the
// copy then waits for all of it after the reading and digesting are done.
// Instead each finished stretch is handed to the disk at once and the one
// before it awaited, so the disk works while the source is read and digested,
// the final sync has little left to do, and the copy does not fill the page
// cache with dirty pages (the box has little memory).
class write_behind {
 public:
  explicit write_behind(int fd) : fd_(fd) {}
  void wrote(t_zqapi_uint64 bytes) {
#ifdef SYNC_FILE_RANGE_WRITE
    written_ += bytes;
    while (written_ - started_ >= k_stretch) {
      sync_file_range(fd_, static_cast<off_t>(started_), k_stretch, SYNC_FILE_RANGE_WRITE);
      if (started_ >= k_stretch) {
        const off_t previous = static_cast<off_t>(started_ - k_stretch);
        sync_file_range(fd_, previous, k_stretch,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      started_ += k_stretch;
    }
#else
    (void)bytes;
#endif
  }

 private:
  static constexpr t_zqapi_uint64 k_stretch = 8U << 20;
  int fd_;
  t_zqapi_uint64 written_ = 0;
  t_zqapi_uint64 started_ = 0;
};

void draw(t_zqapi_uint64 copied, t_zqapi_uint64 total, const rate_meter &meter) {
  zqapi_bar(copied, total, nullptr, " %lu.%03lu Kbps, %lu KB", static_cast<unsigned long>(meter.milli_kbps / 1000),
            static_cast<unsigned long>(meter.milli_kbps % 1000), static_cast<unsigned long>(copied / 1024));
}

// One copy; 1 when every byte of the source arrived and was written.
t_zqapi_int copy_once(const char *source, const char *target, t_zqapi_uint64 offset, bool direct) {
  ts_zqapi_stream *stream = zqapi_open_stream(source);
  if (stream == nullptr) {
    ZQAPI_FAIL("can not open stream");
    return 0;
  }
  if (offset > 0) zqapi_set_stream_offset(stream, offset);
  if (stream->start(stream) != 1) {
    ZQAPI_FAIL("can not start stream");
    zqapi_close_stream(stream);
    return 0;
  }
  t_zqapi_uint64 source_total = stream->get_total_size(stream);
  t_zqapi_uint64 expected = source_total > offset ? source_total - offset : 0;
  if (source_total == 0) {
    struct stat info {};
    if (stat(target, &info) == 0) {
      expected = static_cast<t_zqapi_uint64>(info.st_size);
    } else if (errno != ENOENT) {
      ZQAPI_FAIL("can not seek write");
    }
  }
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DSYNC : 0);
  int out = open(target, flags, 0644);
  if (!ZQAPI_CHECK(out != -1, "s_write_handle != ((__t_zqapi_int__)(-1))")) {
    zqapi_close_stream(stream);
    return 0;
  }
  zqapi_printf("Copy \"\33[1;37m%s\33[0m\" to \"\33[1;37m%s\33[0m\" (total=\33[1;33m%llu\33[0mKBytes)\n", source, target,
               static_cast<unsigned long long>(expected / 1024));

  ts_corvex_md5 md5;
  corvex_md5_init(&md5);
  t_zqapi_uint64 copied = 0;
  bool failed = false;
  rate_meter meter;
  std::int64_t shown_second = corvex_monotonic_ms() / 1000;
  // Small packets (a datagram each) are gathered into larger writes: one write
  // call per 1316-byte datagram costs more than the copy into this buffer.
  constexpr std::size_t k_gather = 262144;
  std::vector<unsigned char> pending;
  pending.reserve(k_gather);
  std::int64_t flushed_at = corvex_monotonic_ms();
  write_behind behind(out);
  auto flush = [&]() {
    flushed_at = corvex_monotonic_ms();
    if (pending.empty()) return true;
    t_zqapi_ssize written = zqapi_write_all(out, pending.data(), pending.size());
    bool ok = written == static_cast<t_zqapi_ssize>(pending.size());
    if (ok && !direct) behind.wrote(pending.size());
    pending.clear();
    return ok;
  };
  while (corvex_get_global_break() == 0 && stream->check_eos(stream) != 1) {
    ts_zqapi_stream_packet *packet = stream->get_packet(stream);
    if (packet == nullptr) {
      if (!pending.empty() && corvex_monotonic_ms() - flushed_at >= 100 && !flush()) {
        ZQAPI_FAIL("s_write_bytes > ((__t_zqapi_ssize__)0)");
        failed = true;
        break;
      }
      zqapi_wait_stream(stream, 100);
    } else {
      corvex_md5_update(&md5, packet->data, packet->size);
      t_zqapi_uint size = packet->size;
      bool ok = true;
      // Large packets (file reads) go out as they are, without the extra copy.
      const bool large = size >= 8192;
      if (pending.size() + size > k_gather || (large && !pending.empty())) ok = flush();
      if (ok && large) {
        ok = zqapi_write_all(out, packet->data, size) == static_cast<t_zqapi_ssize>(size);
        if (ok && !direct) behind.wrote(size);
      } else if (ok) {
        pending.insert(pending.end(), packet->data, packet->data + size);
      }
      stream->free_packet(stream, packet);
      if (!ok) {
        ZQAPI_FAIL("s_write_bytes > ((__t_zqapi_ssize__)0)");
        failed = true;
        break;
      }
      copied += size;
      meter.bytes_in_second += size;
      if (copied > expected) expected = copied;
    }
    std::int64_t now = corvex_monotonic_ms();
    if (now / 1000 != shown_second) {
      shown_second = now / 1000;
      std::int64_t elapsed = now - meter.second_start;
      meter.milli_kbps = elapsed > 0 ? meter.bytes_in_second * 8000 / static_cast<t_zqapi_uint64>(elapsed) : 0;
      meter.second_start = now;
      meter.bytes_in_second = 0;
      draw(copied, expected, meter);
    }
  }
  if (!failed && !flush()) {
    ZQAPI_FAIL("s_write_bytes > ((__t_zqapi_ssize__)0)");
    failed = true;
  }
  if (meter.bytes_in_second > 0) {
    std::int64_t elapsed = std::max<std::int64_t>(corvex_monotonic_ms() - meter.second_start, 1);
    meter.milli_kbps = meter.bytes_in_second * 8000 / static_cast<t_zqapi_uint64>(elapsed);
  }
  draw(copied, expected, meter);
  // A source that failed, or one that ended short of the size it announced,
  // is not a copy: say so in the exit status.
  source_total = stream->get_total_size(stream);
  if (zqapi_get_stream_error(stream) != 0) {
    zqapi_puts("\ncp: [ERROR] the source failed\n");
    failed = true;
  } else if (offset + copied < source_total) {
    zqapi_printf("\ncp: [ERROR] short copy (%llu of %llu bytes)\n", static_cast<unsigned long long>(copied),
                 static_cast<unsigned long long>(source_total - offset));
    failed = true;
  }
  unsigned char digest[16];
  corvex_md5_final(&md5, digest);
  zqapi_puts("\nmd5sum: ");
  for (unsigned char byte : digest) zqapi_printf("%02X", byte);
  zqapi_puts("\n");
  zqapi_puts("\33[1;36mSyncing...\33[0m");
  zqapi_puts(nullptr);
  if (fsync(out) != 0 && errno != EINVAL) failed = true;
  if (close(out) != 0) failed = true;
  zqapi_puts("\n");
  stream->stop(stream);
  zqapi_close_stream(stream);
  return failed ? 0 : 1;
}

}  // namespace

int zqcp_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  const char *program = zqapi_argument_program_name(list);
  if (argc < 3 || zqapi_argument_option_name(argv[1]) != nullptr || zqapi_argument_option_name(argv[2]) != nullptr) {
    zqapi_printf(k_usage, program);
    zqapi_close_argument(list);
    return 1;
  }
  const char *source = argv[1];
  const char *target = argv[2];
  bool repeat = zqapi_search_argument(list, "repeat", 0) != nullptr;
  bool direct = zqapi_search_argument(list, "direct", 0) != nullptr;
  t_zqapi_uint64 offset = 0;
  if (const char *value = zqapi_search_argument(list, "offset", 1)) offset = std::strtoull(value, nullptr, 10);
  int status = 0;
  do {
    if (copy_once(source, target, offset, direct) != 1) {
      status = 1;
      break;
    }
  } while (repeat && corvex_get_global_break() == 0);
  zqapi_close_argument(list);
  return status;
}
