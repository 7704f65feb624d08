/*
 * Reads a table of option rows from either of two argument lists and stores checked values into
 * each row's target. An option_words adapter hides the list type: zqapi_words splits "a|b" into
 * separate searches, corvex_words hands the whole string to the device library, and both expose
 * argc/argv for the look-ahead an optional numeric value needs. reader walks the rows in order and
 * keeps reading after a failure, printing each message through the list's own print function.
 * Numbers pass through zqapi_parse_option_number, which checks digits, overflow and range before
 * the row's store callback writes them.
 */
#include "source.zqapi/option.h"

#include <cstring>
#include <string_view>

#include "source.zqapi/argument.h"
#include "source.zqapi/puts.h"
#include "source/argument.h"
#include "source/puts.h"

namespace {

// The two argument lists seen the same way: a presence test and the index-th
// value for names with "|" alternatives, and the raw words for a look ahead.
class option_words {
 public:
  virtual ~option_words() = default;
  // The index-th value of one searchable name (index 0: the option itself).
  virtual const char *search_one(const std::string &name, t_zqapi_int index) = 0;
  // What search_one is called with for "a|b": each name, or all at once.
  virtual std::vector<std::string> alternatives(const char *names) const = 0;
  virtual int argc() const = 0;
  virtual char **argv() const = 0;
  virtual bool joined_values() const = 0;  // "--name=value"

  // The first alternative that has the index-th value wins.  Every
  // alternative is searched, so none of their words is left as a positional.
  const char *search(const char *names, t_zqapi_int index) {
    // found keeps the first hit; later alternatives are still searched but never replace it.
    // found_name_ is cleared first so a failed search leaves no stale name for fail() to report.
    const char *found = nullptr;
    found_name_.clear();
    for (const std::string &name : alternatives(names)) {
      const char *value = search_one(name, index);
      if (found == nullptr && value != nullptr) {
        found = value;
        found_name_ = name;
      }
    }
    return found;
  }
  // The alternative the last search found its word under.
  const std::string &found_name() const { return found_name_; }

 private:
  std::string found_name_;
};

class zqapi_words final : public option_words {
 public:
  explicit zqapi_words(ts_zqapi_argument *list) : list_(list) {}
  const char *search_one(const std::string &name, t_zqapi_int index) override {
    return zqapi_search_argument(list_, name.c_str(), index);
  }
  std::vector<std::string> alternatives(const char *names) const override {
    std::vector<std::string> out;
    std::string_view rest(names);
    // Splits on each "|": "packet_size|ps" gives "packet_size" then "ps"; a string without "|"
    // gives itself alone.
    while (true) {
      const std::size_t bar = rest.find('|');
      out.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) return out;
      rest.remove_prefix(bar + 1);
    }
  }
  int argc() const override { return list_->argc; }
  char **argv() const override { return list_->argv; }
  bool joined_values() const override { return false; }

 private:
  ts_zqapi_argument *list_;
};

// The device library's list reads alternatives in one search.
class corvex_words final : public option_words {
 public:
  explicit corvex_words(ts_corvex_argument *list) : list_(list) {}
  const char *search_one(const std::string &names, t_zqapi_int index) override {
    return corvex_search_argument_ex(list_, names.c_str(), index);
  }
  // The whole "a|b" string is one search, so found_name() comes back with a "|" in it and fail()
  // then falls back to first_name().
  std::vector<std::string> alternatives(const char *names) const override { return {names}; }
  int argc() const override { return list_->base->argc; }
  char **argv() const override { return list_->base->argv; }
  bool joined_values() const override { return true; }

 private:
  ts_corvex_argument *list_;
};

// Whole names only: "ps" matches "packet_size|ps", while "p" or "pack" do not.
bool is_alternative(std::string_view names, std::string_view name) {
  while (true) {
    const std::size_t bar = names.find('|');
    if (names.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) return false;
    names.remove_prefix(bar + 1);
  }
}

// One sign, then a digit: "-5" and "+3" count, "-x" and a lone "+" do not.
bool starts_numeric(const char *text) {
  if (text == nullptr) return false;
  if (*text == '-' || *text == '+') ++text;
  return *text >= '0' && *text <= '9';
}

