/*
 * Keeps read, write and exception interest for each descriptor as bits in three growable arrays of
 * 32-bit words, together with a count per kind and the highest descriptor in use. Changes check a
 * new descriptor against the open-file limit, grow all six maps to one size, flip bits, and
 * recompute the highest descriptor downward when its last bit clears. A dispatch copies interest
 * into the result maps, passes them to select or pselect with null for any kind that has no
 * descriptors, and corvex_is_select then reads the results. Maps are always whole multiples of 8
 * bytes, so the kernel's array of longs never reaches past them.
 */
#include "source/select.h"

#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

#include "source.zqapi/exception.h"
#include "source/break.h"

// The kernel reads a select map as an array of longs; 32-bit words put every
// descriptor's bit in the same place only on little-endian machines (or where
// a long is 32 bits).
static_assert(std::endian::native == std::endian::little || sizeof(long) == 4,
              "select maps of 32-bit words need a little-endian machine");

namespace {

// Eight bytes of map give 64 descriptor bits.
constexpr t_zqapi_size kFirstBytes = 8;  // 64 descriptors
constexpr int kWordBits = 32;

// Negative descriptors fail. When the limit cannot be read or is infinite, the descriptor is
// accepted. With a limit of 1024, fd 1023 passes and fd 1024 fails.
bool fd_in_limit(int fd) {
  if (!ZQAPI_CHECK(fd >= 0, "s_fd >= 0")) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) >= limit.rlim_cur) {
    ZQAPI_FAILF("s_fd < s_limit.rlim_cur (fd=%d, limit=%llu)", fd, static_cast<unsigned long long>(limit.rlim_cur));
    return false;
  }
  return true;
}

// Resizes all six vectors to the same word count, four bytes per word, filling new words with zero
// and keeping existing bits. set->bytes changes only after every resize has succeeded.
bool grow(ts_corvex_select *set, int fd) {
  const t_zqapi_size bytes = corvex_select_map_bytes(set->bytes, fd);
  if (bytes == set->bytes) return true;
  try {
    for (int m = 0; m < 3; ++m) {
      set->interest[m].resize(bytes / 4, 0);
      set->result[m].resize(bytes / 4, 0);
    }
  } catch (const std::bad_alloc &) {
    ZQAPI_FAIL("s_map != ((void *)0)");
    return false;
  }
  set->bytes = bytes;
  return true;
}

// A descriptor past the end of the map counts as clear rather than being read out of range.
bool has_bit(const std::vector<std::uint32_t> &map, int fd) {
  const auto word = static_cast<t_zqapi_size>(fd) / kWordBits;
  return word < map.size() && (map[word] >> (fd % kWordBits) & 1U) != 0;
}

// The highest descriptor still in any map, at or below `from`.
int highest_in_use(const ts_corvex_select *set, int from) {
  for (int word = from / kWordBits; word >= 0; --word) {
    std::uint32_t any = 0;
    for (int m = 0; m < 3; ++m) any |= set->interest[m][static_cast<t_zqapi_size>(word)];
    // Masks off the bits above from in its own word. For from 37 that is word 1 with keep 6, so
    // mask 0x3F keeps descriptors 32 to 37. The guard avoids a shift by 32 when from%32 is 31.
    if (word == from / kWordBits) {
      const int keep = from % kWordBits + 1;  // bits 0..from%32
      if (keep < kWordBits) any &= (1U << keep) - 1U;
    }
    // The index of the highest set bit is 31 minus the leading zeros. For any 0x24 that is 31 - 26
    // = 5, so in word 1 the result is 37.
    if (any != 0) return word * kWordBits + (kWordBits - 1 - std::countl_zero(any));
  }
  return -1;
}

