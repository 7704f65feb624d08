// Normal play time: NPT times ("75.5", "1:02:03", "now") and ranges
// ("npt=12.345-67.8") as seconds and milliseconds, and the "%d.%03d" form in
// which requests carry times, scales and speeds.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

#include "source.zqapi/types.h"

// The wall clock in milliseconds since 1970 that "now" reads; tests replace
// it.
extern t_zqapi_int64 (*g_zqapi_npt_clock_ms)();

// Formats the text, then reads it as a time: returns whole seconds (counted
// from 1970-01-01 when the text holds a date) and writes the millisecond part
// to milliseconds (when not null).  0 on a null format.
t_zqapi_int64 zqapi_npt_string_to_time(t_zqapi_int *milliseconds, const char *format, ...) ZQAPI_PRINTF(2, 3);
// Formats the text, then reads it as a range "[unit=]start-[end]": start and
// end (both set to 0 first) become milliseconds.  1 when a start or an end
// was found, else -1.
t_zqapi_int zqapi_npt_range_string_to_time(t_zqapi_int64 *start, t_zqapi_int64 *end, const char *format, ...)
    ZQAPI_PRINTF(3, 4);

// The same on text as it is, for text received from a peer, which must never
// be used as a format.
t_zqapi_int64 zqapi_npt_string_to_time(std::string_view text, t_zqapi_int *milliseconds);
t_zqapi_int zqapi_npt_range_string_to_time(std::string_view text, t_zqapi_int64 *start, t_zqapi_int64 *end);

// Thousandths (milliseconds, or a scale or speed times 1000) as "%d.%03d"
// with the sign in front of the whole value: -500 is "-0.500", 1500 "1.500".
std::string zqapi_npt_format_thousandths(t_zqapi_int64 value);
