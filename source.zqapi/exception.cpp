/*
 * Keeps the process's crash and diagnostics state. Each zqapi_add_exception record is linked into
 * a lock-guarded list with the newest record first. Atomic counters track assertions and heap use.
 * A signal table sets how each signal is handled. zqapi_default_signal installs handle_signal for
 * every signal in the table. That handler can print the report directly to standard error, without
 * allocating and without waiting on a lock. zqapi_dump_exception_ex prints the same report through
 * the console when anything is still open. Assertion gateways count and print failed checks, or
 * pass them to a handler the caller installs.
 */
#include "source.zqapi/exception.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "source.zqapi/puts.h"
#include "source/break.h"

t_zqapi_int g_zqapi_mute_assert = 0;
std::atomic<t_zqapi_int> g_zqapi_assert_count{0};
t_zqapi_assert_handler g_zqapi_assert_gateway_handler = nullptr;
std::atomic<t_zqapi_uint> g_zqapi_heap_size{0};
std::atomic<t_zqapi_uint> g_zqapi_heap_peak{0};
std::atomic<t_zqapi_uint> g_zqapi_heap_count{0};
std::atomic<t_zqapi_uint> g_zqapi_exception_stack_count{0};

// Written only by the signal handler and reset by zqapi_default_signal; print_report and
// report_due read it to name the last signal.
volatile std::sig_atomic_t g_zqapi_signal_last = 0;
t_zqapi_signal_callback g_zqapi_signal_handler_callback = nullptr;
volatile std::sig_atomic_t g_zqapi_terminal_changed = 0;
volatile std::sig_atomic_t g_zqapi_signal_report_pending = 0;

// A row with signal 0 ends the table: find_signal and zqapi_default_signal both stop at it. In the
// flags, the top bit marks a crash (crash in handle_signal).
const ts_zqapi_signal_process g_zqapi_signal_process_table[] = {
    {SIGHUP, 0x5, "Hangup (POSIX)"},
    {SIGINT, 0x5, "Interrupt (ANSI)"},
    {SIGQUIT, 0x5, "Quit (POSIX)"},
    {SIGILL, 0x80000007, "Illegal instruction (ANSI)"},
    {SIGABRT, 0x5, "Abort (ANSI)"},
    {SIGBUS, 0x80000007, "BUS error (4.2 BSD)"},
    {SIGFPE, 0x80000007, "Floating-point exception (ANSI)"},
    {SIGSEGV, 0x80000007, "Segmentation violation (ANSI)"},
    {SIGPIPE, 0x2, "Broken pipe (POSIX)"},
    {SIGTERM, 0x5, "Termination (ANSI)"},
    {SIGCONT, 0x40000001, "Continue (POSIX)"},
    {SIGTSTP, 0x40000001, "Keyboard stop (POSIX)"},
    {SIGTTIN, 0x40000001, "Background read from tty (POSIX)"},
    {SIGTTOU, 0x40000001, "Background write to tty (POSIX)"},
    {SIGWINCH, 0x8, "Window size change (4.3 BSD, Sun)"},
    {SIGPWR, 0x80000007, "Power failure restart (System V)"},
    {SIGSYS, 0x3, "Bad system call"},
    {0, 0, nullptr},
};

namespace {
std::mutex g_exception_lock;
// Each record's next points to an older record and its prev to a newer one; guarded by
// g_exception_lock.
ts_zqapi_exception *g_exception_head = nullptr;  // newest record
// Offset of local time from UTC, taken outside any handler so the crash path
// can format dates without touching the time-zone machinery.
std::atomic<long> g_utc_offset_seconds{0};

void refresh_utc_offset() {
  const time_t now = std::time(nullptr);
  tm local{};
  // tm_gmtoff is the local offset east of UTC in seconds; the value is kept unchanged when
  // localtime_r fails.
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds.store(local.tm_gmtoff);
}

const ts_zqapi_signal_process *find_signal(int signal) {
  for (const ts_zqapi_signal_process *row = g_zqapi_signal_process_table; row->signal != 0; ++row) {
    if (row->signal == signal) return row;
  }
  return nullptr;
}

// What a signal handler writes goes straight to standard error, past the
// console writer, so the colour filter is applied here: plain text when the
// filter is on or standard error is not a terminal.  No allocation, no lock.
void write_raw(char *text, std::size_t length) {
  termios modes;  // tcgetattr, unlike isatty, is async-signal-safe
  // The filter strips in place, so text must be a writable buffer; callers pass their own stack
  // arrays.
  if (g_zqapi_ansi_filter == 1 || tcgetattr(STDERR_FILENO, &modes) != 0) {
    length = zqapi_ansi_strip_in_place(text, length);
  }
  zqapi_write_all(STDERR_FILENO, text, length);
}

// Where a report goes: the console, or raw writes to standard error from a
// crash handler.
class report_sink {
 public:
  explicit report_sink(bool raw) : raw_(raw) {}
  void print(const char *format, ...) ZQAPI_PRINTF(2, 3) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return;
    // vsnprintf returns the length it wanted, so output is clamped to what fits. For example, a
    // 1500-byte line is written as its first 1023 bytes.
    const std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    if (raw_) {
      write_raw(text, length);
    } else {
      zqapi_puts(text);
    }
  }

