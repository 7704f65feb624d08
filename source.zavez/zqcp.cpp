// cp: copies a URL to a file through the stream engine, with a progress bar
// and the MD5 of what was copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <strings.h>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/plugin.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/stream_plugin.h"
#include "source.zqapi/uri.h"
#include "source.zqapi/vt.h"
#include "source/break.h"
#include "source/md5.h"

namespace {

constexpr const char *def_usage = "Usage: %s <source> <target> [-repeat] [-offset <source offset>] [-direct]\n";

struct cp_settings {
  const char *source = nullptr;
  const char *target = nullptr;
  bool repeat = false;
  bool direct = false;
  t_zqapi_uint64 offset = 0;
};

// ---- open: the plug-in, the stream --------------------------------------------

// The file behind a source URL, when it names one on this machine: a plain
// path, a file URL of any kind, an index URL, or standard input for a pipe.
bool source_file_identity(const ts_zqapi_stream *stream, struct stat &info) {
  const ts_zqapi_uri *uri = stream->uri;
  if (uri == nullptr) return false;
  const char *type = uri->type;
  if (type != nullptr && strcasecmp(type, "pipe") == 0) return fstat(STDIN_FILENO, &info) == 0;
  if (type != nullptr && strcasecmp(type, "file") != 0 && strcasecmp(type, "tsindexer") != 0) return false;
  return uri->alt_path != nullptr && stat(uri->alt_path, &info) == 0;
}

// The source stream with the "inbr" plug-in behind it when that is installed;
// closing releases both, the stream first (its service runs plug-in code).
struct cp_source {
  ts_zqapi_plugin_inbr *inbr = nullptr;
  ts_zqapi_stream *stream = nullptr;

  ~cp_source() {
    if (stream != nullptr) {
      stream->stop(stream);
      zqapi_close_stream(stream);
    }
    if (inbr != nullptr) zqapi_close_plugin(inbr);
  }

  // Opens and starts the source; false (reported) when there is nothing to copy.
  bool open(const cp_settings &s) {
    // Not installed is not an error: the URL is then read by the engine alone.
    inbr = zqapi_open_std_plugin<ts_zqapi_plugin_inbr>(nullptr, "inbr", 0);
    stream = zqapi_open_stream(s.source);
    if (stream == nullptr) {
      ZQAPI_FAIL("can not open stream");
      return false;
    }
    // Checked before the target is touched: copying a file onto itself would
    // truncate the very bytes it is about to read.
    struct stat from {}, to {};
    if (source_file_identity(stream, from) && S_ISREG(from.st_mode) && stat(s.target, &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
      zqapi_printf("cp: [ERROR] \"%s\" and \"%s\" are the same file\n", s.source, s.target);
      return false;
    }
    if (inbr != nullptr) zqapi_add_inbr_user_service(stream, inbr);
    if (s.offset > 0) zqapi_set_stream_offset(stream, s.offset);
    if (stream->start(stream) != 1) {
      ZQAPI_FAIL("can not start stream");
      return false;
    }
    // An offset past the end would make an empty file and call it a copy.
    if (const t_zqapi_uint64 total = stream->get_total_size(stream); total != 0 && s.offset > total) {
      zqapi_printf("cp: [ERROR] offset %llu is beyond the end of \"%s\" (%llu bytes)\n",
                   static_cast<unsigned long long>(s.offset), s.source, static_cast<unsigned long long>(total));
      return false;
    }
    return true;
  }
};

// ---- the target -----------------------------------------------------------------

// A regular target is written under a temporary name in its own folder and
// renamed over the target only once the copy is whole, so a copy that fails
// or is interrupted never leaves a cut-off file under the target's name.
// Anything else (a device, a FIFO) is written in place.
class cp_target {
 public:
  ~cp_target() { discard(); }

  bool open(const char *target, bool direct) {
    const int extra = O_CLOEXEC | (direct ? O_DSYNC : 0);
    path_ = target;
    char *resolved = realpath(target, nullptr);
    if (resolved != nullptr) {  // write through a symbolic link, not over it
      path_ = resolved;
      std::free(resolved);
    }
    struct stat info {};
    const bool exists = stat(path_.c_str(), &info) == 0;
    // A dangling link is written through (creating the file it names), not replaced.
    struct stat link {};
    const bool dangling = !exists && lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if ((!exists && !dangling) || (exists && S_ISREG(info.st_mode))) {
      const std::size_t slash = path_.rfind('/');
      const std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
      const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
      for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = zqapi_format("%s.%s.cp-%ld-%d", folder.c_str(), base.c_str(), static_cast<long>(getpid()),
                                  attempt);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | extra, 0644);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ >= 0) {
        // An existing target keeps its permissions.
        if (exists) (void)fchmod(fd_, info.st_mode & 07777);
        return true;
      }
      temporary_.clear();
    }
    // A folder that takes no new names, or not a regular file: in place.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra, 0644);
    return fd_ >= 0;
  }

