/*
 * Checks the command-line option reader. Each test builds an argv, opens an argument list from it,
 * binds a table of option rows to local variables and calls the reader. A read returns 1 when
 * every option is taken, 0 when help is asked and -1 on a bad or missing value. The tests then
 * compare the one captured message, the stored values and the words left as positional. Messages
 * are caught by routing g_zqapi_puts_handler to capture in SetUp, which appends to the fixture's
 * vector through g_printed. Number parsing is also checked directly per format, and a second list
 * type reads joined "=" values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "source.zqapi/argument.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source/argument.h"

namespace {

// Points at the running fixture's printed_, so the free function capture, which has the handler's
// plain signature, can reach it; it is set in SetUp.
std::vector<std::string> *g_printed;
// Keeps each non-null line the reader prints and returns 1 for every call; a null text is dropped.
t_zqapi_int capture(const char *text) {
  if (text != nullptr) g_printed->push_back(text);
  return 1;
}

// An argv that outlives the list made from it.
struct command_line {
  // pointers_ holds data() of each string in words_ plus a trailing nullptr, as argv has. words_
  // is never changed after this, so the pointers keep pointing into it for the object's life, but
  // a copy of the object would still point into the original's strings.
  explicit command_line(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string &w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  // Counts only the words, not the trailing nullptr.
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

class OptionTest : public ::testing::Test {
 protected:
  // The handler is a global, so every test routes it to its own vector here and TearDown removes
  // it.
  void SetUp() override {
    g_printed = &printed_;
    g_zqapi_puts_handler = capture;
  }
  void TearDown() override { g_zqapi_puts_handler = nullptr; }
  std::vector<std::string> printed_;
};

// The settings of a typical applet, read from one command line.
struct settings {
  // These defaults are what read_case expects for options not given, for example debug stays 10000
  // and loop stays 1.
  t_zqapi_int debug = 10000;
  t_zqapi_uint64 offset = 0;
  t_zqapi_int port = -1;
  t_zqapi_int64 loop = 1;
  bool ext = false;
  const char *bind = nullptr;
  std::vector<const char *> sources;
};

// result is the expected reader return: 1 read, 0 help, -1 error. message need only appear inside
// the one printed line. The four values are checked only when result is 1, and positional lists
// the words left after reading.
struct read_case {
  const char *what;
  std::vector<std::string> argv;
  t_zqapi_int result;
  std::string message;  // "" = nothing printed
  t_zqapi_int debug;
  t_zqapi_uint64 offset;
  t_zqapi_int port;
  t_zqapi_int64 loop;
  std::vector<std::string> positional;
};

// After -h reading stops, so "-offset zz" stays positional and no error is printed. "-port -1"
// takes -1 as a value because the range allows it. -loop before a non-number keeps that word
// positional and stores the fallback -1. In the last case the bad -offset is reported, but -bind
// and -s still take their words, leaving only "a".
const read_case g_read_cases[] = {
    {"defaults", {"x", "a"}, 1, "", 10000, 0, -1, 1, {"a"}},
    {"good values, alternatives, two dashes",
     {"x", "--debug", "5", "-offset", "4294967296", "-port", "65535", "a"},
     1, "", 5, 4294967296ULL, 65535, 1, {"a"}},
    {"a negative value where one is allowed", {"x", "-port", "-1"}, 1, "", 10000, 0, -1, 1, {}},
    {"letters after digits", {"x", "-offset", "12abc"}, -1, "t: [ERROR] invalid -offset \"12abc\" (a number from 0 to 9223372036854775807)\n", 10000, 0, -1, 1, {}},
    {"no digits", {"x", "-debug_level", "zz"}, -1, "t: [ERROR] invalid -debug_level \"zz\"", 10000, 0, -1, 1, {}},
    {"named as written", {"x", "-debug", "1.5"}, -1, "t: [ERROR] invalid -debug \"1.5\"", 10000, 0, -1, 1, {}},
    {"a port above 65535", {"x", "-port", "65536"}, -1, "t: [ERROR] invalid -port \"65536\" (a number from -1 to 65535)\n", 10000, 0, -1, 1, {}},
    {"below the range", {"x", "-port", "-2"}, -1, "invalid -port \"-2\"", 10000, 0, -1, 1, {}},
    {"a sign alone", {"x", "-offset", "+"}, -1, "invalid -offset \"+\"", 10000, 0, -1, 1, {}},
    {"overflow of 64 bits", {"x", "-offset", "18446744073709551616"}, -1, "invalid -offset", 10000, 0, -1, 1, {}},
    {"help", {"x", "a", "-h", "-offset", "zz"}, 0, "", 10000, 0, -1, 1, {"a", "-offset", "zz"}},
    {"help, long", {"x", "--help"}, 0, "", 10000, 0, -1, 1, {}},
    {"a missing value", {"x", "-offset"}, -1, "t: [ERROR] -offset needs a value (a number from 0 to", 10000, 0, -1, 1, {}},
    {"a missing value before another option", {"x", "-offset", "-ext", "a"}, -1, "-offset needs a value", 10000, 0, -1, 1, {"a"}},
    {"a text option without its value", {"x", "a", "-bind"}, -1, "t: [ERROR] -bind needs a value\n", 10000, 0, -1, 1, {"a"}},
    {"an optional count given", {"x", "-loop", "3", "a"}, 1, "", 10000, 0, -1, 3, {"a"}},
    {"an optional count left out: the URL stays positional", {"x", "-loop", "f.ts"}, 1, "", 10000, 0, -1, -1, {"f.ts"}},
    {"an optional count that is not one", {"x", "-loop", "3x"}, -1, "invalid -loop \"3x\"", 10000, 0, -1, 1, {}},
    {"a bad value does not stop the other rows",
     {"x", "a", "-offset", "x1", "-bind", "h", "-s", "u"},
     -1, "invalid -offset \"x1\"", 10000, 0, -1, 1, {"a"}},
};

TEST_F(OptionTest, ReadsAndChecksEveryRow) {
  for (const read_case &c : g_read_cases) {
    SCOPED_TRACE(c.what);
    printed_.clear();
    command_line line(c.argv);
    ts_zqapi_argument *list = zqapi_open_argument(line.argc(), line.argv());
    ASSERT_NE(list, nullptr);
    settings s;
    // Rows are rebuilt each pass and bound to the fresh s, so no value leaks between cases. Names
    // split on '|' into alternatives, and a message names the one written, as the "-debug" case
    // shows. offset allows 0 to INT64_MAX, so 4294967296 fits, and loop's last argument -1 is
    // stored when its value is left out.
    const ts_zqapi_option rows[] = {
        zqapi_option_number("debug_level|debug", s.debug, INT32_MIN, INT32_MAX),
        zqapi_option_number("offset", s.offset, 0, INT64_MAX),
        zqapi_option_number("port", s.port, -1, 65535),
        zqapi_option_optional_number("loop", s.loop, 1, INT32_MAX, -1),
        zqapi_option_flag("extension|ext", s.ext),
        zqapi_option_text("bind", s.bind),
        zqapi_option_texts("source|src|s", s.sources, 4),
    };
    EXPECT_EQ(zqapi_read_options(list, rows, "t"), c.result);
    if (c.message.empty()) {
      // The streamed printed_[0] is evaluated only when the check fails, that is when printed_ has
      // a line.
      EXPECT_TRUE(printed_.empty()) << printed_[0];
    } else {
      // Each failing read prints exactly one line, even when later rows are still read.
      ASSERT_EQ(printed_.size(), 1U);
      EXPECT_NE(printed_[0].find(c.message), std::string::npos) << printed_[0];
    }
    // Values are compared only after a full read; the help and error cases check just the output
    // and the leftover words.
    if (c.result == 1) {
      EXPECT_EQ(s.debug, c.debug);
      EXPECT_EQ(s.offset, c.offset);
      EXPECT_EQ(s.port, c.port);
      EXPECT_EQ(s.loop, c.loop);
    }
    std::vector<std::string> positional;
    // zqapi_notouch_argument returns null past the last word no option consumed, which ends the
    // loop.
    for (t_zqapi_int i = 0; const char *word = zqapi_notouch_argument(list, i); ++i) positional.push_back(word);
    EXPECT_EQ(positional, c.positional);
    zqapi_close_argument(list);
  }
}

TEST_F(OptionTest, AlternativesTextsAndLists) {
  // -src and -s are alternatives of one text list, which takes every word up to the next option:
  // a, b, then c. -sleep and -wait are alternatives of one number, and the words after both are
  // consumed.
  command_line line({"x", "-src", "a", "b", "-s", "c", "-sleep", "2", "-wait", "3", "-ext", "u"});
  ts_zqapi_argument *list = zqapi_open_argument(line.argc(), line.argv());
  std::vector<const char *> sources;
  int seconds = 0;
  bool ext = false, seen = false;
  const ts_zqapi_option rows[] = {
      zqapi_option_texts("source|src|s", sources, 4),
      zqapi_option_seen(zqapi_option_number("delay|sleep|wait", seconds, 0, INT32_MAX), seen),
      zqapi_option_flag("extension|ext", ext),
  };
  EXPECT_EQ(zqapi_read_options(list, rows, "t"), 1);
  ASSERT_EQ(sources.size(), 3U);
  EXPECT_STREQ(sources[0], "a");
  EXPECT_STREQ(sources[2], "c");
  EXPECT_EQ(seconds, 2);  // the first alternative given wins
  EXPECT_TRUE(seen);
  EXPECT_TRUE(ext);
  // The value of the losing alternative is not left as a positional word.
  EXPECT_STREQ(zqapi_notouch_argument(list, 0), "u");
  EXPECT_EQ(zqapi_notouch_argument(list, 1), nullptr);
  zqapi_close_argument(list);
}

// zqapi_parse_option_number returns 1 when the text is accepted and reports sign and size apart,
// in negative and magnitude. decimal rejects a 0x prefix and reads 010 as ten. decimal_or_hex
// needs 0x or 0X before hex digits and at least one digit after it. hexadecimal takes no prefix
// and rejects seventeen digits as above 64 bits. Empty text and a leading space both fail.
TEST_F(OptionTest, NumberFormats) {
  struct row {
    t_zqapi_int format;
    const char *text;
    bool good;
    t_zqapi_uint64 value;
  } rows[] = {
      {def_zqapi_option_decimal, "0x10", false, 0},
      {def_zqapi_option_decimal, "010", true, 10},
      {def_zqapi_option_decimal_or_hex, "0x10", true, 16},
      {def_zqapi_option_decimal_or_hex, "0X1f", true, 31},
      {def_zqapi_option_decimal_or_hex, "0x", false, 0},
      {def_zqapi_option_decimal_or_hex, "1f", false, 0},
      {def_zqapi_option_hexadecimal, "CBF43926", true, 0xCBF43926},
      {def_zqapi_option_hexadecimal, "ffffffffffffffff", true, UINT64_MAX},
      {def_zqapi_option_hexadecimal, "1ffffffffffffffff", false, 0},
      {def_zqapi_option_hexadecimal, "g", false, 0},
      {def_zqapi_option_decimal, "", false, 0},
      {def_zqapi_option_decimal, " 1", false, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    t_zqapi_uint64 out = 0;
    ts_zqapi_option option = zqapi_option_number("n", out, 0, UINT64_MAX, r.format);
    // Starts true, so a good parse must clear it.
    bool negative = true;
    t_zqapi_uint64 magnitude = 0;
    EXPECT_EQ(zqapi_parse_option_number(option, r.text, negative, magnitude) == 1, r.good);
    if (r.good) {
      EXPECT_FALSE(negative);
      EXPECT_EQ(magnitude, r.value);
    }
  }
  // INT64_MIN's magnitude, 9223372036854775808, passes only with a minus sign; one past it in
  // either direction returns 0 rather than 1.
  t_zqapi_int64 wide = 0;
  const ts_zqapi_option full = zqapi_option_number("n", wide, INT64_MIN, INT64_MAX);
  bool negative = false;
  t_zqapi_uint64 magnitude = 0;
  EXPECT_EQ(zqapi_parse_option_number(full, "-9223372036854775808", negative, magnitude), 1);
  // store writes the parsed sign and magnitude into the bound variable, here wide.
  full.store(full.target, negative, magnitude);
  EXPECT_EQ(wide, INT64_MIN);
  EXPECT_EQ(zqapi_parse_option_number(full, "-9223372036854775809", negative, magnitude), 0);
  EXPECT_EQ(zqapi_parse_option_number(full, "9223372036854775808", negative, magnitude), 0);
}

// The device library's list: "=" values and "|" alternatives in one search;
// messages go to standard error through its own writer.
TEST_F(OptionTest, CorvexListTakesJoinedValues) {
  // --offset=0x10 gives 16 in the joined form; -s matches s|size and takes 4; --crc takes both
  // following numbers as a list, and "f" is left positional.
  command_line line({"dump", "f", "--offset=0x10", "-s", "4", "--crc", "CBF43926", "0"});
  ts_corvex_argument *list = corvex_open_argument_ex(line.argc(), line.argv());
  t_zqapi_uint64 offset = 0, size = 0;
  bool has_size = false;
  std::vector<t_zqapi_uint64> crcs;
  const ts_zqapi_option rows[] = {
      zqapi_option_number("o|offset", offset, 0, UINT64_MAX, def_zqapi_option_decimal_or_hex),
      zqapi_option_seen(zqapi_option_number("s|size", size, 0, UINT64_MAX, def_zqapi_option_decimal_or_hex),
                        has_size),
      zqapi_option_numbers("crc", crcs, 0, UINT64_MAX, def_zqapi_option_hexadecimal),
  };
  EXPECT_EQ(corvex_read_options(list, rows, "t"), 1);
  EXPECT_EQ(offset, 16U);
  EXPECT_EQ(size, 4U);
  EXPECT_TRUE(has_size);
  EXPECT_EQ(crcs, (std::vector<t_zqapi_uint64>{0xCBF43926, 0}));
  EXPECT_STREQ(corvex_notouch_argument_ex(list, 0), "f");
  corvex_close_argument_ex(list);

  // "12k" is not a number and --crc has no value, so the read returns -1. crcs is cleared because
  // the rows are still bound to it from the first read.
  command_line bad({"dump", "--size=12k", "--crc"});
  list = corvex_open_argument_ex(bad.argc(), bad.argv());
  crcs.clear();
  EXPECT_EQ(corvex_read_options(list, rows, "t"), -1);
  corvex_close_argument_ex(list);
}

}  // namespace