 private:
  bool raw_;
};

constexpr const char *def_report_prefix = "\33[1;34mCONSOLE #\33[0m ";

void print_report(report_sink &sink, bool with_sections) {
  const int signal = static_cast<int>(g_zqapi_signal_last);
  sink.print("%s\33[1;36mdump_exception\33[0m(\33[1;32msection\33[0m=\33[1;37m%u\33[0m, \33[1;32mheap "
             "size/count/peak\33[0m=\33[1;37m%u\33[0m/\33[1;37m%u\33[0m/\33[1;37m%u\33[0m, "
             "\33[1;32massert\33[0m=\33[1;37m%d\33[0m, \33[1;32msignal\33[0m=\33[1;37m%d\33[0m[\33[1;37m%s\33[0m])\n",
             def_report_prefix, g_zqapi_exception_stack_count.load(), g_zqapi_heap_size.load(),
             g_zqapi_heap_count.load(), g_zqapi_heap_peak.load(), g_zqapi_assert_count.load(), signal,
             zqapi_signal_description(signal));
  if (!with_sections || g_exception_head == nullptr) return;
  // The list starts at the newest record, so the walk to the end finds the oldest; the records are
  // then printed back toward the newest by prev.
  ts_zqapi_exception *oldest = g_exception_head;
  while (oldest->next != nullptr) oldest = oldest->next;
  sink.print("%s\e[1;36m{\e[0m\n", def_report_prefix);
  t_zqapi_int64 previous = -1;
  for (ts_zqapi_exception *record = oldest; record != nullptr; record = record->prev) {
    if (record->file == nullptr || record->function == nullptr) {
      // A record without file or function text cannot be printed, so the process ends here with a
      // fixed message written by a single raw write.
      static const char fatal[] = "<FATAL> broken exception stack\n";
      zqapi_write_all(STDERR_FILENO, fatal, sizeof fatal - 1);
      _exit(1);
    }
    const zqapi_civil_time t = zqapi_local_civil_time(record->time_stamp / 1000);
    // The first record shows +0 ms; each later one shows the milliseconds since the record printed
    // before it.
    const unsigned long delta =
        previous < 0 ? 0UL : static_cast<unsigned long>(record->time_stamp - previous);
    previous = record->time_stamp;
    // The fraction after the seconds is hundredths: a time_stamp ending in 1234 ms shows as .23.
    // "H" marks a record whose dump hook runs right after its line.
    sink.print("%s %u/%u/%u %02u:%02u:%02u.%02u %s:%s:%u (\033[1;37m+\033[1;33m%lu\033[0mms)%s\n", def_report_prefix,
               static_cast<unsigned>(t.year), static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
               static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
               static_cast<unsigned>((record->time_stamp % 1000) / 10), record->file, record->function,
               record->line, delta, record->dump_hook != nullptr ? "H" : " ");
    if (record->dump_hook != nullptr) record->dump_hook(record);
  }
  sink.print("%s\033[1;36m}\033[0m\n", def_report_prefix);
}

bool report_due(t_zqapi_int force) {
  const int signal = static_cast<int>(g_zqapi_signal_last);
  // A report is due when forced, after a crash signal, or while any exception record or heap count
  // or heap size is still non-zero.
  return force == 1 || signal == SIGILL || signal == SIGFPE || signal == SIGSEGV || signal == SIGBUS ||
         g_exception_head != nullptr || g_zqapi_exception_stack_count.load() != 0 || g_zqapi_heap_size.load() != 0 ||
         g_zqapi_heap_count.load() != 0;
}

void write_line(char *line, int n, std::size_t capacity) {
  if (n > 0) write_raw(line, static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity - 1);
}

void handle_signal(int signal, bool with_hook);
void handler_with_hook(int signal) { handle_signal(signal, true); }
void handler_without_hook(int signal) { handle_signal(signal, false); }

