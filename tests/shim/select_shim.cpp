// Select fault shim for the end-to-end tests of waiting loops, loaded with
// LD_PRELOAD: the first N calls of select or pselect fail with ENOMEM, the
// later ones are the real calls.  A loop that retries a failing wait at once burns
// through the failures in microseconds; one that backs off takes its time.
//
// Environment:
//   ZAVEZ_SELECT_SHIM_FAILS  how many calls fail (default 0: none).
//
// Plain C on purpose: no allocation, no stdio, no locks.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/select.h>

namespace {

typedef int (*select_fn)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
typedef int (*pselect_fn)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);

// With 64-bit time on a 32-bit target the headers rename both (our
// definitions below get the new names too); the real ones must match.
#ifdef __USE_TIME_BITS64
const char *const k_real_select = "__select64";
const char *const k_real_pselect = "__pselect64";
#else
const char *const k_real_select = "select";
const char *const k_real_pselect = "pselect";
#endif

int g_left = -1;  // failures still to come; -1 before the first call

int failures_wanted() {
  const char *text = getenv("ZAVEZ_SELECT_SHIM_FAILS");
  int value = 0;
  for (; text != nullptr && *text >= '0' && *text <= '9' && value < 1000000; ++text) value = value * 10 + (*text - '0');
  return value;
}

// True when this call is to fail.
bool fail_now() {
  int left = __atomic_load_n(&g_left, __ATOMIC_ACQUIRE);
  if (left < 0) {
    int expected = -1;
    __atomic_compare_exchange_n(&g_left, &expected, failures_wanted(), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  for (;;) {
    left = __atomic_load_n(&g_left, __ATOMIC_ACQUIRE);
    if (left <= 0) return false;
    if (__atomic_compare_exchange_n(&g_left, &left, left - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  }
}

template <class F>
F real(F *slot, const char *name) {
  F fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

select_fn g_select = nullptr;
pselect_fn g_pselect = nullptr;

}  // namespace

extern "C" int select(int n, fd_set *read, fd_set *write, fd_set *except, struct timeval *timeout) {
  select_fn fn = real(&g_select, k_real_select);
  if (fail_now() || fn == nullptr) {
    errno = fn == nullptr ? ENOSYS : ENOMEM;
    return -1;
  }
  return fn(n, read, write, except, timeout);
}

extern "C" int pselect(int n, fd_set *read, fd_set *write, fd_set *except, const struct timespec *timeout,
                       const sigset_t *mask) {
  pselect_fn fn = real(&g_pselect, k_real_pselect);
  if (fail_now() || fn == nullptr) {
    errno = fn == nullptr ? ENOSYS : ENOMEM;
    return -1;
  }
  return fn(n, read, write, except, timeout, mask);
}
