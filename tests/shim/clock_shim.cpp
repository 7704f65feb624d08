// Clock shim for end-to-end tests of clock setting, loaded with LD_PRELOAD.
//
// settimeofday and clock_settime never reach the kernel: each call appends one
// line to a log and succeeds, and from then on the process reads the clock it
// set (a virtual offset over the real wall clock). Tests also run the process
// without CAP_SYS_TIME, so a call that slips past the shim fails instead of
// moving the machine's clock.
//
// Environment:
//   ZAVEZ_CLOCK_SHIM_LOG        file that receives one line per setting call
//                               (opened O_APPEND for each line; unset = no log):
//                                 "settimeofday <sec>.<usec>\n"
//                                 "clock_settime <clock> <sec>.<nsec>\n"
//                               A clock_settime of another clock than
//                               CLOCK_REALTIME is logged too and fails with EINVAL.
//   ZAVEZ_CLOCK_SHIM_OFFSET_US  signed microseconds added to the wall clock from
//                               the start (default 0), e.g. "+3000000" makes the
//                               process run 3 s ahead.
//
// Readers that see the offset: gettimeofday, clock_gettime with CLOCK_REALTIME
// or CLOCK_REALTIME_COARSE, and time. The real readers are found with
// dlsym(RTLD_NEXT), so the shim may sit before or after a sanitizer runtime in
// the preload list.
//
// Kept to plain C on purpose: no allocation, no stdio, no locks; the offset is
// published through one atomic word, so the readers may run in signal handlers
// and threads.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// noexcept like glibc's own declarations, so nothing here needs the C++ runtime.
typedef int (*gettimeofday_fn)(struct timeval *, void *) noexcept;
typedef int (*clock_gettime_fn)(clockid_t, struct timespec *) noexcept;

const int64_t k_ns_per_s = 1000000000;

// With 64-bit time on a 32-bit target the headers rename these functions (our
// definitions below get the new names too); the real ones must match.
#ifdef __USE_TIME_BITS64
const char *const k_real_clock_gettime = "__clock_gettime64";
const char *const k_real_gettimeofday = "__gettimeofday64";
#else
const char *const k_real_clock_gettime = "clock_gettime";
const char *const k_real_gettimeofday = "gettimeofday";
#endif

// Nanoseconds added to the real wall clock. A 32-bit target may have no
// lock-free 64-bit atomics (and no libatomic here), so each new value goes to
// the next slot of a ring and only the slot's index is published; a reader
// would need sixteen sets to pass during its own read to see a torn value.
const unsigned k_slots = 16;
int64_t g_offset_ns[k_slots];
unsigned g_offset_next = 0;
unsigned g_offset_slot = 0;
int g_ready = 0;

int64_t load_offset() { return g_offset_ns[__atomic_load_n(&g_offset_slot, __ATOMIC_ACQUIRE)]; }

void store_offset(int64_t ns) {
  unsigned slot = __atomic_add_fetch(&g_offset_next, 1U, __ATOMIC_RELAXED) % k_slots;
  g_offset_ns[slot] = ns;
  __atomic_store_n(&g_offset_slot, slot, __ATOMIC_RELEASE);
}

// Reads a signed decimal; anything malformed counts as no offset.
int64_t parse_offset_us(const char *text) {
  if (text == nullptr || *text == 0) return 0;
  int negative = 0;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == 0) return 0;
  int64_t value = 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9' || value > INT64_MAX / 10 / 1000 - 10) return 0;
    value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

void init() {
  if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE) != 0) return;
  // Racing first callers compute the same value; only the first store counts.
  int64_t offset = parse_offset_us(getenv("ZAVEZ_CLOCK_SHIM_OFFSET_US")) * 1000;
  int expected = 0;
  if (__atomic_compare_exchange_n(&g_ready, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    store_offset(offset);
}

__attribute__((constructor)) void shim_start() { init(); }

clock_gettime_fn real_clock_gettime() {
  static clock_gettime_fn fn = nullptr;
  clock_gettime_fn got = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
  if (got == nullptr) {
    got = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, k_real_clock_gettime));
    __atomic_store_n(&fn, got, __ATOMIC_RELEASE);
  }
  return got;
}

gettimeofday_fn real_gettimeofday() {
  static gettimeofday_fn fn = nullptr;
  gettimeofday_fn got = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
  if (got == nullptr) {
    got = reinterpret_cast<gettimeofday_fn>(dlsym(RTLD_NEXT, k_real_gettimeofday));
    __atomic_store_n(&fn, got, __ATOMIC_RELEASE);
  }
  return got;
}

