/*
 * Routes text to standard output, standard error or the system log, each of which a caller can
 * replace with a handler. Each channel first checks its atomic handler. Without one, it removes
 * ANSI sequences when its descriptor is not a terminal, flushes the matching stdio stream so
 * earlier buffered text comes out first, and writes the bytes straight to the descriptor. The
 * printf forms format the whole text into one string and then go through the same channel. Log
 * text is cut into lines and sent through the replaceable syslog seam while a mutex is held.
 */
#include "source/puts.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

namespace {

void corvex_syslog_open(const char *identity, int options, int facility) { openlog(identity, options, facility); }
// Passing the record as the argument of "%s" keeps any '%' in logged text from being read as a
// conversion.
void corvex_syslog_write(int priority, const char *record) { syslog(priority, "%s", record); }
void corvex_syslog_close() { closelog(); }

// One output stream: its descriptor, the stdio stream that may hold text
// written before us, its handler and its once-made terminal test.
struct channel {
  int fd;
  // Called on each flush to get the stdio stream that shares this descriptor.
  FILE *(*stream)();
  // Null means the channel writes to its own descriptor; the setters exchange it with acq_rel and
  // put loads it with acquire.
  std::atomic<t_corvex_puts_handler> handler{nullptr};
  // Holds 1 for a terminal and 0 for anything else once tested.
  std::atomic<int> terminal{-1};  // -1 not tested yet

  // Calls isatty only while the cached value is still -1. Two threads that race here both test and
  // both store what isatty told them.
  bool is_terminal() {
    int value = terminal.load(std::memory_order_relaxed);
    if (value < 0) {
      value = isatty(fd) ? 1 : 0;
      terminal.store(value, std::memory_order_relaxed);
    }
    return value == 1;
  }

  // Returns the handler's result when one is set. Otherwise it returns the bytes written after
  // filtering, which can be fewer than the text's length, or -1. A null text only flushes, or is
  // passed to the handler as null.
  t_zqapi_int put(const char *text) {
    const t_corvex_puts_handler h = handler.load(std::memory_order_acquire);
    if (text == nullptr) {
      if (h != nullptr) return h(nullptr);
      std::fflush(stream());
      return 0;
    }
    if (h != nullptr) return h(text);
    std::string_view out{text};
    std::string filtered;
    // Byte 27 is ESC; text without one skips the strip and its copy even when the stream is not a
    // terminal.
    if (!is_terminal() && std::memchr(text, 27, out.size()) != nullptr) {
      zqapi_ansi_strip(out, filtered);
      out = filtered;
    }
    // Whatever stdio still buffers for this stream was written first.
    std::fflush(stream());
    const t_zqapi_ssize written = zqapi_write_all(fd, out.data(), out.size());
    // A short write counts as a failure and gives -1, even though some bytes may already have gone
    // out.
    if (written < 0 || static_cast<std::size_t>(written) < out.size()) return -1;
    return static_cast<t_zqapi_int>(out.size());
  }
};

FILE *standard_output() { return stdout; }
FILE *standard_error() { return stderr; }

// One static channel per standard stream, each starting with no handler and an untested terminal
// state.
channel g_output{STDOUT_FILENO, standard_output};
channel g_error{STDERR_FILENO, standard_error};
std::atomic<t_corvex_log_handler> g_log_handler{nullptr};

// openlog keeps the identity pointer and is process-wide: one record sequence
// at a time, each under its own identity.
std::mutex g_syslog_lock;

// A null format fails and returns -1 without writing anything. Otherwise the whole text is
// formatted first, so a handler receives it in one call.
__attribute__((format(printf, 2, 0))) t_zqapi_int vput(channel &to, const char *format, va_list args) {
  if (format == nullptr) {
    ZQAPI_FAIL("s_string != __zqapi_null_string__");
    return -1;
  }
  const std::string text = zqapi_vformat(format, args);
  return to.put(text.c_str());
}

}  // namespace

// The defaults stay in a const copy so that a test can put g_corvex_syslog_seam back after
// replacing it.
const ts_corvex_syslog_seam g_corvex_syslog_default{corvex_syslog_open, corvex_syslog_write, corvex_syslog_close};
ts_corvex_syslog_seam g_corvex_syslog_seam = g_corvex_syslog_default;

// Each setter swaps atomically and returns the previous handler so the caller can restore it
// later.
t_corvex_puts_handler corvex_set_puts_handler(t_corvex_puts_handler handler) {
  return g_output.handler.exchange(handler, std::memory_order_acq_rel);
}
t_corvex_puts_handler corvex_set_error_puts_handler(t_corvex_puts_handler handler) {
  return g_error.handler.exchange(handler, std::memory_order_acq_rel);
}
t_corvex_log_handler corvex_set_log_handler(t_corvex_log_handler handler) {
  return g_log_handler.exchange(handler, std::memory_order_acq_rel);
}

t_zqapi_int corvex_puts(const char *text) { return g_output.put(text); }
t_zqapi_int corvex_error_puts(const char *text) { return g_error.put(text); }

t_zqapi_int corvex_vprintf(const char *format, va_list args) { return vput(g_output, format, args); }
t_zqapi_int corvex_error_vprintf(const char *format, va_list args) { return vput(g_error, format, args); }

t_zqapi_int corvex_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int result = corvex_vprintf(format, args);
  va_end(args);
  return result;
}

t_zqapi_int corvex_error_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int result = corvex_error_vprintf(format, args);
  va_end(args);
  return result;
}

// Returns 0 for every text, including the null flush request, and discards it.
t_zqapi_int corvex_quiet_puts(const char *) { return 0; }

// A log handler receives the raw arguments, null text included. Without a handler, null text
// returns 0 and opens nothing. Text is cut at every '\r' or '\n', so "a\r\nb" gives the pieces
// "a", "" and "b" and sends 2 records. The log is opened only when the first non-empty piece
// appears.
t_zqapi_int corvex_log_puts(const char *tag, unsigned long line, const char *text) {
  const t_corvex_log_handler handler = g_log_handler.load(std::memory_order_acquire);
  if (handler != nullptr) return handler(tag, line, text);
  if (text == nullptr) return 0;

  // The identity string lives until closelog, because openlog keeps its pointer.
  const std::string identity = tag != nullptr ? tag : "CORVEX";
  const std::string_view all{text};
  std::lock_guard<std::mutex> hold(g_syslog_lock);
  // The seam is copied under the lock so that open, write and close in one call all come from the
  // same set.
  const ts_corvex_syslog_seam seam = g_corvex_syslog_seam;
  bool opened = false;
  t_zqapi_int records = 0;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t stop = all.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) stop = all.size();
    std::string plain;
    zqapi_ansi_strip(all.substr(start, stop - start), plain);
    // Skips the separator. At the end of the text stop equals the size, so start passes it and the
    // loop ends.
    start = stop + 1;
    if (plain.empty()) continue;
    if (!opened) {
      seam.open(identity.c_str(), LOG_CONS | LOG_PID, LOG_USER);
      opened = true;
    }
    if (line != 0) {
      seam.write(LOG_INFO, zqapi_format("%s [%s:%lu]", plain.c_str(), identity.c_str(), line).c_str());
    } else {
      seam.write(LOG_INFO, plain.c_str());
    }
    ++records;
  }
  if (opened) seam.close();
  return records;
}

// Puts both caches back to untested, so the next put on each channel calls isatty again.
void corvex_reset_puts_for_test() {
  g_output.terminal.store(-1);
  g_error.terminal.store(-1);
}
