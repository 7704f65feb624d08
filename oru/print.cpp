/*
 * Sends all text through one function pointer, held atomically so any thread can swap it, whose
 * default writes the whole text to standard output. The printf-style calls first build a
 * std::string and then pass it to oru_xapi_puts, so a replaced hook only ever receives finished
 * text and never a format string. Each call loads the pointer once.
 */
#include "oru/print.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int write_standard_output(const char *text) {
  if (text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  return static_cast<int>(oru_xapi_write_all(STDOUT_FILENO, text, length));
}

std::atomic<t_oru_print_hook> g_print_hook{write_standard_output};

}  // namespace

t_oru_print_hook oru_xapi_set_print_hook(t_oru_print_hook hook) {
  // Storing the default in place of null keeps the pointer non-null, so oru_xapi_puts can call it
  // without a check.
  return g_print_hook.exchange(hook != nullptr ? hook : write_standard_output);
}

int oru_xapi_puts(const char *text) { return g_print_hook.load()(text); }

std::string oru_xapi_vformat(const char *format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // The first pass works on a copy, because a va_list consumed by vsnprintf cannot be reused. For
  // 600 characters, n is 600, so the string grows to 601 (room for the terminator), is formatted
  // again from the untouched args, and is then cut to 600.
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

std::string oru_xapi_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = oru_xapi_vformat(format, args);
  va_end(args);
  return out;
}

int oru_xapi_vprintf(const char *format, va_list args) {
  if (format == nullptr) return -1;
  const std::string text = oru_xapi_vformat(format, args);
  return oru_xapi_puts(text.c_str());
}

int oru_xapi_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = oru_xapi_vprintf(format, args);
  va_end(args);
  return result;
}

ssize_t oru_xapi_write_all(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return static_cast<ssize_t>(done);
}