// A handler installed with sigaction keeps the handled signal blocked while it runs, so the raised
// signal arrives only after handle_signal returns; the code after die_by therefore still runs.
void die_by(int signal) {
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void handle_signal(int signal, bool with_hook) {
  // errno is saved and restored so that the handler's own calls do not change it for the
  // interrupted code.
  const int saved_errno = errno;
  g_zqapi_signal_last = signal;
  // The caller's callback runs only through handler_with_hook. A non-fatal signal reinstalls
  // handler_without_hook, so the callback sees only the first such signal after
  // zqapi_default_signal.
  if (with_hook && g_zqapi_signal_handler_callback != nullptr) g_zqapi_signal_handler_callback(signal);
  const ts_zqapi_signal_process *row = find_signal(signal);
  if (row == nullptr) {
    char line[128];
    write_line(line, std::snprintf(line, sizeof line, "signal: [\33[1;31mSIGNAL\33[0m] unknown signal (signal number=%d)\n", signal), sizeof line);
    die_by(signal);
    errno = saved_errno;
    return;
  }
  const bool fatal = (row->flags & 0x80000000U) != 0 || (row->flags & def_zqapi_signal_reraise) != 0;
  const bool crash = (row->flags & 0x80000000U) != 0;
  if (row->flags & def_zqapi_signal_notice) {
    char line[256];
    write_line(line, std::snprintf(line, sizeof line, "\nsignal: [\33[1;31mSIGNAL\33[0m] \33[1;33m%s\33[0m <PID=\33[1;37m%d\33[0m>\n",
                                   row->description, static_cast<int>(getpid())), sizeof line);
  }
  if (row->flags & def_zqapi_signal_report) {
    if (crash) {
      // The process is about to die: print now, on standard error, without
      // waiting for a lock a crashed thread may hold.
      report_sink sink(true);
      // A crashed thread may hold the lock. With the lock the full report is printed; without it,
      // only the summary line is printed and the list is not read.
      if (g_exception_lock.try_lock()) {
        print_report(sink, true);
        g_exception_lock.unlock();
      } else {
        print_report(sink, false);
      }
    } else {
      // A report for a non-crash signal is not printed inside the handler; only the pending flag
      // is raised.
      g_zqapi_signal_report_pending = 1;
    }
  }
  if (row->flags & def_zqapi_signal_break) corvex_set_global_break(1);
  if (row->flags & def_zqapi_signal_terminal) g_zqapi_terminal_changed = 1;
  if (fatal) {
    die_by(signal);
  } else {
    zqapi_signal(signal, handler_without_hook);
  }
  errno = saved_errno;
}
}  // namespace

// Local seconds are split into whole days and the second of the day. The days are counted from
// 0000-03-01 so that leap days fall at the end of each year, and are then mapped back to year,
// month and day. For example, 0 with a zero offset gives day 719468, era 4, doe 135080, yoe 369,
// doy 306, mp 10, which is 1970-01-01.
zqapi_civil_time zqapi_local_civil_time(t_zqapi_int64 epoch_seconds) {
  // Days-from-civil inverse (proleptic Gregorian), on local seconds.
  t_zqapi_int64 local = epoch_seconds + g_utc_offset_seconds.load();
  t_zqapi_int64 days = local / 86400;
  t_zqapi_int64 rest = local % 86400;
  // Division truncates toward zero, so negative times are moved into the day before. For example,
  // -1 gives days -1 and rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  days += 719468;
  const t_zqapi_int64 era = (days >= 0 ? days : days - 146096) / 146097;
  const t_zqapi_int64 doe = days - era * 146097;
  const t_zqapi_int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const t_zqapi_int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const t_zqapi_int64 mp = (5 * doy + 2) / 153;
  const t_zqapi_int64 day = doy - (153 * mp + 2) / 5 + 1;
  const t_zqapi_int64 month = mp < 10 ? mp + 3 : mp - 9;
  const t_zqapi_int64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return zqapi_civil_time{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                          static_cast<int>(rest / 3600), static_cast<int>((rest / 60) % 60),
                          static_cast<int>(rest % 60)};
}

const void *zqapi_assert_gateway_return(const void *pointer, const char *file, const char *function,
                                        unsigned long line, const char *expression) {
  if (g_zqapi_assert_gateway_handler != nullptr) {
    // An installed handler is consulted on every call, passing ones included. A failed check is
    // counted and printed only when the handler returns non-zero.
    if (g_zqapi_assert_gateway_handler(pointer, file, function, line, expression) == 0 || pointer != nullptr) {
      return pointer;
    }
  } else if (pointer != nullptr) {
    return pointer;
  }
  g_zqapi_assert_count.fetch_add(1);
  // While muted, failures are still counted but nothing is printed.
  if (g_zqapi_mute_assert == 1) return pointer;
  refresh_utc_offset();
  const zqapi_civil_time t = zqapi_local_civil_time(corvex_time_stamp_ms() / 1000);
  zqapi_puts(nullptr);
  zqapi_printf("zqapi [\33[1;31mASSERT\33[0m:\33[1;34m%s\33[0m:\33[1;32m%s\33[0m:\33[1;37m%lu\33[0m] <\33[1;31m%s\33[0m> "
               "%04d%02d%02d%02d%02d%02d\n",
               file != nullptr ? file : "", function != nullptr ? function : "", line,
               expression != nullptr ? expression : "", t.year, t.month, t.day, t.hour, t.minute, t.second);
  zqapi_puts(nullptr);
  return pointer;
}

