// The process-wide break flag that Ctrl-C, SIGTERM and the "q" key raise and
// every long-running loop polls, and the time helpers that honour it.
#pragma once
#include <cstdint>

#include "oru/timer.h"

void corvex_set_global_break(int value);
int corvex_get_global_break();

// Milliseconds of CLOCK_MONOTONIC: for intervals, pacing and time-outs.
std::int64_t corvex_monotonic_ms();
// The library's time stamp: milliseconds of the wall clock, for display.
std::int64_t corvex_time_stamp_ms();

// Longest a wait anywhere in the library sleeps before it looks at the flag.
inline constexpr int def_corvex_break_slice_ms = def_oru_break_slice_ms;

// Sleeps ms milliseconds in slices, returning early (0) when the break flag
// rises; 1 when the whole time passed.
int corvex_sleep_ms(std::int64_t ms);