// When exact is true, kinds missing from flags are cleared (set); when false, bits are only added
// (add). Masking to three bits drops 0x8. Flags of 0 never grow the maps.
t_zqapi_int change(ts_corvex_select *set, int fd, t_zqapi_int flags, bool exact) {
  if (!ZQAPI_CHECK(set != nullptr, "s_select != ((struct ts_corvex_select *)0)")) return -1;
  // The maps only ever grew over descriptors that passed the limit, so one
  // they cover already needs no look at it (a system call for every
  // descriptor of every round would cost a busy loop dearly).
  if (fd < 0 || static_cast<t_zqapi_size>(fd) / 8 >= set->bytes) {
    if (!fd_in_limit(fd)) return -1;
  }
  flags &= def_corvex_select_read | def_corvex_select_write | def_corvex_select_except;
  if (flags != 0 && !grow(set, fd)) return -1;
  const auto word = static_cast<t_zqapi_size>(fd) / kWordBits;
  // All maps share one size, so the first stands for all. A descriptor beyond them has no bits to
  // clear and still succeeds.
  if (word >= set->interest[0].size()) return 1;  // nothing set there, nothing to clear
  const std::uint32_t bit = 1U << (fd % kWordBits);
  for (int m = 0; m < 3; ++m) {
    const bool want = (flags & (1 << m)) != 0;
    const bool have = (set->interest[m][word] & bit) != 0;
    if (want && !have) {
      set->interest[m][word] |= bit;
      ++set->count[m];
    } else if (!want && have && exact) {
      set->interest[m][word] &= ~bit;
      --set->count[m];
    }
  }
  // Clearing the last interest of the highest descriptor searches down from it. With descriptors 5
  // and 9 in use, clearing 9 leaves highest at 5.
  if (flags != 0 && fd > set->highest) {
    set->highest = fd;
  } else if (fd == set->highest && corvex_get_select_flags(set, fd) == 0) {
    set->highest = highest_in_use(set, fd);
  }
  return 1;
}

}  // namespace

// From 0, fd 100 needs 101 bits, so 8 bytes grow to 16. Fd 2000 doubles up to 256 bytes, or 2048
// bits. Fd 3000 then takes 16-byte steps from 256 to 384. Doubling from 8 and adding 16 keep every
// size a multiple of 8.
t_zqapi_size corvex_select_map_bytes(t_zqapi_size bytes, int fd) {
  if (bytes < kFirstBytes) bytes = kFirstBytes;
  const t_zqapi_uint64 need = static_cast<t_zqapi_uint64>(fd) + 1;  // bits
  while (static_cast<t_zqapi_uint64>(bytes) * 8 < need) bytes = bytes <= 128 ? bytes * 2 : bytes + 16;
  return bytes;
}

ts_corvex_select *corvex_open_select() {
  auto *set = new (std::nothrow) ts_corvex_select;
  if (set == nullptr) {
    ZQAPI_FAIL("s_select != ((struct ts_corvex_select *)0)");
    return nullptr;
  }
  // Grows to the first 8 bytes at once, so every map has at least two words before any bit is
  // read.
  if (!grow(set, 0)) {
    delete set;
    return nullptr;
  }
  return set;
}

// Deleting null does nothing, so closing a null set is accepted. The null return lets the caller
// clear its pointer in the same statement.
ts_corvex_select *corvex_close_select(ts_corvex_select *set) {
  delete set;
  return nullptr;
}

t_zqapi_int corvex_set_select(ts_corvex_select *set, int fd, t_zqapi_int flags) {
  return change(set, fd, flags, true);
}

t_zqapi_int corvex_add_select(ts_corvex_select *set, int fd, t_zqapi_int flags) {
  return change(set, fd, flags, false);
}

// Zeroes the bits but keeps the maps at their grown size.
t_zqapi_int corvex_clear_select(ts_corvex_select *set) {
  if (!ZQAPI_CHECK(set != nullptr, "s_select != ((struct ts_corvex_select *)0)")) return -1;
  for (int m = 0; m < 3; ++m) {
    std::fill(set->interest[m].begin(), set->interest[m].end(), 0U);
    std::fill(set->result[m].begin(), set->result[m].end(), 0U);
    set->count[m] = 0;
  }
  set->highest = -1;
  return 1;
}

// A null set or a negative descriptor reports no interest instead of failing.
t_zqapi_int corvex_get_select_flags(const ts_corvex_select *set, int fd) {
  if (set == nullptr || fd < 0) return 0;
  t_zqapi_int flags = 0;
  for (int m = 0; m < 3; ++m) {
    if (has_bit(set->interest[m], fd)) flags |= 1 << m;
  }
  return flags;
}

