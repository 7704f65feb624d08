// Options of an applet as one table: each row names the option (alternatives
// separated by "|", as in "packet_size|ps"), says what its value is and where
// it goes.  Every number is checked (digits only, in range) before it is
// stored, so "-offset 12abc" is a usage error instead of a silent 12.
//
//   settings s;
//   const ts_zqapi_option options[] = {
//       zqapi_option_number("offset", s.offset, 0, INT64_MAX),
//       zqapi_option_flag("extension|ext", s.extension),
//   };
//   if (zqapi_read_options(list, options, "stream") != 1) { usage; return 1; }
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "source.zqapi/types.h"

struct ts_zqapi_argument;
struct ts_corvex_argument;

inline constexpr t_zqapi_int def_zqapi_option_flag = 0;     // present or not
inline constexpr t_zqapi_int def_zqapi_option_text = 1;     // first value as given
inline constexpr t_zqapi_int def_zqapi_option_texts = 2;    // values 1, 2, ... (up to max_count when set)
inline constexpr t_zqapi_int def_zqapi_option_number = 3;   // first value, checked
inline constexpr t_zqapi_int def_zqapi_option_numbers = 4;  // values 1, 2, ..., each checked

// How a number is written.
inline constexpr t_zqapi_int def_zqapi_option_decimal = 0;
inline constexpr t_zqapi_int def_zqapi_option_hexadecimal = 1;        // digits 0-9a-fA-F, "0x" allowed
inline constexpr t_zqapi_int def_zqapi_option_decimal_or_hex = 2;     // decimal, or hexadecimal after "0x"

// Row flags.
// The value may be left out: it is taken only when the next word starts with a
// digit (so "-loop f.ts" leaves f.ts to the positional words), and an option
// given without one stores `absent_value`.
inline constexpr t_zqapi_uint def_zqapi_option_optional_value = 0x1;

struct ts_zqapi_option {
  const char *names;
  t_zqapi_int kind;
  t_zqapi_int format;
  t_zqapi_uint flags;
  t_zqapi_int64 low;    // numbers: smallest accepted value
  t_zqapi_uint64 high;  // numbers: largest accepted value
  t_zqapi_int64 absent_value;
  t_zqapi_size max_count;  // lists: 0 = no limit
  void *target;
  // Stores a checked number (negative when `negative`, magnitude as given).
  void (*store)(void *target, bool negative, t_zqapi_uint64 magnitude);
  bool *present;  // optional: set when the option was given
};

namespace zqapi_option_detail {
template <class T>
void store_number(void *target, bool negative, t_zqapi_uint64 magnitude) {
  // Negated in unsigned arithmetic: the conversion to T is then modular, so
  // the most negative value of T comes out right too.
  *static_cast<T *>(target) = static_cast<T>(negative ? 0 - magnitude : magnitude);
}
inline void store_list(void *target, bool negative, t_zqapi_uint64 magnitude) {
  static_cast<std::vector<t_zqapi_uint64> *>(target)->push_back(negative ? 0 - magnitude : magnitude);
}
}  // namespace zqapi_option_detail

inline ts_zqapi_option zqapi_option_flag(const char *names, bool &out) {
  return {names, def_zqapi_option_flag, 0, 0, 0, 0, 0, 0, &out, nullptr, nullptr};
}
inline ts_zqapi_option zqapi_option_text(const char *names, const char *&out) {
  return {names, def_zqapi_option_text, 0, 0, 0, 0, 0, 0, &out, nullptr, nullptr};
}
inline ts_zqapi_option zqapi_option_texts(const char *names, std::vector<const char *> &out,
                                          t_zqapi_size max_count = 0) {
  return {names, def_zqapi_option_texts, 0, 0, 0, 0, 0, max_count, &out, nullptr, nullptr};
}

// A number in [low, high] stored into `out`; the range must fit T.
template <class T>
ts_zqapi_option zqapi_option_number(const char *names, T &out, t_zqapi_int64 low, t_zqapi_uint64 high,
                                    t_zqapi_int format = def_zqapi_option_decimal) {
  static_assert(std::is_integral_v<T>);
  return {names, def_zqapi_option_number, format, 0, low, high, 0, 0, &out,
          zqapi_option_detail::store_number<T>, nullptr};
}
// The same with a value that may be left out (see def_zqapi_option_optional_value).
template <class T>
ts_zqapi_option zqapi_option_optional_number(const char *names, T &out, t_zqapi_int64 low, t_zqapi_uint64 high,
                                             t_zqapi_int64 absent_value) {
  ts_zqapi_option row = zqapi_option_number(names, out, low, high);
  row.flags = def_zqapi_option_optional_value;
  row.absent_value = absent_value;
  return row;
}
inline ts_zqapi_option zqapi_option_numbers(const char *names, std::vector<t_zqapi_uint64> &out, t_zqapi_int64 low,
                                            t_zqapi_uint64 high, t_zqapi_int format = def_zqapi_option_decimal) {
  return {names, def_zqapi_option_numbers, format, 0, low, high, 0, 0, &out, zqapi_option_detail::store_list,
          nullptr};
}
// Marks `present` when the row's option was given (whatever its kind).
inline ts_zqapi_option zqapi_option_seen(ts_zqapi_option row, bool &present) {
  row.present = &present;
  return row;
}

// Parses one number as the row describes.  1 and the value on success; 0 when
// the text is not such a number or out of range.
t_zqapi_int zqapi_parse_option_number(const ts_zqapi_option &row, const char *text, bool &negative,
                                      t_zqapi_uint64 &magnitude);
// What a row accepts, for messages: "a number from 0 to 65507".
std::string zqapi_option_expected(const ts_zqapi_option &row);

// Reads every row from the argument list.  1 when all were good; otherwise a
// message naming the option and the value ("<module>: [ERROR] invalid
// -offset \"12abc\" (a number from 0 to ...)") is printed, the rows after the
// bad one are still read (so their words stay out of the positional ones) and
// -1 is returned: the applet then prints its usage and ends with status 1.
// "-h" or "--help" returns 0 at once (nothing printed): the applet prints its
// usage and ends with status 1 as well.
t_zqapi_int zqapi_read_options(ts_zqapi_argument *list, std::span<const ts_zqapi_option> rows, const char *module);
// The same for the device library's list ("=" values); the message and then
// `usage` (when given; its "%s" is the program name) on stderr.
t_zqapi_int corvex_read_options(ts_corvex_argument *list, std::span<const ts_zqapi_option> rows, const char *module,
                                const char *usage = nullptr);
