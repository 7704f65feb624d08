#include "source/block_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/network.h"
#include "source.zqapi/stream.h"
#include "source/argument.h"
#include "source/break.h"
#include "source/puts.h"

namespace {

// An open input: a descriptor for files and standard input.
struct source {
  int fd = -1;
  bool owned = false;
  ts_zqapi_stream *stream = nullptr;          // a URL, read through the stream engine
  ts_zqapi_stream_packet *packet = nullptr;   // the packet being handed out ...
  t_zqapi_size packet_at = 0;                 // ... and how much of it is gone
  t_zqapi_uint64 total_size = 0;
  bool regular = false;  // a regular file never makes a read wait
};

// What the stream engine reports while a URL input is open, from any thread.
class engine_reports {
 public:
  static void install() {
    std::lock_guard<std::mutex> guard(lock_);
    text_.clear();
    saved_ = g_zqapi_assert_gateway_handler;
    g_zqapi_assert_gateway_handler = take;
  }
  // Puts the previous handler back (the stream is closed: no thread is left
  // to consult it) and gives the reports, the first one first.
  static std::string remove() {
    std::lock_guard<std::mutex> guard(lock_);
    g_zqapi_assert_gateway_handler = saved_;
    std::string text;
    text.swap(text_);
    return text;
  }