  int fd() const { return fd_; }

  // Forces the data to storage and puts the copy under the target's name.
  bool commit() {
    bool ok = fsync(fd_) == 0 || errno == EINVAL;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (temporary_.empty()) return ok;
    if (!ok) return false;
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
      zqapi_printf("cp: [ERROR] can not rename \"%s\" to \"%s\" (%s)\n", temporary_.c_str(), path_.c_str(),
                   std::strerror(errno));
      return false;
    }
    temporary_.clear();
    return true;
  }

  // A copy that did not complete: the temporary file goes away.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
  }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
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
    while (written_ - started_ >= def_stretch) {
      sync_file_range(fd_, static_cast<off_t>(started_), def_stretch, SYNC_FILE_RANGE_WRITE);
      if (started_ >= def_stretch) {
        const off_t previous = static_cast<off_t>(started_ - def_stretch);
        sync_file_range(fd_, previous, def_stretch,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      started_ += def_stretch;
    }
#else
    (void)bytes;
#endif
  }

 private:
  static constexpr t_zqapi_uint64 def_stretch = 8U << 20;
  int fd_;
  t_zqapi_uint64 written_ = 0;
  t_zqapi_uint64 started_ = 0;
};

// ---- the digest, on its own thread ---------------------------------------------------

// The MD5 costs more than everything else a copy does (receiving, writing),
// so it runs beside them: the copy hands each written packet over and goes
// on, and this thread digests the packets in order and frees them.  What
// waits here is capped; a copy that runs ahead waits for room.
class digest_worker {
 public:
  explicit digest_worker(ts_zqapi_stream *stream) : stream_(stream) {
    corvex_md5_init(&md5_);
    thread_ = std::thread([this] { run(); });
  }
  ~digest_worker() { finish(); }
  digest_worker(const digest_worker &) = delete;
  digest_worker &operator=(const digest_worker &) = delete;

  // Takes the packet (freed here once digested).
  void add(ts_zqapi_stream_packet *packet) {
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [this] { return waiting_bytes_ < def_cap; });
    waiting_.push_back(packet);
    waiting_bytes_ += packet->size;
    if (idle_) work_.notify_one();
  }
  // Bytes digested on the caller's thread (a packet the loop frees), after
  // everything handed over before them.
  void add_bytes(const unsigned char *data, t_zqapi_size size) {
    drain();
    corvex_md5_update(&md5_, data, size);
  }
  // Waits for every packet handed over, then stops the thread.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  void digest(unsigned char out[16]) {
    finish();
    corvex_md5_final(&md5_, out);
  }

 private:
  void drain() {
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [this] { return waiting_.empty() && !busy_; });
  }
  void run() {
    std::deque<ts_zqapi_stream_packet *> batch;
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      idle_ = true;
      work_.wait(guard, [this] { return stop_ || !waiting_.empty(); });
      idle_ = false;
      if (waiting_.empty()) return;  // stopped, all done
      batch.swap(waiting_);
      busy_ = true;
      guard.unlock();
      t_zqapi_uint64 done = 0;
      for (ts_zqapi_stream_packet *packet : batch) {
        corvex_md5_update(&md5_, packet->data, packet->size);
        done += packet->size;
        packet->next = nullptr;
        stream_->free_packet(stream_, packet);
      }
      batch.clear();
      guard.lock();
      busy_ = false;
      waiting_bytes_ -= done;
      room_.notify_all();
    }
  }

  static constexpr t_zqapi_uint64 def_cap = 1U << 20;
  ts_zqapi_stream *stream_;
  ts_corvex_md5 md5_;
  std::mutex lock_;
  std::condition_variable work_, room_;
  std::deque<ts_zqapi_stream_packet *> waiting_;
  t_zqapi_uint64 waiting_bytes_ = 0;
  bool idle_ = false, busy_ = false, stop_ = false;
  std::thread thread_;
};

// ---- copy: digest, gathered writes, progress ---------------------------------------

