// Single keys from the console, without echo or line editing.
#pragma once
#include <termios.h>

#include "source.zqapi/types.h"

struct ts_zqapi_vt {
  int fd;
  int changed;  // the terminal settings were changed and must be restored
  termios saved;
  termios working;
  char keys[128];
  // The real terminal behind the interrupt tty (-1 without one), set to the
  // same modes while the reader is open.
  int outer_fd;
  int outer_changed;
  termios outer_saved;
};

// Null (silently) unless the process is in its terminal's foreground group
// (behind the interrupt tty: the real terminal's).
// Mode 1 also turns the signal keys off, so Ctrl-C arrives as a key.
ts_zqapi_vt *zqapi_open_vt(t_zqapi_int mode);
// Waits up to timeout_ms (0: only looks) for one read of at most 127 bytes;
// null when nothing came.  Returns early when the break flag rises.
const char *zqapi_get_vt(ts_zqapi_vt *reader, t_zqapi_size *length, t_zqapi_int timeout_ms);
ts_zqapi_vt *zqapi_close_vt(ts_zqapi_vt *reader);

// The terminal's columns and rows (80 and 24 when it does not say), read again
// only after the terminal signalled a size change.
void zqapi_get_terminal_size(int *columns, int *rows);

// One line typed on the terminal after prompt (never read from a pipe or a
// file): up to CR or LF, at most size - 1 bytes kept.  echo false hides what
// is typed; the echo is off before the prompt shows, so nothing typed after
// it is lost or shown.  False without a terminal (no prompt then), on end of
// input, on an empty line or on the break flag; buffer is then left as it was.
bool zqapi_read_terminal_line(const char *prompt, char *buffer, t_zqapi_size size, bool echo);
