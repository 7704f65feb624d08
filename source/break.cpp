#include "source/break.h"

#include "oru/timer.h"

// The flag and the clocks live in the portable layer, which sits below
// everything that polls them.
void corvex_set_global_break(int value) { oru_xapi_set_global_break(value); }
int corvex_get_global_break() { return oru_xapi_get_global_break(); }

std::int64_t corvex_monotonic_ms() { return oru_xapi_monotonic_ms(); }
std::int64_t corvex_time_stamp_ms() { return static_cast<std::int64_t>(oru_xapi_get_time_stamp_ms()); }

int corvex_sleep_ms(std::int64_t ms) { return oru_xapi_sleep(ms); }