class cp_copy {
 public:
  cp_copy(ts_zqapi_stream *stream, int fd, bool direct, t_zqapi_uint64 expected)
      : fd_(fd), direct_(direct), expected_(expected), behind_(fd), digest_(stream) {
    pending_.reserve(def_gather);
  }

  static t_zqapi_int on_packet(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
    auto &self = *static_cast<cp_copy *>(context);
    if (!self.take(packet->data, packet->size)) {
      self.digest_.add_bytes(packet->data, packet->size);
      return 0;
    }
    // Written: the digest thread has it from here (the loop's packet is ours to keep).
    self.digest_.add(const_cast<ts_zqapi_stream_packet *>(packet));
    return def_zqapi_consume_packet_kept;
  }
  static t_zqapi_int on_idle(void *context, ts_zqapi_stream *) {
    auto &self = *static_cast<cp_copy *>(context);
    // What was gathered goes out once the source pauses.
    if (!self.pending_.empty() && corvex_monotonic_ms() - self.flushed_at_ >= 100 && !self.flush()) return 0;
    self.progress();
    return 1;
  }

  // After the loop: the rest of the gathered bytes, the last bar.
  bool finish() {
    const bool ok = !failed_ && flush();
    if (bytes_in_second_ > 0) {
      const std::int64_t elapsed = std::max<std::int64_t>(corvex_monotonic_ms() - second_start_, 1);
      milli_kbps_ = bytes_in_second_ * 8000 / static_cast<t_zqapi_uint64>(elapsed);
    }
    draw();
    if (!ok) ZQAPI_FAIL("s_write_bytes > ((__t_zqapi_ssize__)0)");
    return ok;
  }

  t_zqapi_uint64 copied() const { return copied_; }
  void digest(unsigned char out[16]) { digest_.digest(out); }

 private:
  bool take(const unsigned char *data, t_zqapi_uint size) {
    bool ok = true;
    // Large packets (file reads) go out as they are, without the extra copy.
    const bool large = size >= 8192;
    if (pending_.size() + size > def_gather || (large && !pending_.empty())) ok = flush();
    if (ok && large) {
      ok = zqapi_write_all(fd_, data, size) == static_cast<t_zqapi_ssize>(size);
      if (ok && !direct_) behind_.wrote(size);
    } else if (ok) {
      pending_.insert(pending_.end(), data, data + size);
    }
    if (!ok) {
      failed_ = true;
      return false;
    }
    copied_ += size;
    bytes_in_second_ += size;
    if (copied_ > expected_) expected_ = copied_;
    progress();
    return true;
  }

