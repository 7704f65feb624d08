// The device library's output channels: standard output, standard error and
// the system log, each replaceable by a handler.  A channel whose stream is
// not a terminal gets its text without ANSI sequences.
#pragma once
#include <cstdarg>

#include "source.zqapi/types.h"

// A null text asks for a flush.  Handlers get the text as the caller gave it;
// only what a channel writes to its own stream is filtered.
using t_corvex_puts_handler = t_zqapi_int (*)(const char *text);
// Takes corvex_log_puts's own arguments and replaces the system log route.
using t_corvex_log_handler = t_zqapi_int (*)(const char *tag, unsigned long line, const char *text);

// Each setter returns the handler it replaces; null restores the stream.
t_corvex_puts_handler corvex_set_puts_handler(t_corvex_puts_handler handler);
t_corvex_puts_handler corvex_set_error_puts_handler(t_corvex_puts_handler handler);
t_corvex_log_handler corvex_set_log_handler(t_corvex_log_handler handler);

// Write one text (null flushes).  Return the bytes passed on, or -1.
t_zqapi_int corvex_puts(const char *text);
t_zqapi_int corvex_error_puts(const char *text);
t_zqapi_int corvex_printf(const char *format, ...) ZQAPI_PRINTF(1, 2);
t_zqapi_int corvex_error_printf(const char *format, ...) ZQAPI_PRINTF(1, 2);
t_zqapi_int corvex_vprintf(const char *format, va_list args) ZQAPI_PRINTF(1, 0);
t_zqapi_int corvex_error_vprintf(const char *format, va_list args) ZQAPI_PRINTF(1, 0);

// A handler that writes nothing.
t_zqapi_int corvex_quiet_puts(const char *text);

// Sends text to the system log under the identity tag (or "CORVEX"), one
// informational record per non-empty line, ANSI sequences removed; with a
// source line number each record reads "<line> [<tag>:<number>]".  Returns
// the number of records sent, or the log handler's result.
t_zqapi_int corvex_log_puts(const char *tag, unsigned long line, const char *text);

// The system log calls corvex_log_puts makes, replaceable as a whole so tests
// can see exactly what would be logged.  The defaults are openlog, syslog
// (with the record as a "%s" argument) and closelog.
struct ts_corvex_syslog_seam {
  void (*open)(const char *identity, int options, int facility);
  void (*write)(int priority, const char *record);
  void (*close)();
};
extern ts_corvex_syslog_seam g_corvex_syslog_seam;
extern const ts_corvex_syslog_seam g_corvex_syslog_default;

// Forgets the once-per-channel terminal tests (tests only).
void corvex_reset_puts_for_test();
