/*
 * Puts the terminal into key-at-a-time mode for a reader that waits for keys with a timeout, and
 * restores the saved modes on close; it also caches the terminal size and reads a prompted line
 * with optional hidden echo. Calls go zqapi_open_vt, then any number of zqapi_get_vt, then
 * zqapi_close_vt. Close restores the saved modes of stdin and, when they were changed, those of
 * the outer input descriptor. Waits poll in slices of def_corvex_break_slice_ms, so the global
 * break flag ends them promptly.
 */
#include "source.zqapi/vt.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/interrupt_tty.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// Turns off line editing and echo and makes a read return as soon as one byte is there. Mode 1
// also stops keys from raising signals and ignores break conditions; any other mode lets a break
// condition interrupt.
termios key_modes(const termios &saved, t_zqapi_int mode) {
  termios working = saved;
  working.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  working.c_cc[VMIN] = 1;
  working.c_cc[VTIME] = 0;
  if (mode == 1) {
    working.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    working.c_iflag &= ~static_cast<tcflag_t>(BRKINT);
    working.c_iflag |= IGNBRK;
  } else {
    working.c_iflag &= ~static_cast<tcflag_t>(IGNBRK);
    working.c_iflag |= BRKINT;
  }
  return working;
}

}  // namespace

ts_zqapi_vt *zqapi_open_vt(t_zqapi_int mode) {
  const int outer = zqapi_interrupt_tty_outer_input();
  const pid_t foreground = tcgetpgrp(outer >= 0 ? outer : STDIN_FILENO);
  // Only the foreground process group goes on, so a background job leaves the terminal modes
  // alone.
  if (foreground < 0 || foreground != getpgrp()) return nullptr;
  auto *reader = static_cast<ts_zqapi_vt *>(std::calloc(1, sizeof(ts_zqapi_vt)));
  if (reader == nullptr) {
    ZQAPI_FAIL("s_context != __zqapi_null__");
    return nullptr;
  }
  reader->fd = STDIN_FILENO;
  reader->outer_fd = -1;
  if (tcgetattr(reader->fd, &reader->saved) != 0) {
    ZQAPI_FAIL("tcgetattr");
    std::free(reader);
    return nullptr;
  }
  reader->working = key_modes(reader->saved, mode);
  // TCSAFLUSH drops input typed before the switch, so no stale keys are read later.
  if (tcsetattr(reader->fd, TCSAFLUSH, &reader->working) != 0) {
    ZQAPI_FAIL("tcsetattr");
    std::free(reader);
    return nullptr;
  }
  // Set only after a successful switch, so close restores only what was changed.
  reader->changed = 1;
  // Without this the real terminal would hold keys back until Enter and
  // echo them.
  if (outer >= 0 && tcgetattr(outer, &reader->outer_saved) == 0) {
    // A failure on the outer descriptor is not fatal: outer_fd stays -1 and close leaves that
    // descriptor alone.
    const termios outer_working = key_modes(reader->outer_saved, mode);
    if (tcsetattr(outer, TCSAFLUSH, &outer_working) == 0) {
      reader->outer_fd = outer;
      reader->outer_changed = 1;
    }
  }
  return reader;
}

const char *zqapi_get_vt(ts_zqapi_vt *reader, t_zqapi_size *length, t_zqapi_int timeout_ms) {
  if (length != nullptr) *length = 0;
  if (!ZQAPI_CHECK(reader != nullptr, "s_context != __zqapi_null__")) return nullptr;
  // A timeout of zero or less still polls once, without waiting.
  const std::int64_t deadline = corvex_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    std::int64_t left = deadline - corvex_monotonic_ms();
    if (left < 0) left = 0;
    pollfd p{reader->fd, POLLIN, 0};
    // Each poll waits at most one slice, so a break set meanwhile is seen within that slice.
    const int ready = poll(&p, 1, static_cast<int>(left < def_corvex_break_slice_ms ? left : def_corvex_break_slice_ms));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return nullptr;
    // Null on timeout, on break, or on a poll error other than EINTR.
    if (corvex_get_global_break() != 0 || left == 0) return nullptr;
  }
  // One byte is kept free for the NUL; the returned pointer is reader->keys, which the next call
  // overwrites.
  const ssize_t n = read(reader->fd, reader->keys, sizeof reader->keys - 1);
  if (n <= 0) return nullptr;
  reader->keys[n] = '\0';
  if (length != nullptr) *length = static_cast<t_zqapi_size>(n);
  return reader->keys;
}

ts_zqapi_vt *zqapi_close_vt(ts_zqapi_vt *reader) {
  if (!ZQAPI_CHECK(reader != nullptr, "s_context != __zqapi_null__")) return nullptr;
  // A failed restore is reported, but the reader is still freed; always returns null.
  if (reader->changed != 0 && tcsetattr(reader->fd, TCSAFLUSH, &reader->saved) != 0) {
    ZQAPI_FAIL("repair termios failed");
  }
  if (reader->outer_changed != 0 && tcsetattr(reader->outer_fd, TCSAFLUSH, &reader->outer_saved) != 0) {
    ZQAPI_FAIL("repair termios failed");
  }
  std::free(reader);
  return nullptr;
}

void zqapi_get_terminal_size(int *columns, int *rows) {
  static std::mutex lock;
  static int cached_columns = 0, cached_rows = 0;
  static bool known = false;
  std::lock_guard<std::mutex> guard(lock);
  // The size is read on first use and again whenever g_zqapi_terminal_changed is nonzero, and that
  // flag is reset here under the lock.
  if (!known || g_zqapi_terminal_changed != 0) {
    g_zqapi_terminal_changed = 0;
    winsize ws{};
    const bool got = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 || ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0;
    // 80 columns and 24 rows are used when neither stdout nor stdin answers, or when a dimension
    // reads as zero.
    cached_columns = got && ws.ws_col > 0 ? ws.ws_col : 80;
    cached_rows = got && ws.ws_row > 0 ? ws.ws_row : 24;
    known = true;
  }
  if (columns != nullptr) *columns = cached_columns;
  if (rows != nullptr) *rows = cached_rows;
}

bool zqapi_read_terminal_line(const char *prompt, char *buffer, t_zqapi_size size, bool echo) {
  if (isatty(STDIN_FILENO) == 0 || buffer == nullptr || size == 0) return false;
  termios saved{};
  // Echo is turned off only when the modes could be read, so they are restored only in that case.
  const bool hide = !echo && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  if (prompt != nullptr) {
    zqapi_puts(prompt);
    zqapi_puts(nullptr);
  }
  std::string line;
  // Reserved once, so no copy of a typed password is left behind by growth.
  line.reserve(size);
  bool got_line = false;
  while (corvex_get_global_break() == 0) {
    // Waits in slices, so Ctrl-C ends the prompt promptly.
    pollfd poller{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&poller, 1, def_corvex_break_slice_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\r' || c == '\n') {
      got_line = true;
      break;
    }
    // Characters past size - 1 are dropped while reading goes on to the line end; with size 4,
    // "abcdef" keeps "abc" plus the NUL.
    if (line.size() + 1 < size) line.push_back(c);
  }
  if (hide) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so a newline is printed here.
    zqapi_puts("\n");
  }
  // False on break, end of input, a read error or an empty line; the buffer is then left
  // untouched.
  const bool ok = got_line && !line.empty();
  if (ok) std::memcpy(buffer, line.c_str(), line.size() + 1);
  // Wipes the typed text from the string's own storage before it is freed.
  explicit_bzero(line.data(), line.size());
  return ok;
}