t_zqapi_int zqapi_assert_gateway(t_zqapi_int value, const char *file, const char *function, unsigned long line,
                                 const char *expression) {
  // A true value is any non-zero value: the gateway sees it as a non-null pointer.
  static const char passed = 0;
  zqapi_assert_gateway_return(value != 0 ? static_cast<const void *>(&passed) : nullptr, file, function, line,
                              expression);
  // The caller's value comes back unchanged whatever the handler decided.
  return value;
}

const void *zqapi_assert_gateway_printf(const void *pointer, const char *file, const char *function,
                                        unsigned long line, const char *format, ...) {
  // A passing check with no handler returns before any formatting; otherwise the message is cut to
  // 4095 characters.
  if (pointer != nullptr && g_zqapi_assert_gateway_handler == nullptr) return pointer;
  char message[4096];
  message[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  return zqapi_assert_gateway_return(pointer, file, function, line, message);
}

ts_zqapi_exception *zqapi_add_exception_ex(const char *file, const char *function, unsigned long line,
                                           t_zqapi_uint value, t_zqapi_exception_dump_hook dump_hook) {
  // calloc leaves prev and next null, which the list relies on for the new head's prev.
  auto *record = static_cast<ts_zqapi_exception *>(std::calloc(1, sizeof(ts_zqapi_exception)));
  if (record == nullptr) {
    ZQAPI_FAIL("s_exception != ((struct ts_zqapi_exception *)0)");
    return nullptr;
  }
  record->time_stamp = corvex_time_stamp_ms();
  record->file = strdup(file != nullptr ? file : "");
  record->function = strdup(function != nullptr ? function : "");
  record->line = static_cast<t_zqapi_uint>(line);
  record->value = value;
  record->dump_hook = dump_hook;
  t_zqapi_uint count = 0;
  {
    std::lock_guard<std::mutex> lock(g_exception_lock);
    record->next = g_exception_head;
    if (g_exception_head != nullptr) g_exception_head->prev = record;
    g_exception_head = record;
    count = ++g_zqapi_exception_stack_count;
  }
  // Past 4095 open records a failure is reported, but the record stays linked and is returned.
  if (count > 4095) ZQAPI_FAIL("__g_zqapi_exception_stack_count__ < ((__t_zqapi_int__)(4 << 10))");
  return record;
}

ts_zqapi_exception *zqapi_add_exception(const char *file, const char *function, unsigned long line) {
  return zqapi_add_exception_ex(file, function, line, 0, nullptr);
}

void zqapi_del_exception(ts_zqapi_exception *record) {
  if (record == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_exception_lock);
    // Unlinking fixes both neighbours; removing the newest record moves the head to the next older
    // one.
    if (record->prev != nullptr) record->prev->next = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
    if (g_exception_head == record) g_exception_head = record->next;
    --g_zqapi_exception_stack_count;
  }
  std::free(record->file);
  std::free(record->function);
  std::free(record);
}

t_zqapi_int zqapi_dump_exception_ex(t_zqapi_int force) {
  // The lock is held for the whole report, so records cannot be added or removed while it prints.
  std::lock_guard<std::mutex> lock(g_exception_lock);
  if (!report_due(force)) return 0;
  refresh_utc_offset();
  report_sink sink(false);
  print_report(sink, true);
  return 1;
}

const char *zqapi_signal_description(int signal) {
  // Both 0 and any signal missing from the table give "x".
  if (signal == 0) return "x";
  const ts_zqapi_signal_process *row = find_signal(signal);
  return row != nullptr ? row->description : "x";
}

t_zqapi_int zqapi_signal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarting keeps a terminal resize from failing reads all over the program.
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0 ? 1 : 0;
}

t_zqapi_int zqapi_default_signal() {
  refresh_utc_offset();
  // The offset is refreshed before any handler can need it, because the crash path never computes
  // it itself.
  for (const ts_zqapi_signal_process *row = g_zqapi_signal_process_table; row->signal != 0; ++row) {
    zqapi_signal(row->signal, handler_with_hook);
  }
  g_zqapi_signal_last = 0;
  return 1;
}
