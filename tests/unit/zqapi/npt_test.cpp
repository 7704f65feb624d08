/*
 * Tests the parsing of NPT times and ranges, and the formatter for thousandths. The fixture swaps
 * the global clock hook g_zqapi_npt_clock_ms for a fixed value, so "now" has a known result, and
 * restores the saved hook after each test. Times, dates and ranges run as tables. Each case
 * catches the reports raised by the parser with report_recorder and checks them by their text, or
 * checks that none was raised.
 */
#include "source.zqapi/npt.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/console.h"

namespace {

// 2023-11-14 22:13:20.123 UTC.
constexpr t_zqapi_int64 k_now_ms = 1700000000123;
// Always returns the fixed instant, so "now" parses to 1700000000 seconds and 123 ms.
t_zqapi_int64 fixed_clock_ms() { return k_now_ms; }

class Npt : public ::testing::Test {
 protected:
  void SetUp() override { g_zqapi_npt_clock_ms = fixed_clock_ms; }
  void TearDown() override { g_zqapi_npt_clock_ms = saved_; }

 private:
  // Initialised when the fixture is constructed, before SetUp runs, so TearDown restores whatever
  // hook was in place.
  t_zqapi_int64 (*saved_)() = g_zqapi_npt_clock_ms;
};

struct time_case {
  const char *text;
  t_zqapi_int64 seconds;
  t_zqapi_int milliseconds;
  // The expected report text, or null when the case must raise no report at all.
  const char *report;  // null: none expected
};

// Fractions are cut to milliseconds, not rounded: 0.1234567 gives 123, and a short fraction is
// scaled, so 5.06 gives 60 ms. "now" is matched in any letter case. Over-long fields saturate at
// 999999999 each, so h:m:s gives 999999999 * 3661 seconds. Of too many fields, the last three are
// used and a report is raised.
const time_case g_time_cases[] = {
    {"75.5", 75, 500, nullptr},
    {"1:02:03", 3723, 0, nullptr},
    {"12.345", 12, 345, nullptr},
    {"67.8", 67, 800, nullptr},
    {"5.06", 5, 60, nullptr},
    {"0.1234567", 0, 123, nullptr},
    {"1:02.5", 62, 500, nullptr},
    {"0", 0, 0, nullptr},
    {"", 0, 0, nullptr},
    {".5", 0, 500, nullptr},
    {"now", 1700000000, 123, nullptr},
    {"NoW", 1700000000, 123, nullptr},
    // Blanks around the time are no fields: a trailing one must not push the
    // seconds into the minutes.
    {" 75.5 ", 75, 500, nullptr},
    {"1:02:03.250", 3723, 250, nullptr},
    {"23/11/14T22:13:20.5", 1700000000, 500, nullptr},
    // A fraction is only a fraction right of every ":" and date separator.
    {"1.5:00", 1, 0, nullptr},
    {"1:2:3:4:5", 3 * 3600 + 4 * 60 + 5, 0, "invalid npt time format [time]"},
    {"99999999999999999999999:99999999999999999999:99999999999999999999.999", 999999999LL * 3661, 999, nullptr},
};

TEST_F(Npt, TimesGiveSecondsAndMilliseconds) {
  for (const time_case &c : g_time_cases) {
    SCOPED_TRACE(c.text);
    support::report_recorder reports;
    // Starts at -1, so a case that leaves milliseconds unwritten fails.
    t_zqapi_int milliseconds = -1;
    const t_zqapi_int64 seconds = zqapi_npt_string_to_time(std::string_view(c.text), &milliseconds);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(milliseconds, c.milliseconds);
    if (c.report != nullptr) {
      EXPECT_TRUE(reports.saw(c.report));
    } else {
      EXPECT_EQ(reports.count(), 0u);
    }
  }
}

// A year written in full is kept, while a two-digit year counts from 2000. A month or day past its
// end rolls into the next month or year. With too many date fields, the last three are used and a
// report is raised.
TEST_F(Npt, DatesCountFrom1970) {
  struct date_case {
    const char *text;
    t_zqapi_int64 seconds;
    const char *report;
  };
  const date_case cases[] = {
      {"1970-01-01", 0, nullptr},
      {"1998-01-01", 883612800, nullptr},  // a year written in full stays
      {"0-0-0", 946684800, nullptr},       // two-digit year 0 is 2000; month and day at least 1
      {"26-12-13", 1797120000, nullptr},   // 2026-12-13
      {"2026-13-01", 1798761600, nullptr}, // month 13 is January of the next year
      {"2024-02-30", 1709251200, nullptr}, // 30 February is 1 March in a leap year
      {"2023-11-14 22:13:20", 1700000000, nullptr},
      {"1-2-3-4-5", 1049500800, "invalid npt time format [date]"},  // 2003-04-05 stays
      {"1-1-1-1", 978307200, "invalid npt time format [last date]"},
  };
  for (const date_case &c : cases) {
    SCOPED_TRACE(c.text);
    support::report_recorder reports;
    EXPECT_EQ(zqapi_npt_string_to_time(std::string_view(c.text), nullptr), c.seconds);
    if (c.report != nullptr) {
      EXPECT_TRUE(reports.saw(c.report));
    } else {
      EXPECT_EQ(reports.count(), 0u);
    }
  }
  // The largest fields stay inside 64 bits.
  const t_zqapi_int64 huge =
      zqapi_npt_string_to_time(std::string_view("99999999999999999999-99999999999999999999-99999999999999999999"), nullptr);
  // The result only has to stay positive, that is, the field arithmetic does not overflow into
  // negative values.
  EXPECT_GT(huge, 0);
}

TEST_F(Npt, WithoutAnOutValueTheFractionIsIgnored) {
  // With a null out pointer, the fraction is dropped and only whole seconds come back.
  EXPECT_EQ(zqapi_npt_string_to_time(std::string_view("75.5"), nullptr), 75);
}

TEST_F(Npt, FormattedTimes) {
  t_zqapi_int milliseconds = -1;
  // The printf-style form builds the text first: 75 and 5 give "75.5", so 500 ms.
  EXPECT_EQ(zqapi_npt_string_to_time(&milliseconds, "%d.%d", 75, 5), 75);
  EXPECT_EQ(milliseconds, 500);
  EXPECT_EQ(zqapi_npt_string_to_time(&milliseconds, "%s", "1:00"), 60);
  // Text from a peer goes through the plain form, where "%" is no format.
  EXPECT_EQ(zqapi_npt_string_to_time(std::string_view("%n%n1"), &milliseconds), 1);
  support::report_recorder reports;
  milliseconds = -1;
  // A null format returns 0, still writes 0 milliseconds, and raises the null-format report.
  EXPECT_EQ(zqapi_npt_string_to_time(&milliseconds, nullptr), 0);
  EXPECT_EQ(milliseconds, 0);
  EXPECT_TRUE(reports.saw("s_format != __zqapi_null_string__"));
}

struct range_case {
  const char *text;
  // 1 on success and -1 on failure. start and end are in milliseconds, and an open end is 0.
  t_zqapi_int result;
  t_zqapi_int64 start;
  t_zqapi_int64 end;
};

// The "npt=" prefix is optional. Blanks around '=' and '-' and a trailing line end are allowed,
// and anything from ';' onward is ignored. A missing start reads as 0. A range with no start and
// no end, empty text, or a leading ';' fails with both outputs set to 0.
const range_case g_range_cases[] = {
    {"npt=0-", 1, 0, 0},
    {"npt=12.345-67.8", 1, 12345, 67800},
    {"npt=0-60.021333333", 1, 0, 60021},
    {"npt=now-", 1, k_now_ms, 0},
    {"npt=-30", 1, 0, 30000},
    {"npt=5", 1, 5000, 0},
    {"12.5-13", 1, 12500, 13000},
    {"npt = 1:00 - 2:00 ", 1, 60000, 120000},
    {"npt=10-20;time=19970123T143720Z", 1, 10000, 20000},
    {"npt=0.000-\r\n", 1, 0, 0},
    {"npt=-", -1, 0, 0},
    {"npt=", -1, 0, 0},
    {"", -1, 0, 0},
    {";npt=5-6", -1, 0, 0},
    {"npt=99999999999999999999-", 1, 999999999000, 0},
};

TEST_F(Npt, RangesGiveMilliseconds) {
  for (const range_case &c : g_range_cases) {
    SCOPED_TRACE(c.text);
    t_zqapi_int64 start = -1;
    t_zqapi_int64 end = -1;
    EXPECT_EQ(zqapi_npt_range_string_to_time(std::string_view(c.text), &start, &end), c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    // The formatted form reads the same.
    start = end = -1;
    EXPECT_EQ(zqapi_npt_range_string_to_time(&start, &end, "%s", c.text), c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST_F(Npt, RangeWithANullFormat) {
  support::report_recorder reports;
  t_zqapi_int64 start = -1;
  t_zqapi_int64 end = -1;
  // A null format fails, and both outputs are still set to 0.
  EXPECT_EQ(zqapi_npt_range_string_to_time(&start, &end, nullptr), -1);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(reports.saw("s_format != __zqapi_null_string__"));
}

TEST(NptFormat, ThousandthsKeepTheSignInFront) {
  // The sign is written once, in front of the whole number, so -1 gives "-0.001". Both int64
  // extremes are included because the minimum has no positive counterpart.
  const std::pair<t_zqapi_int64, const char *> cases[] = {
      {-500, "-0.500"},
      {-1500, "-1.500"},
      {-1, "-0.001"},
      {0, "0.000"},
      {1000, "1.000"},
      {12345, "12.345"},
      {2000, "2.000"},
      {std::numeric_limits<t_zqapi_int64>::max(), "9223372036854775.807"},
      {std::numeric_limits<t_zqapi_int64>::min(), "-9223372036854775.808"},
  };
  for (const auto &[value, text] : cases) EXPECT_EQ(zqapi_npt_format_thousandths(value), text) << value;
}

}  // namespace
