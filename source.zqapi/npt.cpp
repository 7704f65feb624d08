/*
 * Turns NPT text into whole seconds plus a millisecond part, turns ranges into start and end
 * milliseconds, and prints thousandths as decimal text. The string_view parser trims the text,
 * answers "now" from the replaceable clock, and otherwise runs an npt_reader. The reader scans
 * from right to left into seconds, minutes and hours slots and day, month and year slots, and
 * seconds() folds these through days_from_civil. The range parser splits the text at its first
 * dash and sends each side through the time parser, then joins seconds and milliseconds with
 * saturation. The printf-style overloads only build the text with vformat and then call the
 * string_view forms.
 */
#include "source.zqapi/npt.h"

#include <time.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "source.zqapi/exception.h"

namespace {

// Seconds times 1000 plus the whole milliseconds in the nanoseconds; for example tv_sec 2 and
// tv_nsec 345678901 give 2345.
t_zqapi_int64 wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<t_zqapi_int64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Fields are read with at most this value, so every sum below fits 64 bits.
constexpr t_zqapi_int64 def_field_max = 999999999;
// The ceiling (and, negated, the floor) at which to_milliseconds saturates.
constexpr t_zqapi_int64 def_int64_max = std::numeric_limits<t_zqapi_int64>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips only spaces and tabs, so other characters such as CR stay in the text and reach the
// reader.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Callers pass only runs of digits, and an empty run reads as 0. The value saturates instead of
// overflowing: for "1234567890", after nine digits the value is 123456789, which is above
// (999999999 - 0) / 10, so it becomes 999999999 and stays there for any further digits.
t_zqapi_int64 field_value(std::string_view digits) {
  t_zqapi_int64 value = 0;
  for (const char c : digits) {
    const t_zqapi_int64 digit = c - '0';
    value = value > (def_field_max - digit) / 10 ? def_field_max : value * 10 + digit;
  }
  return value;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
t_zqapi_int64 days_from_civil(t_zqapi_int64 year, t_zqapi_int64 month, t_zqapi_int64 day) {
  // Counts January and February in the previous year, so the year runs from March and a leap day
  // falls at its end.
  year -= month <= 2 ? 1 : 0;
  // Floor division for negative years, so each 400-year era starts on a multiple of 400.
  const t_zqapi_int64 era = (year >= 0 ? year : year - 399) / 400;
  const t_zqapi_int64 year_of_era = year - era * 400;
  // Day counted from March 1: month 3 day 1 gives (0 + 2) / 5 + 0 = 0, and month 1 day 1 gives
  // (153 * 10 + 2) / 5 = 306.
  const t_zqapi_int64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const t_zqapi_int64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 1970-01-01 traces to era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097
  // + 135080 = 719468, so that date gives 0.
  return era * 146097 + day_of_era - 719468;
}

// Reads an NPT time from its last character towards its first; every
// separator closes the field to its right.
class npt_reader {
 public:
  explicit npt_reader(bool want_fraction) : want_fraction_(want_fraction) {}

  t_zqapi_int64 read(std::string_view text) {
    t_zqapi_size end = text.size();
    for (t_zqapi_size at = text.size(); at-- > 0;) {
      const char c = text[at];
      if (is_digit(c)) continue;
      const std::string_view field = text.substr(at + 1, end - at - 1);
      if (c == '.') {
        // Only a dot with no colon or date separator to its right counts as the fraction.
        // Resetting both counts means the fields to its left are stored again from the seconds
        // slot and the day slot.
        if (!colon_seen_ && !date_seen_ && want_fraction_) fraction(field);
        time_count_ = 0;
        date_count_ = 0;
      } else if (c == ':') {
        colon_seen_ = true;
        time_field(field, "invalid npt time format [time]");
      } else if (c == '-' || c == '/') {
        date_seen_ = true;
        date_field(field, "invalid npt time format [date]");
      } else {
        // Any other character, such as a space, closes a time field while time slots remain and no
        // date field has been read, and a date field after that.
        other_field(field, "invalid npt time format [time]", "invalid npt time format [date]");
      }
      end = at;
    }
    other_field(text.substr(0, end), "invalid npt time format [last time]", "invalid npt time format [last date]");
    return seconds();
  }
  // Stays 0 unless a fraction was read with want_fraction set.
  t_zqapi_int milliseconds() const { return milliseconds_; }

 private:
  void fraction(std::string_view field) {
    // Pads the fraction to three digits and drops any digits after the third: "5" gives 500, "05"
    // gives 50, "1239" gives 123, and an empty fraction gives 0 through scale[0].
    static constexpr t_zqapi_int scale[] = {0, 100, 10, 1};
    const t_zqapi_size digits = field.size() < 3 ? field.size() : 3;
    milliseconds_ = static_cast<t_zqapi_int>(field_value(field.substr(0, digits))) * scale[digits];
  }
  void time_field(std::string_view field, const char *message) {
    // A fourth time field fails; the same limit of three applies to date fields.
    if (time_count_ >= 3) return ZQAPI_FAIL(message);
    time_[time_count_++] = field_value(field);
  }
  void date_field(std::string_view field, const char *message) {
    if (date_count_ >= 3) return ZQAPI_FAIL(message);
    t_zqapi_int64 value = field_value(field);
    // Two-digit years are of this century; a year written in full stays.
    if (date_count_ == 2 && value < 100) value += 2000;
    date_[date_count_++] = value;
  }
  void other_field(std::string_view field, const char *time_message, const char *date_message) {
    if (time_count_ < 3 && date_count_ == 0) {
      time_field(field, time_message);
    } else {
      date_field(field, date_message);
    }
  }
  t_zqapi_int64 seconds() const {
    // Missing or small parts are clamped (year to 1970, month and day to 1), so a text without a
    // date counts from 1970-01-01 and yields its time alone.
    t_zqapi_int64 year = date_[2] < 1970 ? 1970 : date_[2];
    t_zqapi_int64 month = date_[1] < 1 ? 1 : date_[1];
    const t_zqapi_int64 day = date_[0] < 1 ? 1 : date_[0];
    // A month past December carries into the years, as a day past the end
    // of its month carries into the months.
    year += (month - 1) / 12;
    // Month 14 becomes February of the next year, and day 31 of February is added to February 1 as
    // 30 days.
    month = (month - 1) % 12 + 1;
    const t_zqapi_int64 days = days_from_civil(year, month, 1) + day - 1;
    // Hours, minutes and seconds are not bounded, so "90" simply adds 90 seconds.
    return days * 86400 + time_[2] * 3600 + time_[1] * 60 + time_[0];
  }

  bool want_fraction_;
  // colon_seen_ and date_seen_ serve only to decide whether a dot is the fraction.
  bool colon_seen_ = false;
  bool date_seen_ = false;
  t_zqapi_int time_count_ = 0;
  t_zqapi_int date_count_ = 0;
  t_zqapi_int64 time_[3] = {0, 0, 0};  // seconds, minutes, hours
  t_zqapi_int64 date_[3] = {0, 0, 0};  // day, month, year
  t_zqapi_int milliseconds_ = 0;
};

// Matches "now" in any letter case and nothing else; the caller trims the text first.
bool is_now(std::string_view text) {
  constexpr std::string_view now = "now";
  if (text.size() != now.size()) return false;
  for (t_zqapi_size i = 0; i < now.size(); ++i)
    if (lower(text[i]) != now[i]) return false;
  return true;
}

// Joins seconds and a millisecond part, saturating at the ceiling or floor: 12 and 345 give 12345.
t_zqapi_int64 to_milliseconds(t_zqapi_int64 seconds, t_zqapi_int milliseconds) {
  if (seconds > (def_int64_max - milliseconds) / 1000) return def_int64_max;
  if (seconds < -(def_int64_max / 1000)) return -def_int64_max;
  return seconds * 1000 + milliseconds;
}

// vsnprintf consumes the va_list, so the length is measured on a copy. The text is then written
// into length + 1 bytes to make room for the NUL, which is trimmed off afterwards. Returns false
// on a formatting error or when the two passes disagree in length.
[[gnu::format(printf, 2, 0)]] bool vformat(std::string &out, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return false;
  out.resize(static_cast<t_zqapi_size>(length) + 1);
  if (std::vsnprintf(out.data(), out.size(), format, args) != length) return false;
  out.resize(static_cast<t_zqapi_size>(length));
  return true;
}

}  // namespace

// Read on every "now", so a replacement takes effect on the next parse.
t_zqapi_int64 (*g_zqapi_npt_clock_ms)() = wall_clock_ms;

t_zqapi_int64 zqapi_npt_string_to_time(std::string_view text, t_zqapi_int *milliseconds) {
  // Cleared first, so every path leaves a defined millisecond part.
  if (milliseconds != nullptr) *milliseconds = 0;
  text = trim(text);
  if (is_now(text)) {
    const t_zqapi_int64 now = g_zqapi_npt_clock_ms();
    // The millisecond part of the clock reading, with whole seconds returned.
    if (milliseconds != nullptr) *milliseconds = static_cast<t_zqapi_int>(now % 1000);
    return now / 1000;
  }
  // When the caller wants no milliseconds, fraction digits are skipped rather than stored.
  npt_reader reader(milliseconds != nullptr);
  const t_zqapi_int64 seconds = reader.read(text);
  if (milliseconds != nullptr) *milliseconds = reader.milliseconds();
  return seconds;
}

t_zqapi_int zqapi_npt_range_string_to_time(std::string_view text, t_zqapi_int64 *start, t_zqapi_int64 *end) {
  if (start != nullptr) *start = 0;
  if (end != nullptr) *end = 0;
  // The range ends at its first parameter or line end; a unit before "="
  // (such as "npt") is not checked.
  text = text.substr(0, text.find_first_of(";\r\n"));
  // For "npt=12.345-67.8;x", the cut at ';' and the skip past '=' leave "12.345-67.8", which
  // yields start 12345 and end 67800.
  const t_zqapi_size equals = text.find('=');
  if (equals != std::string_view::npos) text = text.substr(equals + 1);
  const t_zqapi_size dash = text.find('-');
  const std::string_view start_text = trim(text.substr(0, dash));
  // With no dash there is no end, and *end stays 0.
  const std::string_view end_text = dash == std::string_view::npos ? std::string_view() : trim(text.substr(dash + 1));
  t_zqapi_int found = -1;
  // Empty sides are skipped. A found side counts toward the result of 1 even when its output
  // pointer is null.
  for (const auto &[part, out] : {std::pair{start_text, start}, std::pair{end_text, end}}) {
    if (part.empty()) continue;
    t_zqapi_int milliseconds = 0;
    const t_zqapi_int64 seconds = zqapi_npt_string_to_time(part, &milliseconds);
    if (out != nullptr) *out = to_milliseconds(seconds, milliseconds);
    found = 1;
  }
  return found;
}

t_zqapi_int64 zqapi_npt_string_to_time(t_zqapi_int *milliseconds, const char *format, ...) {
  if (milliseconds != nullptr) *milliseconds = 0;
  // Returns 0 when ZQAPI_CHECK reports a null format or the text cannot be formatted.
  if (!ZQAPI_CHECK(format != nullptr, "s_format != __zqapi_null_string__")) return 0;
  std::string text;
  va_list args;
  va_start(args, format);
  const bool formatted = vformat(text, format, args);
  va_end(args);
  if (!ZQAPI_CHECK(formatted, "s_string != __zqapi_null_string__")) return 0;
  return zqapi_npt_string_to_time(std::string_view(text), milliseconds);
}

t_zqapi_int zqapi_npt_range_string_to_time(t_zqapi_int64 *start, t_zqapi_int64 *end, const char *format, ...) {
  if (start != nullptr) *start = 0;
  if (end != nullptr) *end = 0;
  // Returns -1 when the format is null or the formatting fails, with both outputs already set to
  // 0.
  if (!ZQAPI_CHECK(format != nullptr, "s_format != __zqapi_null_string__")) return -1;
  std::string text;
  va_list args;
  va_start(args, format);
  const bool formatted = vformat(text, format, args);
  va_end(args);
  if (!ZQAPI_CHECK(formatted, "s_full_string != __zqapi_null_string__")) return -1;
  return zqapi_npt_range_string_to_time(std::string_view(text), start, end);
}

// -1500 gives a magnitude of 1500 and prints "-1.500"; -5 prints "-0.005".
std::string zqapi_npt_format_thousandths(t_zqapi_int64 value) {
  // The magnitude in unsigned arithmetic, so the most negative value has one.
  const t_zqapi_uint64 magnitude =
      value < 0 ? t_zqapi_uint64{0} - static_cast<t_zqapi_uint64>(value) : static_cast<t_zqapi_uint64>(value);
  // The largest magnitude divided by 1000 has 17 digits, which with the sign, the dot, three
  // decimals and the NUL fits in 32 bytes.
  char text[32];
  std::snprintf(text, sizeof(text), "%s%llu.%03llu", value < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000), static_cast<unsigned long long>(magnitude % 1000));
  return text;
}