int64_t real_now_ns() {
  struct timespec ts = {0, 0};
  clock_gettime_fn fn = real_clock_gettime();
  if (fn == nullptr || fn(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * k_ns_per_s + ts.tv_nsec;
}

// Floor division, so that times before the epoch split into a negative second
// and a non-negative fraction like the kernel's.
void split(int64_t ns, int64_t unit, int64_t *whole, int64_t *part) {
  int64_t w = ns / unit;
  int64_t p = ns % unit;
  if (p < 0) {
    p += unit;
    --w;
  }
  *whole = w;
  *part = p;
}

char *put_uint(char *out, uint64_t value, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char *put_int(char *out, int64_t value) {
  if (value < 0) {
    *out++ = '-';
    return put_uint(out, static_cast<uint64_t>(-(value + 1)) + 1, 1);
  }
  return put_uint(out, static_cast<uint64_t>(value), 1);
}

char *put_text(char *out, const char *text) {
  while (*text != 0) *out++ = *text++;
  return out;
}

void log_line(const char *line, size_t length) {
  const char *path = getenv("ZAVEZ_CLOCK_SHIM_LOG");
  if (path == nullptr || *path == 0) return;
  // Raw system calls: they are async-signal-safe, and unlike glibc's wrappers
  // (cancellation points) they cannot unwind, so no C++ runtime is needed.
  int saved = errno;
  long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One write per line keeps lines whole among threads and processes.
    syscall(SYS_write, fd, line, length);
    syscall(SYS_close, fd);
  }
  errno = saved;
}

void set_offset_to(int64_t wanted_ns) {
  init();
  store_offset(wanted_ns - real_now_ns());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int settimeofday(const struct timeval *tv, const struct timezone *) __THROW {
  if (tv == nullptr) return 0;  // a time zone alone changes nothing the process reads
  if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  char line[80];
  char *p = put_text(line, "settimeofday ");
  p = put_int(p, static_cast<int64_t>(tv->tv_sec));
  *p++ = '.';
  p = put_uint(p, static_cast<uint64_t>(tv->tv_usec), 6);
  *p++ = '\n';
  log_line(line, static_cast<size_t>(p - line));
  set_offset_to(static_cast<int64_t>(tv->tv_sec) * k_ns_per_s + static_cast<int64_t>(tv->tv_usec) * 1000);
  return 0;
}

__attribute__((visibility("default"))) int clock_settime(clockid_t clock, const struct timespec *tp) __THROW {
  char line[96];
  char *p = put_text(line, "clock_settime ");
  p = put_int(p, static_cast<int64_t>(clock));
  *p++ = ' ';
  p = put_int(p, static_cast<int64_t>(tp->tv_sec));
  *p++ = '.';
  p = put_uint(p, static_cast<uint64_t>(tp->tv_nsec < 0 ? 0 : tp->tv_nsec), 9);
  *p++ = '\n';
  log_line(line, static_cast<size_t>(p - line));
  if (clock != CLOCK_REALTIME || tp->tv_nsec < 0 || tp->tv_nsec >= k_ns_per_s) {
    errno = EINVAL;
    return -1;
  }
  set_offset_to(static_cast<int64_t>(tp->tv_sec) * k_ns_per_s + tp->tv_nsec);
  return 0;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec *tp) __THROW {
  clock_gettime_fn fn = real_clock_gettime();
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  int result = fn(clock, tp);
  if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  init();
  int64_t sec = 0;
  int64_t nsec = 0;
  split(static_cast<int64_t>(tp->tv_sec) * k_ns_per_s + tp->tv_nsec + load_offset(), k_ns_per_s, &sec, &nsec);
  tp->tv_sec = static_cast<time_t>(sec);
  tp->tv_nsec = static_cast<long>(nsec);
  return 0;
}

// The second parameter is void * in glibc's own declaration with _GNU_SOURCE.
// The pointers that glibc declares non-null are not checked again here.
__attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *tz) __THROW {
  gettimeofday_fn fn = real_gettimeofday();
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  int result = fn(tv, tz);
  if (result != 0) return result;
  init();
  int64_t sec = 0;
  int64_t usec = 0;
  split(static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + load_offset() / 1000, 1000000, &sec, &usec);
  tv->tv_sec = static_cast<time_t>(sec);
  tv->tv_usec = static_cast<suseconds_t>(usec);
  return 0;
}

__attribute__((visibility("default"))) time_t time(time_t *out) __THROW {
  init();
  int64_t sec = 0;
  int64_t nsec = 0;
  split(real_now_ns() + load_offset(), k_ns_per_s, &sec, &nsec);
  time_t now = static_cast<time_t>(sec);
  if (out != nullptr) *out = now;
  return now;
}

}  // extern "C"