 private:
  static t_zqapi_int take(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
    if (pointer != nullptr || expression == nullptr) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    // The first reason says why; the rest are kept short.
    if (text_.size() < 4096) text_ += text_.empty() ? expression : std::string("; ") + expression;
    return 0;
  }
  static inline std::mutex lock_;
  static inline std::string text_;
  static inline t_zqapi_assert_handler saved_ = nullptr;
};

bool is_standard_input(const char *name) { return name == nullptr || std::strcmp(name, "-") == 0; }

// ---------------------------------------------------------------------------
// Inputs are opened here and only here: files and standard input through
// their descriptors, URLs through the stream engine.
// ---------------------------------------------------------------------------
t_zqapi_int open_source(source &s, const ts_corvex_block_job *job, int &error) {
  if (is_standard_input(job->name)) {
    s.fd = STDIN_FILENO;
    s.owned = false;
  } else if (corvex_block_is_url(job->name)) {
    // The engine reports on the console, which is these applets' data
    // output: its reports are taken over and said on stderr.  The handler
    // stays in place until the stream is closed, because the stream's
    // service thread consults it all along.
    engine_reports::install();
    s.stream = zqapi_open_stream(job->name);
    const bool started = s.stream != nullptr && s.stream->start(s.stream) == 1;
    if (!started) {
      s.stream = zqapi_close_stream(s.stream);
      const std::string reason = engine_reports::remove();
      corvex_error_printf("Can not read \"%s\": %s\n", job->name,
                          reason.empty() ? "the stream does not start" : reason.c_str());
      error = EIO;
      return def_corvex_block_url_failed;
    }
    s.total_size = s.stream->get_total_size(s.stream);
    s.regular = false;
    return def_corvex_block_done;
  } else {
    do {
      s.fd = ::open(job->name, O_RDONLY | O_CLOEXEC);
    } while (s.fd < 0 && errno == EINTR && corvex_get_global_break() == 0);
    if (s.fd < 0) {
      error = errno;
      return def_corvex_block_open_failed;
    }
    s.owned = true;
  }
  struct stat st {};
  // A size of 0 is what files under /proc report: unknown, not empty.
  if (::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    s.regular = true;
    if (st.st_size > 0) s.total_size = static_cast<t_zqapi_uint64>(st.st_size);
  }
  if (job->debug != 0)
    corvex_printf("block input: [DEBUG] open \"%s\" (fd=%d, size=%llu)\n", corvex_block_input_name(job->name), s.fd,
                  static_cast<unsigned long long>(s.total_size));
  return def_corvex_block_done;
}

// Bytes read, 0 at the end, -1 on error (errno kept), -2 on the break flag.
// Pipes and terminals are waited on in slices, so Ctrl-C ends the wait even
// though signals restart the read itself.
t_zqapi_ssize read_stream(source &s, unsigned char *buffer, t_zqapi_size size) {
  t_zqapi_size done = 0;
  while (done < size) {
    if (s.packet == nullptr) {
      if (corvex_get_global_break() != 0) return done > 0 ? static_cast<t_zqapi_ssize>(done) : -2;
      s.packet = s.stream->get_packet(s.stream);
      s.packet_at = 0;
      if (s.packet == nullptr) {
        if (s.stream->check_eos(s.stream) == 1) {
          if (done > 0) break;
          if (zqapi_get_stream_error(s.stream) == 1) {
            errno = EIO;
            return -1;
          }
          return 0;
        }
        if (done > 0) break;  // hand over what came; wait only when nothing did
        zqapi_wait_stream(s.stream, def_corvex_break_slice_ms);
        continue;
      }
    }
    const t_zqapi_size n = std::min<t_zqapi_size>(size - done, s.packet->size - s.packet_at);
    if (n > 0) std::memcpy(buffer + done, s.packet->data + s.packet_at, n);
    done += n;
    s.packet_at += n;
    if (s.packet_at >= s.packet->size) s.packet = s.stream->free_packet(s.stream, s.packet);
  }
  return static_cast<t_zqapi_ssize>(done);
}

t_zqapi_ssize read_source(source &s, unsigned char *buffer, t_zqapi_size size) {
  if (s.stream != nullptr) return read_stream(s, buffer, size);
  while (!s.regular) {
    if (corvex_get_global_break() != 0) return -2;
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, def_corvex_break_slice_ms);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;  // let the read report it
  }
  for (;;) {
    const ssize_t n = ::read(s.fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
    if (corvex_get_global_break() != 0) return -2;
  }
}

t_zqapi_int seek_source(source &s, t_zqapi_uint64 offset) {
  if (s.stream != nullptr) {
    if (s.stream->seekable != 1 || s.stream->seek(s.stream, offset) != 1) return 0;
    if (s.packet != nullptr) s.packet = s.stream->free_packet(s.stream, s.packet);
    return 1;
  }
  if (offset > static_cast<t_zqapi_uint64>(INT64_MAX)) return 0;
  return ::lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 1 : 0;
}

void close_source(source &s) {
  if (s.stream != nullptr) {
    if (s.packet != nullptr) s.packet = s.stream->free_packet(s.stream, s.packet);
    s.stream = zqapi_close_stream(s.stream);
    const std::string reports = engine_reports::remove();
    if (!reports.empty()) corvex_error_printf("stream: [WARNING] %s\n", reports.c_str());
    return;
  }
  if (s.owned && s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// The progress line: only on a terminal, so piped output holds the results alone.
class progress {
 public:
  explicit progress(t_zqapi_int wanted) : enabled_(wanted != 0 && ::isatty(STDOUT_FILENO) == 1) {}
  ~progress() { erase(); }
  progress(const progress &) = delete;
  progress &operator=(const progress &) = delete;

  void update(t_zqapi_uint64 done, t_zqapi_uint64 total) {
    if (!enabled_) return;
    static constexpr const char *spinner[] = {"|", "/", "-", "\\"};
    const char *frame = spinner[frame_++ % 4];
    if (total != 0) {
      // Hundredths of a percent without overflow for any 64-bit size.
      t_zqapi_uint64 hundredths =
          total > UINT64_MAX / 10000 ? done / (total / 10000) : done * 10000 / total;
      if (hundredths > 10000) hundredths = 10000;
      const int value = static_cast<int>(hundredths);
      corvex_printf("\r[%s] %d.%02d%%", frame, value / 100, value % 100);
    } else {
      corvex_printf("\r[%s] %llu bytes", frame, static_cast<unsigned long long>(done));
    }
    shown_ = true;
  }

  void erase() {
    if (!shown_) return;
    corvex_puts("\r                    \r");
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  unsigned frame_ = 0;
};

}  // namespace

t_zqapi_int corvex_block_is_url(const char *name) {
  if (name == nullptr) return 0;
  const char *sep = std::strstr(name, "://");
  if (sep == nullptr || sep == name) return 0;
  for (const char *p = name; p < sep; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '@' || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

const char *corvex_block_input_name(const char *name) { return is_standard_input(name) ? "stdin" : name; }

ts_corvex_block_result corvex_read_blocks(const ts_corvex_block_job *job) {
  ts_corvex_block_result result{};
  source s;
  result.status = open_source(s, job, result.error);
  if (result.status != def_corvex_block_done) return result;

  t_zqapi_uint64 position = 0;
  if (job->offset != 0) {
    if (seek_source(s, job->offset) != 0) {
      position = job->offset;
    } else {
      result.seek_failed = 1;
    }
  }
  const t_zqapi_uint64 start = position;
  ts_corvex_block_input_info info{corvex_block_input_name(job->name), s.total_size,
                                  is_standard_input(job->name) ? 1 : 0};
  if (job->opened != nullptr && job->opened(job->context, &info) <= 0) {
    close_source(s);
    result.status = def_corvex_block_stopped;
    return result;
  }

  // The block lives on the heap: the box's threads have small stacks.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[def_corvex_block_size]);
  progress bar(job->progress);
  for (;;) {
    if (corvex_get_global_break() != 0) {
      result.status = def_corvex_block_break;
      break;
    }
    t_zqapi_size want = def_corvex_block_size;
    if (job->has_limit != 0) {
      const t_zqapi_uint64 left = job->limit - result.bytes;
      if (left == 0) break;
      if (left < want) want = static_cast<t_zqapi_size>(left);
    }
    const t_zqapi_ssize n = read_source(s, buffer.get(), want);
    if (n == 0) break;
    if (n == -2) {
      result.status = def_corvex_block_break;
      break;
    }
    if (n < 0) {
      result.error = errno;
      result.status = def_corvex_block_read_failed;
      break;
    }
    const auto size = static_cast<t_zqapi_size>(n);
    if (job->block != nullptr && job->block(job->context, position, buffer.get(), size) <= 0) {
      result.bytes += size;
      result.status = def_corvex_block_stopped;
      break;
    }
    result.bytes += size;
    position += size;
    bar.update(position, s.total_size);
  }
  bar.erase();
  close_source(s);
  // An input whose size is known must deliver the whole range asked of it: a
  // source that ends early has lost data, and a digest of what came would
  // pass for the digest of the range.
  if (result.status == def_corvex_block_done && s.total_size != 0) {
    t_zqapi_uint64 expected = s.total_size > start ? s.total_size - start : 0;
    if (job->has_limit != 0) expected = std::min(expected, job->limit);
    if (result.bytes < expected) {
      corvex_error_printf("Short read \"%s\" ! (%llu of %llu bytes from offset %llu)\n",
                          corvex_block_input_name(job->name), static_cast<unsigned long long>(result.bytes),
                          static_cast<unsigned long long>(expected), static_cast<unsigned long long>(start));
      result.status = def_corvex_block_short;
    }
  }
  return result;
}

void corvex_report_block_failure(const ts_corvex_block_result &result, const char *input) {
  const char *name = corvex_block_input_name(input);
  if (result.status == def_corvex_block_read_failed) {
    corvex_error_printf("Read failed \"%s\" ! (%s)\n", name, std::strerror(result.error));
  } else if (result.status == def_corvex_block_open_failed) {
    corvex_error_printf("Can not open \"%s\" ! (%s)\n", name, std::strerror(result.error));
  }
}

std::vector<const char *> corvex_block_inputs(ts_corvex_argument *args) {
  std::vector<const char *> inputs;
  for (t_zqapi_int i = 0;; ++i) {
    const char *name = corvex_notouch_argument_ex(args, i);
    if (name == nullptr) break;
    inputs.push_back(std::strcmp(name, "-") == 0 ? nullptr : name);
  }
  if (inputs.empty()) inputs.push_back(nullptr);
  return inputs;
}

int corvex_run_digest_applet(ts_corvex_argument *args, const ts_corvex_digest_applet &applet) {
  const t_zqapi_int debug = corvex_search_argument_ex(args, "d|debug", 0) != nullptr ? 1 : 0;
  const t_zqapi_int progress = corvex_search_argument_ex(args, "n|no-progress|noprogress", 0) == nullptr ? 1 : 0;
  const std::vector<const char *> inputs = corvex_block_inputs(args);

  int result = 0;
  zqapi_open_network();
  for (std::size_t i = 0; i < inputs.size() && corvex_get_global_break() == 0; ++i) {
    applet.reset(applet.context);
    ts_corvex_block_job job{};
    job.name = inputs[i];
    job.debug = debug;
    job.progress = progress;
    job.context = applet.context;
    job.block = applet.block;
    const ts_corvex_block_result r = corvex_read_blocks(&job);
    if (r.status != def_corvex_block_done) {
      corvex_report_block_failure(r, inputs[i]);
      result = 1;
      continue;
    }
    char text[def_corvex_digest_text_size];
    const t_zqapi_int same = applet.finish(applet.context, i, text);
    const char mark = same < 0 ? '-' : same != 0 ? 'O' : 'X';
    if (mark == 'X') result = 1;
    corvex_printf("\33[0m%s \33[1;32m%s\33[0m [\33[1;33m%c\33[0m]\n", text, corvex_block_input_name(inputs[i]), mark);
  }
  if (corvex_get_global_break() != 0) result = 1;
  zqapi_close_network();
  return result;
}
