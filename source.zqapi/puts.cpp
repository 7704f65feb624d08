#include "source.zqapi/puts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source.zqapi/exception.h"
#include "source/break.h"

t_zqapi_int g_zqapi_ansi_filter = 0;
t_zqapi_int g_zqapi_disable_console = 0;
t_zqapi_int g_zqapi_sync_console = 0;
t_zqapi_puts_handler g_zqapi_puts_handler = nullptr;

namespace {
// -1 until the first text: is standard output a terminal?
int g_stdout_is_terminal = -1;

int stdout_is_terminal() {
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
    if (static_cast<std::size_t>(zqapi_write_all(STDOUT_FILENO, text.data(), text.size())) < text.size() &&
        errno == EPIPE) {
      // Nobody reads the console any more (a closed pipe): ask the applet to end.
      corvex_set_global_break(1);
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}
}  // namespace

void zqapi_ansi_strip(std::string_view text, std::string &out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const void *esc = std::memchr(text.data() + i, 27, n - i);
    const std::size_t stop = esc ? static_cast<std::size_t>(static_cast<const char *>(esc) - text.data()) : n;
    out.append(text.data() + i, stop - i);
    if (stop == n) break;
    i = stop + 1;
    while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '[' || text[i] == ';')) ++i;
    if (i < n) ++i;  // the byte that ends the sequence goes too
  }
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
  if (g_stdout_is_terminal < 0 && stdout_is_terminal() == 0) {
    g_zqapi_ansi_filter = 1;
    g_zqapi_sync_console = 1;
  }
  std::string filtered;
  std::string_view out{text};
  if (g_zqapi_ansi_filter == 1 || (g_zqapi_puts_handler == nullptr && stdout_is_terminal() == 0)) {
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
    if (g_zqapi_sync_console == 1) g_zqapi_puts_handler(nullptr);
  } else {
    write_standard(out);
    if (g_zqapi_sync_console == 1) flush_standard();
  }
  return static_cast<t_zqapi_int>(out.size());
}

std::string zqapi_vformat(const char *format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return out;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
    return out;
  }
  out.resize(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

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
  const char *p = static_cast<const char *>(data);
  t_zqapi_size done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<t_zqapi_size>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return static_cast<t_zqapi_ssize>(done);
}

void zqapi_reset_console_for_test() { g_stdout_is_terminal = -1; }