// For an optional value: does the first occurrence of the option carry one?
bool has_numeric_value(const option_words &words, const char *names) {
  // Only the first word that names the option decides. A joined "=" counts as a value; otherwise
  // the next word must exist, not be an option and start numeric.
  char **argv = words.argv();
  for (int i = 1; i < words.argc(); ++i) {
    const char *name = zqapi_argument_option_name(argv[i]);
    if (name == nullptr) continue;
    std::string_view option(name);
    const std::size_t equals = words.joined_values() ? option.find('=') : std::string_view::npos;
    if (!is_alternative(names, option.substr(0, equals))) continue;
    if (equals != std::string_view::npos) return true;
    return i + 1 < words.argc() && zqapi_argument_option_name(argv[i + 1]) == nullptr && starts_numeric(argv[i + 1]);
  }
  return false;
}

// 99 is above every digit of base 10 or 16, so any other character fails the digit check in
// zqapi_parse_option_number.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// "packet_size|ps" gives "packet_size".
std::string first_name(const char *names) { return std::string(names, std::strcspn(names, "|")); }

using print_function = void (*)(const std::string &);

void print_zqapi(const std::string &text) { zqapi_puts(text.c_str()); }
void print_corvex(const std::string &text) { corvex_error_puts(text.c_str()); }

class reader {
 public:
  reader(option_words &words, const char *module, print_function print)
      : words_(words), module_(module), print_(print) {}

  // Help returns before any row is read, so every target keeps its default. read_row is called
  // before the && so that every row is still read after a failure.
  t_zqapi_int read(std::span<const ts_zqapi_option> rows) {
    // Asked for help: not read as a file or URL, the applet shows its usage.
    if (words_.search("h|help", 0) != nullptr) return 0;
    bool good = true;
    for (const ts_zqapi_option &row : rows) good = read_row(row) && good;
    return good ? 1 : -1;
  }

 private:
  // The message names the option as it was written when that is known.
  bool fail(const ts_zqapi_option &row, const char *text, const std::string &written = {}) {
    // The name is the alternative passed in, else the one the last search matched when a value was
    // found, else the row's first name.
    std::string name = written.empty() && text != nullptr ? words_.found_name() : written;
    if (name.empty() || name.find('|') != std::string::npos) name = first_name(row.names);
    // A text (a file name, an address) is any word: only numbers say what they take.
    const bool numeric = row.kind == def_zqapi_option_number || row.kind == def_zqapi_option_numbers;
    // A missing value names what a number row takes; a bad value also quotes the text as given.
    if (text == nullptr && !numeric)
      print_(zqapi_format("%s: [ERROR] -%s needs a value\n", module_, name.c_str()));
    else if (text == nullptr)
      print_(zqapi_format("%s: [ERROR] -%s needs a value (%s)\n", module_, name.c_str(),
                          zqapi_option_expected(row).c_str()));
    else
      print_(zqapi_format("%s: [ERROR] invalid -%s \"%s\" (%s)\n", module_, name.c_str(), text,
                          zqapi_option_expected(row).c_str()));
    return false;
  }

  bool number(const ts_zqapi_option &row, const char *text, const std::string &written = {}) {
    bool negative = false;
    t_zqapi_uint64 magnitude = 0;
    // The target is written only after the parse succeeds, so a bad value leaves it unchanged.
    if (text == nullptr || zqapi_parse_option_number(row, text, negative, magnitude) != 1)
      return fail(row, text, written);
    row.store(row.target, negative, magnitude);
    return true;
  }

  bool read_row(const ts_zqapi_option &row) {
    // Presence is searched for every kind, so `present` is set for list rows too.
    const bool given = words_.search(row.names, 0) != nullptr;
    if (row.present != nullptr) *row.present = given;
    switch (row.kind) {
      case def_zqapi_option_flag:
        *static_cast<bool *>(row.target) = given;
        return true;
      case def_zqapi_option_text:
        if (!given) return true;
        if (const char *text = words_.search(row.names, 1)) {
          *static_cast<const char **>(row.target) = text;
          return true;
        }
        // The option was given but has no first value, as with "-file" at the end of the line.
        return fail(row, nullptr);
      case def_zqapi_option_texts: {
        // The values of each alternative in turn ("-src a b -s c": a, b, c).
        auto &out = *static_cast<std::vector<const char *> *>(row.target);
        for (const std::string &name : words_.alternatives(row.names)) {
          for (t_zqapi_int index = 1;; ++index) {
            const char *text = words_.search_one(name, index);
            if (text == nullptr) break;
            if (row.max_count == 0 || out.size() < row.max_count) out.push_back(text);
          }
        }
        return true;
      }
      case def_zqapi_option_number: {
        if (!given) return true;
        if ((row.flags & def_zqapi_option_optional_value) != 0 && !has_numeric_value(words_, row.names)) {
          const t_zqapi_int64 v = row.absent_value;
          // absent_value is split into sign and magnitude in unsigned arithmetic: -1 gives
          // negative with magnitude 1, and INT64_MIN needs no signed negation.
          row.store(row.target, v < 0, v < 0 ? 0 - static_cast<t_zqapi_uint64>(v) : static_cast<t_zqapi_uint64>(v));
          return true;
        }
        return number(row, words_.search(row.names, 1));
      }
      case def_zqapi_option_numbers: {
        // Each value is checked and stored on its own; one bad value does not stop the rest, and
        // an option given with no values at all is an error.
        bool good = true, any = false;
        for (const std::string &name : words_.alternatives(row.names)) {
          for (t_zqapi_int index = 1;; ++index) {
            const char *text = words_.search_one(name, index);
            if (text == nullptr) break;
            any = true;
            good = number(row, text, name) && good;
          }
        }
        if (given && !any) return fail(row, nullptr);
        return good;
      }
      // An unknown kind fails without a message.
      default:
        return false;
    }
  }