// With a negative time-out it waits in slices until something is ready or the break flag is set. A
// time-out of 0 makes the slice 0, so select polls once and the call returns 0.
t_zqapi_int corvex_select_dispatch(ts_corvex_select *set, t_zqapi_int timeout_ms) {
  if (!ZQAPI_CHECK(set != nullptr, "s_select != ((struct ts_corvex_select *)0)")) return -1;
  const std::int64_t deadline = corvex_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (corvex_get_global_break() != 0) {
      errno = EINTR;
      return -1;
    }
    std::int64_t slice = def_corvex_break_slice_ms;
    if (timeout_ms >= 0) {
      const std::int64_t left = deadline - corvex_monotonic_ms();
      slice = left <= 0 ? 0 : (left < slice ? left : slice);
    }
    fd_set *maps[3] = {nullptr, nullptr, nullptr};
    for (int m = 0; m < 3; ++m) {
      // Results are copied from interest on every pass, because select overwrites the maps it is
      // given.
      set->result[m] = set->interest[m];
      // The maps are whole multiples of 8 bytes covering `highest`, so the
      // kernel never reads past them, whatever FD_SETSIZE says.
      if (set->count[m] != 0) maps[m] = reinterpret_cast<fd_set *>(set->result[m].data());
    }
    // Converts milliseconds to a timeval: a slice of 1500 becomes 1 second and 500000
    // microseconds.
    timeval wait{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>((slice % 1000) * 1000)};
    const int ready = select(set->highest + 1, maps[0], maps[1], maps[2], &wait);
    if (ready != 0) {
      // On error the results are cleared so corvex_is_select reports nothing stale, and errno is
      // kept for the caller.
      if (ready < 0) {
        const int saved = errno;
        for (int m = 0; m < 3; ++m) std::fill(set->result[m].begin(), set->result[m].end(), 0U);
        errno = saved;
      }
      return ready;
    }
    // A slice that ended with nothing ready before the deadline goes round again, checking the
    // break flag first.
    if (timeout_ms >= 0 && corvex_monotonic_ms() >= deadline) return 0;
  }
}

// A single pselect call with no slicing and no check of the break flag. A time-out of 2500 becomes
// 2 seconds and 500000000 nanoseconds, and a negative one waits without limit.
t_zqapi_int corvex_select_dispatch_signals(ts_corvex_select *set, t_zqapi_int timeout_ms, const sigset_t *mask) {
  if (!ZQAPI_CHECK(set != nullptr, "s_select != ((struct ts_corvex_select *)0)")) return -1;
  fd_set *maps[3] = {nullptr, nullptr, nullptr};
  for (int m = 0; m < 3; ++m) {
    set->result[m] = set->interest[m];
    if (set->count[m] != 0) maps[m] = reinterpret_cast<fd_set *>(set->result[m].data());
  }
  const timespec wait{static_cast<time_t>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000000L)};
  const int ready = pselect(set->highest + 1, maps[0], maps[1], maps[2], timeout_ms < 0 ? nullptr : &wait, mask);
  if (ready < 0) {
    const int saved = errno;
    for (int m = 0; m < 3; ++m) std::fill(set->result[m].begin(), set->result[m].end(), 0U);
    errno = saved;
  }
  return ready;
}

// Reads the results of the last dispatch. With highest -1 and fd -1 it returns 0. With any
// interest at all, fd -1 and flags 8 give 8.
t_zqapi_int corvex_is_select(const ts_corvex_select *set, int fd, t_zqapi_int flags) {
  if (!ZQAPI_CHECK(set != nullptr, "s_select != ((struct ts_corvex_select *)0)")) return -1;
  if (fd > set->highest) return -1;
  t_zqapi_int ready = 0;
  if (fd >= 0) {
    for (int m = 0; m < 3; ++m) {
      if ((flags & (1 << m)) != 0 && has_bit(set->result[m], fd)) ready |= 1 << m;
    }
  }
  if ((flags & def_corvex_select_any) != 0 && set->highest >= 0) ready |= def_corvex_select_any;
  return ready;
}
