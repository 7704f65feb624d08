// Select sets: a growable set of descriptors with read, write and exception
// interest that one call waits on.  The bitmaps are the library's own 32-bit
// words, laid out as the kernel's select reads them, so descriptors are not
// limited to FD_SETSIZE.  A set belongs to one thread.
#pragma once
#include <csignal>
#include <cstdint>
#include <vector>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_int def_corvex_select_read = 0x1;
inline constexpr t_zqapi_int def_corvex_select_write = 0x2;
inline constexpr t_zqapi_int def_corvex_select_except = 0x4;
inline constexpr t_zqapi_int def_corvex_select_any = 0x8;  // corvex_is_select: "is any descriptor in use"

struct ts_corvex_select {
  t_zqapi_size bytes = 0;  // size of every map in bytes, a multiple of 8
  int highest = -1;        // highest descriptor with interest, -1 when none
  t_zqapi_int count[3] = {0, 0, 0};
  std::vector<std::uint32_t> interest[3];  // read, write, exception
  std::vector<std::uint32_t> result[3];
};

ts_corvex_select *corvex_open_select();
ts_corvex_select *corvex_close_select(ts_corvex_select *set);

// Sets fd's interest to exactly `flags` (bits 0x1, 0x2, 0x4); 1 on success,
// -1 for a descriptor below 0 or at/above the process's descriptor limit.
t_zqapi_int corvex_set_select(ts_corvex_select *set, int fd, t_zqapi_int flags);
// Adds the interests in `flags` to what fd already has.
t_zqapi_int corvex_add_select(ts_corvex_select *set, int fd, t_zqapi_int flags);
// Forgets every descriptor.
t_zqapi_int corvex_clear_select(ts_corvex_select *set);
// fd's interest flags (0 when it has none).
t_zqapi_int corvex_get_select_flags(const ts_corvex_select *set, int fd);

// Waits until a descriptor of interest is ready or timeout_ms passes
// (negative: no limit) and returns what select returned: the number of ready
// bits, 0 on time-out, -1 on error.  The wait is made in slices so that the
// break flag ends it: then -1 with errno EINTR.
t_zqapi_int corvex_select_dispatch(ts_corvex_select *set, t_zqapi_int timeout_ms);
// One wait of the whole time-out (negative: no limit) with the signal mask
// `mask` in force while it lasts.  For a single-threaded loop that blocks its
// stop signals outside its waits: such a signal ends the wait at once (-1,
// EINTR) and can never slip in between the loop's look at its flag and the
// wait, so the loop needs no slices and sleeps while it is idle.
t_zqapi_int corvex_select_dispatch_signals(ts_corvex_select *set, t_zqapi_int timeout_ms, const sigset_t *mask);

// -1 for fd above the highest descriptor in use; otherwise the asked bits
// 0x1/0x2/0x4 that the last dispatch reported ready, plus 0x8 when 0x8 was
// asked and the set is not empty (corvex_is_select(set, -1, 8)).
t_zqapi_int corvex_is_select(const ts_corvex_select *set, int fd, t_zqapi_int flags);

// The byte size the maps grow to for descriptor fd, from `bytes`: room for 64
// descriptors first, doubling while at most 128 bytes, then 16 bytes a step.
t_zqapi_size corvex_select_map_bytes(t_zqapi_size bytes, int fd);