  option_words &words_;
  const char *module_;
  print_function print_;
};

}  // namespace

// A hexadecimal row is base 16 even without "0x"; any format other than decimal switches to base
// 16 after "0x". With decimal_or_hex, "0x1F" gives 31; with decimal, "0x10" fails on the 'x'.
t_zqapi_int zqapi_parse_option_number(const ts_zqapi_option &row, const char *text, bool &negative,
                                      t_zqapi_uint64 &magnitude) {
  if (text == nullptr) return 0;
  negative = false;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    ++text;
  }
  unsigned base = row.format == def_zqapi_option_hexadecimal ? 16 : 10;
  if (row.format != def_zqapi_option_decimal && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // A bare sign or a bare "0x" has no digits and is rejected.
  if (*text == '\0') return 0;
  t_zqapi_uint64 value = 0;
  for (; *text != '\0'; ++text) {
    const int digit = digit_value(*text);
    if (digit >= static_cast<int>(base)) return 0;
    // Rejects before multiplying when value*base+digit would pass UINT64_MAX: in base 10,
    // 1844674407370955161 followed by 6 exceeds (UINT64_MAX-6)/10 = 1844674407370955160 and fails.
    if (value > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return 0;
    value = value * base + static_cast<unsigned>(digit);
  }
  // "-0" is read as 0 and goes through the positive checks.
  if (negative && value == 0) negative = false;
  if (negative) {
    // -low as an unsigned magnitude; low may be INT64_MIN.
    if (row.low >= 0 || value > 0 - static_cast<t_zqapi_uint64>(row.low)) return 0;
  } else {
    if (value > row.high) return 0;
    // A negative low places no lower bound on a positive value.
    if (row.low > 0 && value < static_cast<t_zqapi_uint64>(row.low)) return 0;
  }
  magnitude = value;
  return 1;
}

std::string zqapi_option_expected(const ts_zqapi_option &row) {
  const char *how = row.format == def_zqapi_option_hexadecimal      ? "a hexadecimal number"
                    : row.format == def_zqapi_option_decimal_or_hex ? "a decimal number, or hexadecimal after 0x,"
                                                                     : "a number";
  // A full unsigned range gives no numbers; the trailing comma that the decimal_or_hex wording
  // ends with is dropped.
  if (row.low == 0 && row.high == UINT64_MAX) {
    std::string text = how;
    if (text.back() == ',') text.pop_back();
    return text;
  }
  return zqapi_format("%s from %lld to %llu", how, static_cast<long long>(row.low),
                      static_cast<unsigned long long>(row.high));
}

t_zqapi_int zqapi_read_options(ts_zqapi_argument *list, std::span<const ts_zqapi_option> rows, const char *module) {
  // A null list fails at once, with nothing printed.
  if (list == nullptr) return -1;
  zqapi_words words(list);
  return reader(words, module, print_zqapi).read(rows);
}

t_zqapi_int corvex_read_options(ts_corvex_argument *list, std::span<const ts_zqapi_option> rows, const char *module,
                                const char *usage) {
  if (list == nullptr) return -1;
  corvex_words words(list);
  const t_zqapi_int result = reader(words, module, print_corvex).read(rows);
  // Usage follows both a failure (-1) and help (0); only the first "%s" is replaced, by the
  // program name or else the module.
  if (result != 1 && usage != nullptr) {
    const char *program = corvex_argument_program_name_ex(list);
    std::string text = usage;
    if (const std::size_t at = text.find("%s"); at != std::string::npos)
      text.replace(at, 2, program != nullptr ? program : module);
    corvex_error_puts(text.c_str());
  }
  return result;
}
