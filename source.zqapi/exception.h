// Assertion gateway, section trace ("exception stack"), exit report and the
// default signal handling.  A failed check is reported and counted; the
// process goes on wherever it can.
#pragma once
#include <atomic>
#include <csignal>
#include <cstdarg>

#include "source.zqapi/types.h"

using t_zqapi_assert_handler = t_zqapi_int (*)(const void *pointer, const char *file, const char *function,
                                               unsigned long line, const char *expression);

extern t_zqapi_int g_zqapi_mute_assert;
extern std::atomic<t_zqapi_int> g_zqapi_assert_count;
extern t_zqapi_assert_handler g_zqapi_assert_gateway_handler;

// Heap counters of an instrumented allocator; the standard one leaves them 0.
extern std::atomic<t_zqapi_uint> g_zqapi_heap_size;
extern std::atomic<t_zqapi_uint> g_zqapi_heap_peak;
extern std::atomic<t_zqapi_uint> g_zqapi_heap_count;

// Report when value is 0; returns value.
t_zqapi_int zqapi_assert_gateway(t_zqapi_int value, const char *file, const char *function, unsigned long line,
                                 const char *expression);
// Report when pointer is null; returns pointer.
const void *zqapi_assert_gateway_return(const void *pointer, const char *file, const char *function,
                                        unsigned long line, const char *expression);
// Report (message formatted into at most 4095 bytes) when pointer is null; returns pointer.
const void *zqapi_assert_gateway_printf(const void *pointer, const char *file, const char *function,
                                        unsigned long line, const char *format, ...) ZQAPI_PRINTF(5, 6);

template <class T>
inline T *zqapi_assert_gateway_return(T *pointer, const char *file, const char *function, unsigned long line,
                                      const char *expression) {
  zqapi_assert_gateway_return(static_cast<const void *>(pointer), file, function, line, expression);
  return pointer;
}

// `check` reports `expression` when cond is false and yields the truth value;
// the text is the condition as callers document it, byte for byte.
#define ZQAPI_CHECK(cond, expression) \
  (zqapi_assert_gateway((cond) ? 1 : 0, __FILE__, __func__, __LINE__, (expression)) != 0)
#define ZQAPI_FAIL(expression) ((void)zqapi_assert_gateway(0, __FILE__, __func__, __LINE__, (expression)))
#define ZQAPI_FAILF(...) ((void)zqapi_assert_gateway_printf(nullptr, __FILE__, __func__, __LINE__, __VA_ARGS__))

// ---- section trace ---------------------------------------------------------
struct ts_zqapi_exception;
using t_zqapi_exception_dump_hook = void (*)(struct ts_zqapi_exception *record);

struct ts_zqapi_exception {
  ts_zqapi_exception *prev;
  ts_zqapi_exception *next;
  t_zqapi_int64 time_stamp;  // milliseconds of the library's time-stamp clock
  char *file;
  char *function;
  t_zqapi_uint line;
  t_zqapi_uint value;
  t_zqapi_exception_dump_hook dump_hook;
  unsigned char user[32];
};

extern std::atomic<t_zqapi_uint> g_zqapi_exception_stack_count;

ts_zqapi_exception *zqapi_add_exception(const char *file, const char *function, unsigned long line);
ts_zqapi_exception *zqapi_add_exception_ex(const char *file, const char *function, unsigned long line,
                                           t_zqapi_uint value, t_zqapi_exception_dump_hook dump_hook);
void zqapi_del_exception(ts_zqapi_exception *record);

// A section for the length of a scope.
class zqapi_section {
 public:
  zqapi_section(const char *file, const char *function, unsigned long line)
      : record_(zqapi_add_exception(file, function, line)) {}
  ~zqapi_section() {
    if (record_ != nullptr) zqapi_del_exception(record_);
  }
  zqapi_section(const zqapi_section &) = delete;
  zqapi_section &operator=(const zqapi_section &) = delete;

 private:
  ts_zqapi_exception *record_;
};
#define ZQAPI_SECTION_CAT2(a, b) a##b
#define ZQAPI_SECTION_CAT(a, b) ZQAPI_SECTION_CAT2(a, b)
#define ZQAPI_SECTION() zqapi_section ZQAPI_SECTION_CAT(zqapi_section_, __LINE__)(__FILE__, __func__, __LINE__)

// Prints the exit report when forced, after a crash signal, or when sections
// or heap counters are left over.  Returns 1 when something was printed.
t_zqapi_int zqapi_dump_exception_ex(t_zqapi_int force);

// ---- signals ---------------------------------------------------------------
struct ts_zqapi_signal_process {
  int signal;
  t_zqapi_uint flags;
  const char *description;
};
inline constexpr t_zqapi_uint def_zqapi_signal_notice = 0x1;
inline constexpr t_zqapi_uint def_zqapi_signal_report = 0x2;
inline constexpr t_zqapi_uint def_zqapi_signal_break = 0x4;
inline constexpr t_zqapi_uint def_zqapi_signal_terminal = 0x8;
inline constexpr t_zqapi_uint def_zqapi_signal_reraise = 0x40000000;

extern const ts_zqapi_signal_process g_zqapi_signal_process_table[];

using t_zqapi_signal_callback = void (*)(int signal);
extern volatile std::sig_atomic_t g_zqapi_signal_last;
extern t_zqapi_signal_callback g_zqapi_signal_handler_callback;
extern volatile std::sig_atomic_t g_zqapi_terminal_changed;
// Set by a report row that is not a crash: the report is printed at the end of
// the run instead of inside the handler.
extern volatile std::sig_atomic_t g_zqapi_signal_report_pending;

const char *zqapi_signal_description(int signal);  // "x" when not in the table
t_zqapi_int zqapi_default_signal();
t_zqapi_int zqapi_signal(int signal, void (*handler)(int));

// Formats the report's date fields without locks (used from signal handlers).
struct zqapi_civil_time {
  int year, month, day, hour, minute, second;
};
zqapi_civil_time zqapi_local_civil_time(t_zqapi_int64 epoch_seconds);
