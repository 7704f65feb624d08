// Console output: one text at a time to standard output, optionally without
// ANSI sequences, silenced, or flushed after every write.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

#include "source.zqapi/types.h"

using t_zqapi_puts_handler = t_zqapi_int (*)(const char *text);  // null text = flush

extern t_zqapi_int g_zqapi_ansi_filter;
extern t_zqapi_int g_zqapi_disable_console;
extern t_zqapi_int g_zqapi_sync_console;
extern t_zqapi_puts_handler g_zqapi_puts_handler;
// 1 once a write to standard output found its reader gone (a closed pipe).
extern t_zqapi_int g_zqapi_console_lost;

// Writes one text (null flushes).  Returns the bytes passed on, 0 when the
// console is off, -1 on failure.  Piped output is one write(2) per call.
t_zqapi_int zqapi_puts(const char *text);
t_zqapi_int zqapi_printf(const char *format, ...) ZQAPI_PRINTF(1, 2);
t_zqapi_int zqapi_vprintf(const char *format, va_list args) ZQAPI_PRINTF(1, 0);

// Appends text to out with every ANSI sequence removed: ESC, then any digits,
// "[" and ";", then one more byte.  A sequence cut by the end of text ends there.
void zqapi_ansi_strip(std::string_view text, std::string &out);
// The same in place, without allocating (safe in a signal handler); returns
// the length left.
t_zqapi_size zqapi_ansi_strip_in_place(char *text, t_zqapi_size size);

// Checked printf-style formatting into a std::string.
std::string zqapi_format(const char *format, ...) ZQAPI_PRINTF(1, 2);
std::string zqapi_vformat(const char *format, va_list args) ZQAPI_PRINTF(1, 0);

// Writes all of data to a descriptor, looping over short writes and EINTR.
// Returns the bytes written (less than size only on error).
t_zqapi_ssize zqapi_write_all(int fd, const void *data, t_zqapi_size size);

// Opens an output file (open(2) flags and mode).  A FIFO that nobody reads
// yet is waited for in slices that watch the break flag, where a plain open
// would block past Ctrl-C.  -1 with errno on failure (EINTR: the break).
int zqapi_open_output(const char *path, int flags, unsigned int mode);

// Forgets the once-per-process terminal test (tests only).
void zqapi_reset_console_for_test();