  bool flush() {
    flushed_at_ = corvex_monotonic_ms();
    if (pending_.empty()) return true;
    const bool ok = zqapi_write_all(fd_, pending_.data(), pending_.size()) ==
                    static_cast<t_zqapi_ssize>(pending_.size());
    if (ok && !direct_) behind_.wrote(pending_.size());
    pending_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  // The bar whenever the second changes, with the rate of the last second.
  void progress() {
    const std::int64_t now = corvex_monotonic_ms();
    if (now / 1000 == shown_second_) return;
    shown_second_ = now / 1000;
    const std::int64_t elapsed = now - second_start_;
    milli_kbps_ = elapsed > 0 ? bytes_in_second_ * 8000 / static_cast<t_zqapi_uint64>(elapsed) : 0;
    second_start_ = now;
    bytes_in_second_ = 0;
    draw();
  }

  void draw() const {
    zqapi_bar(copied_, expected_, nullptr, " %lu.%03lu Kbps, %lu KB", static_cast<unsigned long>(milli_kbps_ / 1000),
              static_cast<unsigned long>(milli_kbps_ % 1000), static_cast<unsigned long>(copied_ / 1024));
  }

  // Small packets (a datagram each) are gathered into larger writes: one write
  // call per 1316-byte datagram costs more than the copy into this buffer.
  static constexpr std::size_t def_gather = 262144;
  int fd_;
  bool direct_;
  t_zqapi_uint64 expected_;
  write_behind behind_;
  digest_worker digest_;
  std::vector<unsigned char> pending_;
  std::int64_t flushed_at_ = corvex_monotonic_ms();
  t_zqapi_uint64 copied_ = 0;
  bool failed_ = false;
  std::int64_t second_start_ = corvex_monotonic_ms();
  std::int64_t shown_second_ = corvex_monotonic_ms() / 1000;
  t_zqapi_uint64 bytes_in_second_ = 0;
  t_zqapi_uint64 milli_kbps_ = 0;  // rate of the last second, in 1/1000 kbit/s
};

// ---- one copy: open, copy, verify, report -------------------------------------------

// The expected total: the source's size, else what the target holds now.
t_zqapi_uint64 expected_total(ts_zqapi_stream *stream, const cp_settings &s) {
  const t_zqapi_uint64 total = stream->get_total_size(stream);
  if (total != 0) return total > s.offset ? total - s.offset : 0;
  struct stat info {};
  if (stat(s.target, &info) == 0) return static_cast<t_zqapi_uint64>(info.st_size);
  if (errno != ENOENT) ZQAPI_FAIL("can not seek write");
  return 0;
}

// A copy is whole when the source neither failed nor ended short of its size.
// A source of unknown size (a live multicast) has no end but the break flag:
// what arrived until then is the copy, provided something did.
bool verify(ts_zqapi_stream *stream, const cp_settings &s, t_zqapi_uint64 copied) {
  const t_zqapi_uint64 total = stream->get_total_size(stream);
  if (zqapi_get_stream_error(stream) != 0) {
    zqapi_puts("\ncp: [ERROR] the source failed\n");
    return false;
  }
  // Stopped before anything came: there is no copy to keep.
  if (copied == 0 && corvex_get_global_break() != 0) {
    zqapi_puts("\ncp: [ERROR] interrupted before any data arrived\n");
    return false;
  }
  if (s.offset + copied < total) {
    zqapi_printf("\ncp: [ERROR] short copy (%llu of %llu bytes)\n", static_cast<unsigned long long>(copied),
                 static_cast<unsigned long long>(total - s.offset));
    return false;
  }
  return true;
}

void report_digest(cp_copy &copy) {
  unsigned char digest[16];
  copy.digest(digest);
  zqapi_puts("\nmd5sum: ");
  for (unsigned char byte : digest) zqapi_printf("%02X", byte);
  zqapi_puts("\n");
}

// One copy; 1 when every byte of the source arrived and was written.  Sets
// copied to the bytes written.
t_zqapi_int copy_once(const cp_settings &s, t_zqapi_uint64 &copied) {
  copied = 0;
  cp_source source;
  if (!source.open(s)) return 0;
  ts_zqapi_stream *stream = source.stream;
  const t_zqapi_uint64 expected = expected_total(stream, s);
  cp_target target;
  if (!ZQAPI_CHECK(target.open(s.target, s.direct), "s_write_handle != ((__t_zqapi_int__)(-1))")) return 0;
  zqapi_printf("Copy \"\33[1;37m%s\33[0m\" to \"\33[1;37m%s\33[0m\" (total=\33[1;33m%llu\33[0mKBytes)\n", s.source,
               s.target, static_cast<unsigned long long>(expected / 1024));

  cp_copy copy(stream, target.fd(), s.direct, expected);
  ts_zqapi_vt *keys = zqapi_open_vt(0);
  const ts_zqapi_consumer consumer{&copy, cp_copy::on_packet, cp_copy::on_idle, keys,
                                   def_zqapi_consume_quit_key | def_zqapi_consume_pause_key};
  zqapi_consume_stream(stream, consumer);
  if (keys != nullptr) zqapi_close_vt(keys);
  bool whole = copy.finish();
  copied = copy.copied();
  whole = verify(stream, s, copy.copied()) && whole;

  report_digest(copy);
  zqapi_puts("\33[1;36mSyncing...\33[0m");
  zqapi_puts(nullptr);
  if (whole) {
    whole = target.commit();
  } else {
    target.discard();
  }
  zqapi_puts("\n");
  return whole ? 1 : 0;
}

}  // namespace

int zqcp_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  cp_settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_flag("repeat", s.repeat),
      zqapi_option_flag("direct", s.direct),
      zqapi_option_number("offset", s.offset, 0, INT64_MAX),
  };
  const bool good = zqapi_read_options(list, options, "cp") == 1;
  // The source and the target come first, before any option.
  if (!good || argc < 3 || zqapi_argument_option_name(argv[1]) != nullptr ||
      zqapi_argument_option_name(argv[2]) != nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  s.source = argv[1];
  s.target = argv[2];
  int status = 0;
  do {
    t_zqapi_uint64 copied = 0;
    if (copy_once(s, copied) != 1) {
      status = 1;
      break;
    }
    // Repeating a copy of nothing (an empty source) must not spin.
    if (s.repeat && copied == 0) corvex_sleep_ms(1000);
  } while (s.repeat && corvex_get_global_break() == 0);
  zqapi_close_argument(list);
  return status;
}
