/*
 * Sends console text either to standard output or to an installed handler, and strips ANSI escape
 * sequences when the filter flag is set or standard output is not a terminal. zqapi_puts is the
 * single sink: the printf helpers format into a std::string and pass it on, and a null text means
 * flush. The first text runs a one-time terminal test, and a non-terminal output switches on both
 * the filter and synchronous mode for the rest of the process. In synchronous mode each text is
 * one write(2), and a closed pipe raises the global break. zqapi_open_output waits, without
 * blocking, for a FIFO that has no reader yet.
 */
#include "source.zqapi/puts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oru/print.h"
#include "source.zqapi/exception.h"
#include "source/break.h"

t_zqapi_int g_zqapi_ansi_filter = 0;
t_zqapi_int g_zqapi_disable_console = 0;
t_zqapi_int g_zqapi_sync_console = 0;
t_zqapi_puts_handler g_zqapi_puts_handler = nullptr;
t_zqapi_int g_zqapi_console_lost = 0;

namespace {
// -1 until the first text: is standard output a terminal?
int g_stdout_is_terminal = -1;

int stdout_is_terminal() {
  // The result is cached, so isatty runs once until zqapi_reset_console_for_test sets the cache
  // back to -1.
  if (g_stdout_is_terminal < 0) g_stdout_is_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
  return g_stdout_is_terminal;
}

void flush_standard() {
  std::fflush(stdout);
}

void write_standard(std::string_view text) {
  if (g_zqapi_sync_console == 1) {
    // Unbuffered: whatever stdio still holds goes first, then one write(2).
    std::fflush(stdout);
    // errno is read only after a short write, so a stale EPIPE from an earlier call cannot end the
    // applet.
    if (static_cast<std::size_t>(zqapi_write_all(STDOUT_FILENO, text.data(), text.size())) < text.size() &&
        errno == EPIPE) {
      // Nobody reads the console any more (a closed pipe): ask the applet to
      // end, and remember that what it printed did not arrive.
      g_zqapi_console_lost = 1;
      corvex_set_global_break(1);
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}
}  // namespace

t_zqapi_size zqapi_ansi_strip_in_place(char *text, t_zqapi_size size) {
  t_zqapi_size kept = 0;
  t_zqapi_size i = 0;
  while (i < size) {
    // Example: "\33[1;31mA" skips ESC, then "[1;31", then 'm' as the final byte, and keeps only
    // "A", so the call returns 1.
    if (text[i] != 27) {
      text[kept++] = text[i++];
      continue;
    }
    ++i;
    while (i < size && ((text[i] >= '0' && text[i] <= '9') || text[i] == '[' || text[i] == ';')) ++i;
    if (i < size) ++i;  // the byte that ends the sequence goes too
  }
  return kept;
}

void zqapi_ansi_strip(std::string_view text, std::string &out) {
  const std::size_t start = out.size();
  out.append(text);
  // Only the appended part is stripped, and the resize cuts it to the kept length; what out
  // already held is left as it was.
  out.resize(start + zqapi_ansi_strip_in_place(out.data() + start, text.size()));
}

t_zqapi_int zqapi_puts(const char *text) {
  if (g_zqapi_disable_console == 1) return 0;
  if (text == nullptr) {
    if (g_zqapi_puts_handler != nullptr) {
      g_zqapi_puts_handler(nullptr);
    } else {
      flush_standard();
    }
    return 0;
  }
  // Runs only while the test is still pending; once a non-terminal is seen, the filter and sync
  // globals stay at 1.
  if (g_stdout_is_terminal < 0 && stdout_is_terminal() == 0) {
    g_zqapi_ansi_filter = 1;
    g_zqapi_sync_console = 1;
  }
  std::string filtered;
  std::string_view out{text};
  if (g_zqapi_ansi_filter == 1 || (g_zqapi_puts_handler == nullptr && stdout_is_terminal() == 0)) {
    // Text with no ESC byte is passed on unchanged, so no copy is made.
    if (std::memchr(text, 27, out.size()) != nullptr) {
      zqapi_ansi_strip(out, filtered);
      out = filtered;
    }
  }
  if (g_zqapi_puts_handler != nullptr) {
    if (out.data() != text) {
      g_zqapi_puts_handler(filtered.c_str());
    } else {
      g_zqapi_puts_handler(text);
    }
    // In sync mode the handler also gets a null text after each text, which it takes as a flush.
    if (g_zqapi_sync_console == 1) g_zqapi_puts_handler(nullptr);
  } else {
    write_standard(out);
    if (g_zqapi_sync_console == 1) flush_standard();
  }
  // The count is the length after stripping, and it does not reflect whether the write succeeded.
  return static_cast<t_zqapi_int>(out.size());
}

std::string zqapi_vformat(const char *format, va_list args) { return oru_xapi_vformat(format, args); }

std::string zqapi_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = zqapi_vformat(format, args);
  va_end(args);
  return out;
}

t_zqapi_int zqapi_vprintf(const char *format, va_list args) {
  if (format == nullptr) {
    ZQAPI_FAIL("s_string != __zqapi_null_string__");
    return -1;
  }
  const std::string text = zqapi_vformat(format, args);
  return zqapi_puts(text.c_str());
}

t_zqapi_int zqapi_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int result = zqapi_vprintf(format, args);
  va_end(args);
  return result;
}

t_zqapi_ssize zqapi_write_all(int fd, const void *data, t_zqapi_size size) {
  return oru_xapi_write_all(fd, data, size);
}

int zqapi_open_output(const char *path, int flags, unsigned int mode) {
  for (;;) {
    // With O_NONBLOCK, opening a FIFO for writing when nobody reads it fails with ENXIO rather
    // than blocking.
    const int fd = ::open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd >= 0) {
      // Written as asked once open: only the open itself must not block.
      const int now = ::fcntl(fd, F_GETFL);
      if ((flags & O_NONBLOCK) == 0 && now != -1) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
      return fd;
    }
    struct stat info {};
    // Any other error, or a path that is not a FIFO, ends the call at once; only the FIFO case is
    // retried.
    if (errno != ENXIO || ::stat(path, &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
    // Each retry waits one break slice; a sleep that returns 0 or a set break flag ends the wait
    // with EINTR.
    if (corvex_sleep_ms(def_corvex_break_slice_ms) == 0 || corvex_get_global_break() != 0) {
      errno = EINTR;
      return -1;
    }
  }
}

void zqapi_reset_console_for_test() { g_stdout_is_terminal = -1; }
