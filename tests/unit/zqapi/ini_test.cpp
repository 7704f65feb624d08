/*
 * Tests for the zqapi INI parser, which check its records, failures, limits and loaders against
 * expected text. Most tests go through parse_in_pieces: it opens a parser, applies the alias
 * option and environment entries, pushes the text in chunks chosen by a callback, then makes the
 * final push with null and zero. It then flattens every section, entry, link and environment entry
 * with dump before closing. A push returns 2 while more text may come, 1 after a successful final
 * push and -1 on failure. The reports guard routes the assert gateway's messages into g_reports so
 * tests can check them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/ini.h"
#include "source/break.h"
#include "tests/support/files.h"
#include "tests/support/pieces.h"

namespace {

namespace fs = std::filesystem;

// Processor seconds spent by this thread: a quadratic scan shows in it
// whatever else the machine is running, where wall time would not.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Joins whole seconds and nanoseconds into one double; for example, {2, 500000000} gives 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

fs::path source_dir() { return support::source_dir(); }

fs::path fixture_dir() { return source_dir() / "tests" / "fixtures" / "ini"; }

// Skips README and anything that is not a regular file. Sorts because directory_iterator yields no
// fixed order, so every run visits the fixtures in the same sequence.
std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(fixture_dir())) {
    if (entry.is_regular_file() && entry.path().filename() != "README") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path &path) { return support::read_file(path.string()); }

// Collects the gateway's reports instead of printing them.
std::vector<std::string> g_reports;
// Records the expression only when the reported pointer is null, storing an empty string for a
// null expression.
t_zqapi_int collect_report(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer == nullptr) g_reports.emplace_back(expression != nullptr ? expression : "");
  return 0;
}
// Scope guard: construction empties the shared list and installs collect_report, and destruction
// removes the handler. All instances share g_reports, so a second live guard would wipe the first
// one's reports.
class reports {
 public:
  reports() {
    g_reports.clear();
    g_zqapi_assert_gateway_handler = collect_report;
  }
  ~reports() { g_zqapi_assert_gateway_handler = nullptr; }
  const std::vector<std::string> &list() const { return g_reports; }
};

// Quotes real text so a null pointer ("null") stays distinct from an empty string ("\"\"").
std::string text_or_null(const char *text) { return text != nullptr ? "\"" + std::string(text) + "\"" : "null"; }

// Everything a parse produced, links included, as comparable text.
std::string dump(const ts_zqapi_ini *ini) {
  std::string out;
  // Environment entries come first, one "ENV name=value" line each, before any section.
  for (const ts_zqapi_ini_node *env = ini->info->env_head; env != nullptr; env = env->next) {
    out += "ENV " + text_or_null(env->name) + "=" + text_or_null(env->value) + "\n";
  }
  int index = 0;
  // Each section prints as "[line fflags name:value]", followed by its entries walked through
  // section_next. The implicit section before any header shows as "[0 f0 null:null]".
  for (const ts_zqapi_ini_section *s = ini->info->section_head; s != nullptr; s = s->next, ++index) {
    out += "[" + std::to_string(s->line) + " f" + std::to_string(s->flags) + " " + text_or_null(s->name) + ":" +
           text_or_null(s->value) + "]\n";
    for (const ts_zqapi_ini_node *n = s->node; n != nullptr; n = n->section_next) {
      out += std::to_string(n->line) + " f" + std::to_string(n->flags) + " " + text_or_null(n->name) + "=" +
             text_or_null(n->value);
      // " +name" names the entry's line_next neighbour, which shows which entries were parsed from
      // the same line.
      if (n->line_next != nullptr) out += " +" + text_or_null(n->line_next->name);
      // Flags any entry whose section back-pointer disagrees with the section list it was reached
      // through.
      if (n->section != s) out += " WRONG-SECTION";
      out += "\n";
    }
  }
  // File order across sections.
  out += "order:";
  // node_head/next runs through every entry in file order, whatever its section. For example,
  // "a=1\n[s]\nb=2" lists "a" then "b".
  for (const ts_zqapi_ini_node *n = ini->info->node_head; n != nullptr; n = n->next) out += " " + text_or_null(n->name);
  out += " lines=" + std::to_string(ini->info->lines) + "\n";
  return out;
}

// alias sets the parser's use_alias option; env pairs are registered with set_env before any text
// is pushed.
struct settings {
  bool alias = false;
  std::vector<std::pair<const char *, const char *>> env;
};

// Pushes text in the pieces `cut` chooses (0 = whole), then the final push.
template <class Cut>
std::pair<t_zqapi_int, std::string> parse_in_pieces(const std::string &text, const settings &s, Cut cut) {
  ts_zqapi_ini *ini = zqapi_open_ini();
  ini->config->use_alias = s.alias ? 1 : 0;
  for (const auto &[name, value] : s.env) ini->set_env(ini, name, value);
  // Starts at 2 so the loop runs. The loop then stops on the first push that returns anything
  // else, so a -1 is never followed by more text.
  t_zqapi_int result = 2;
  std::size_t at = 0;
  while (at < text.size() && result == 2) {
    // cut receives the remaining byte count and returns a chunk size. Zero or an oversized answer
    // means "the rest at once". For example, 10 bytes with cut always 4 are pushed as 4, 4, 2.
    std::size_t piece = cut(text.size() - at);
    if (piece == 0 || piece > text.size() - at) piece = text.size() - at;
    result = ini->push(ini, text.data() + at, piece);
    at += piece;
  }
  // The final push is made only while the parser still expects text, so an earlier -1 is reported
  // rather than overwritten.
  if (result == 2) result = ini->push(ini, nullptr, 0);
  // The dump is taken before close, while the parser still holds the records.
  std::string records = dump(ini);
  zqapi_close_ini(ini);
  return {result, records};
}

std::pair<t_zqapi_int, std::string> parse(const std::string &text, const settings &s = {}) {
  // A cut of 0 pushes the whole text in one call.
  return parse_in_pieces(text, s, [](std::size_t) { return std::size_t{0}; });
}

// ---- records -----------------------------------------------------------------

struct parse_case {
  const char *title;
  std::string text;
  settings s;
  std::string records;  // the dump without its last line ("order: ...")
};

// Built once and shared with the pieces test, which reparses these texts with default settings.
// The expected flags follow the data: f1 marks "$" entries, f2 entries whose value had a reference
// replaced, and f4 "!" entries. For example, "p=${HOME}/x" with HOME=/root becomes f2 "/root/x".
const std::vector<parse_case> &parse_cases() {
  static const std::vector<parse_case> cases = {
      {"two entries on one line are neighbours", "a=1, b=2\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\" +\"b\"\n1 f0 \"b\"=\"2\"\n"},
      {"header with a value", "[video:hd]\nx=1\n", {}, "[1 f0 \"video\":\"hd\"]\n2 f0 \"x\"=\"1\"\n"},
      {"quotes keep commas and semicolons; a comment ends before the blank",
       "a = \"x, y; z\" # note\nb = v ; note\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"x, y; z\"\n2 f0 \"b\"=\"v\"\n"},
      {"blanks around names and values are dropped, inner and quoted blanks stay",
       "  my key  =  a  b  , c = ' q ' \t\n", {},
       "[0 f0 null:null]\n1 f0 \"my key\"=\"a  b\" +\"c\"\n1 f0 \"c\"=\" q \"\n"},
      {"environment entry in braces", "p=${HOME}/x\nq=$HOME/x\n", {false, {{"HOME", "/root"}}},
       "ENV \"HOME\"=\"/root\"\n[0 f0 null:null]\n1 f2 \"p\"=\"/root/x\"\n2 f0 \"q\"=\"$HOME/x\"\n"},
      {"an alias needs the option", "$HOME=/home\nq=$HOME/x\n", {},
       "[0 f0 null:null]\n1 f1 \"HOME\"=\"/home\"\n2 f0 \"q\"=\"$HOME/x\"\n"},
      {"aliases bare and in parentheses, the later one wins",
       "$d=/a\n$d=/b\n$dir=/c\nq=$d/x, r=$(dir)y, s=${d}\n", {true, {}},
       "[0 f0 null:null]\n1 f1 \"d\"=\"/a\"\n2 f1 \"d\"=\"/b\"\n3 f1 \"dir\"=\"/c\"\n"
       "4 f2 \"q\"=\"/b/x\" +\"r\"\n4 f2 \"r\"=\"/cy\" +\"s\"\n4 f0 \"s\"=\"${d}\"\n"},
      {"aliases of another named section are out of scope",
       "[one]\n$v=1\n[two]\n$w=2\nx=$v$w\n", {true, {}},
       "[1 f0 \"one\":null]\n2 f1 \"v\"=\"1\"\n[3 f0 \"two\":null]\n4 f1 \"w\"=\"2\"\n5 f2 \"x\"=\"$v2\"\n"},
      {"aliases of sections without a name stay in scope; the latest entry wins",
       "$a=top\n[s]\nx=$a\n$a=in-s\ny=$a, z=$(a)\n[]\n$b=B\n[t]\nw=$a$b, v=$(ab)\n", {true, {}},
       "[0 f0 null:null]\n1 f1 \"a\"=\"top\"\n[2 f0 \"s\":null]\n3 f2 \"x\"=\"top\"\n4 f1 \"a\"=\"in-s\"\n"
       "5 f2 \"y\"=\"in-s\" +\"z\"\n5 f2 \"z\"=\"in-s\"\n[6 f0 \"\":null]\n7 f1 \"b\"=\"B\"\n[8 f0 \"t\":null]\n"
       "9 f2 \"w\"=\"topB\" +\"v\"\n9 f0 \"v\"=\"$(ab)\"\n"},
      {"markers", "!kw=1, $env=2, plain\n", {},
       "[0 f0 null:null]\n1 f4 \"kw\"=\"1\" +\"env\"\n1 f1 \"env\"=\"2\" +\"plain\"\n1 f0 \"plain\"=null\n"},
      {"continuation joins lines; later lines keep the file's numbers", "a=1,\\\n b=2\nc=3\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\" +\"b\"\n1 f0 \"b\"=\"2\"\n3 f0 \"c\"=\"3\"\n"},
      {"an escaped line break inside a value is kept", "a=one\\\ntwo\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"one\ntwo\"\n"},
      {"last line without a newline", "[s]\nk=v", {}, "[1 f0 \"s\":null]\n2 f0 \"k\"=\"v\"\n"},
      {"implicit section first", "x=1\n[s]\ny=2\n", {},
       "[0 f0 null:null]\n1 f0 \"x\"=\"1\"\n[2 f0 \"s\":null]\n3 f0 \"y\"=\"2\"\n"},
      {"escapes store the byte after the backslash", "a\\=b=c\\,d, e=\"q\\\"q\"\n", {},
       "[0 f0 null:null]\n1 f0 \"a=b\"=\"c,d\" +\"e\"\n1 f0 \"e\"=\"q\"q\"\n"},
      {"CR LF, LF CR and lone CR each end one line", "a=1\r\nb=2\n\rc=3\rd=4\n\ne=5", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\"\n2 f0 \"b\"=\"2\"\n3 f0 \"c\"=\"3\"\n4 f0 \"d\"=\"4\"\n"
       "6 f0 \"e\"=\"5\"\n"},
      {"empty items and comment lines", ", ,a , ,\n# x=1\n; y=2\n  \n[s] k=1 ; c\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=null\n[5 f0 \"s\":null]\n5 f0 \"k\"=\"1\"\n"},
      {"brackets inside a key are ordinary", "Name[de]=Text\n", {},
       "[0 f0 null:null]\n1 f0 \"Name[de]\"=\"Text\"\n"},
      {"UTF-8 text, and a lead byte without continuation bytes", "\xed\x95\x9c=\xea\xb8\x80\n\xc3x=1\n", {},
       "[0 f0 null:null]\n1 f0 \"\xed\x95\x9c\"=\"\xea\xb8\x80\"\n2 f0 \"\xc3x\"=\"1\"\n"},
      {"an entry may move to a new section on the same line", "a=1, [s], b=2\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\" +\"b\"\n[1 f0 \"s\":null]\n1 f0 \"b\"=\"2\"\n"},
      {"empty value is not a missing value", "a=, b\n", {},
       "[0 f0 null:null]\n1 f0 \"a\"=\"\" +\"b\"\n1 f0 \"b\"=null\n"},
  };
  return cases;
}

// Cuts at the last "order:". If it is absent, rfind gives npos and substr returns the whole text.
std::string without_order(const std::string &records) { return records.substr(0, records.rfind("order:")); }

// Every syntax case must reach 1 on the final push and match its records apart from the order
// line.
TEST(IniParse, RecordsOfEachSyntax) {
  for (const parse_case &c : parse_cases()) {
    SCOPED_TRACE(c.title);
    const auto [result, records] = parse(c.text, c.s);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(without_order(records), c.records);
  }
}

TEST(IniParse, FileOrderRunsAcrossSectionsAndCountsLines) {
  // Six line breaks in the text give lines=6. The blank line after the continuation and the header
  // "[t:v]" still count.
  const auto [result, records] = parse("a=1\n[s]\nb=2, c=3\\\n\n[t:v]\nd\n");
  EXPECT_EQ(result, 1);
  EXPECT_NE(records.find("order: \"a\" \"b\" \"c\" \"d\" lines=6"), std::string::npos) << records;
}

struct error_case {
  const char *title;
  std::string text;
  // The exact expression text the gateway must report once.
  const char *report;
  std::string records;  // what was made before the failing line ended the parse
};

// Each case must fail with -1, produce exactly one report and keep the records made before the
// failure, both for the whole text and for one byte per push.
TEST(IniParse, ErrorsStopAtTheFailingLine) {
  const std::vector<error_case> cases = {
      {"open quote", "a=1\nb=\"x, c=2\nd=4\n", "quote not close ! [line=2]", "[0 f0 null:null]\n1 f0 \"a\"=\"1\"\n"},
      {"header without its bracket", "a=1, [sec\nb=2\n", "section not close ! [line=1]",
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\"\n"},
      {"a line break inside a UTF-8 sequence", "a=1\nb=\xe2\x82\nc=3\n", "need more ext [line=2]",
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\"\n2 f0 \"b\"=\"\xe2\x82\"\n"},
      {"text ending inside a UTF-8 sequence", "a=\xf0\x9f", "need more ext [line=1]",
       "[0 f0 null:null]\n1 f0 \"a\"=\"\xf0\x9f\"\n"},
      {"text ending right after a backslash", "a=1\nb=2\\", "need more multi byte [line=2]",
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\"\n"},
      {"line numbers count continued lines", "a=1,\\\nb=2\n[x\n", "section not close ! [line=3]",
       "[0 f0 null:null]\n1 f0 \"a\"=\"1\" +\"b\"\n1 f0 \"b\"=\"2\"\n"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.title);
    // 0 pushes everything at once; 1 pushes a byte at a time.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      // Inside the loop so each run starts with an empty report list.
      reports r;
      const auto [result, records] = parse_in_pieces(c.text, {}, [piece](std::size_t) { return piece; });
      EXPECT_EQ(result, -1);
      EXPECT_EQ(without_order(records), c.records);
      ASSERT_EQ(r.list().size(), 1u);
      EXPECT_EQ(r.list()[0], c.report);
    }
  }
}

TEST(IniPush, FailureIsStickyAndTheFinalPushIsOnce) {
  reports r;
  ts_zqapi_ini *ini = zqapi_open_ini();
  // A line break at the end of a piece may be the first half of a pair, so
  // the line is parsed once the next byte has come.
  EXPECT_EQ(ini->push(ini, "a=\"\n", 4), 2);
  // The open quote of the first line surfaces only now, once the byte after its line break has
  // arrived.
  EXPECT_EQ(ini->push(ini, "b=1\n", 4), -1);
  // The failure is sticky: later text and the final push keep returning -1.
  EXPECT_EQ(ini->push(ini, "c=1\n", 4), -1);
  EXPECT_EQ(ini->push(ini, nullptr, 0), -1);
  EXPECT_EQ(ini->info->state, 1);
  // Nothing from the failing line was kept.
  EXPECT_EQ(ini->info->node_head, nullptr);
  zqapi_close_ini(ini);

  ini = zqapi_open_ini();
  // Without a line break the entry is held back, since the line may continue.
  EXPECT_EQ(ini->push(ini, "a=1", 3), 2);
  EXPECT_EQ(ini->info->node_head, nullptr) << "the line may go on";
  EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
  // A repeated final push returns 1 again rather than failing.
  EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
  // Text after the final push fails, but the entry made before it stays and remains the only one.
  EXPECT_EQ(ini->push(ini, "b=2\n", 4), -1) << "no text after the final push";
  ASSERT_NE(ini->info->node_head, nullptr);
  EXPECT_EQ(ini->info->node_head->next, nullptr);
  zqapi_close_ini(ini);
}

TEST(IniPush, TheBufferedTextIsCapped) {
  reports r;
  ts_zqapi_ini *ini = zqapi_open_ini();
  // Caps unparsed text at 8 bytes.
  ini->config->max_buffer_size = 8;
  // Twelve bytes pass an 8-byte cap because each complete line is parsed and released before the
  // next arrives.
  for (const char *line : {"a=1\n", "b=2\n", "c=3\n"}) EXPECT_EQ(ini->push(ini, line, 4), 2) << "parsed lines are let go";
  EXPECT_EQ(ini->push(ini, "k=1", 3), 2);
  // "k=1" plus "23456" leaves 8 unparsed bytes, exactly the cap.
  EXPECT_EQ(ini->push(ini, "23456", 5), 2) << "exactly the cap is fine";
  // One more byte makes 9, over the cap: the push fails with "too long size push" and stays
  // failed.
  EXPECT_EQ(ini->push(ini, "7", 1), -1) << "an unfinished text of 9 bytes";
  ASSERT_EQ(r.list().size(), 1u);
  EXPECT_EQ(r.list()[0], "too long size push");
  EXPECT_EQ(ini->push(ini, nullptr, 0), -1);
  zqapi_close_ini(ini);

  ini = zqapi_open_ini();
  ini->config->max_buffer_size = 0;  // no limit
  const std::string big(100000, 'x');
  EXPECT_EQ(ini->push(ini, big.data(), big.size()), 2);
  EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
  ASSERT_NE(ini->info->node_head, nullptr);
  // The 100000 bytes contain no '=', so the whole line becomes one name.
  EXPECT_EQ(std::strlen(ini->info->node_head->name), big.size());
  zqapi_close_ini(ini);
}

// A long line pushed a byte at a time must not be rescanned from its start
// on every push.
TEST(IniPush, ALongLineInOneBytePiecesIsLinear) {
  // 2^19 = 524288 value bytes plus "k=" and "\n", pushed as 524291 one-byte calls.
  std::string text = "k=" + std::string(1 << 19, 'v') + "\n";
  ts_zqapi_ini *ini = zqapi_open_ini();
  const double start = thread_cpu_seconds();
  t_zqapi_int result = 2;
  for (std::size_t i = 0; i < text.size() && result == 2; ++i) result = ini->push(ini, &text[i], 1);
  const double seconds = thread_cpu_seconds() - start;
  // Still 2 after the last byte, because a line break at the end of a piece waits for the next
  // byte.
  EXPECT_EQ(result, 2);
  EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
  ASSERT_NE(ini->info->node_head, nullptr);
  EXPECT_EQ(std::strlen(ini->info->node_head->value), std::size_t{1} << 19);
  // A rescan from the line's start on every push would cost about n²/2 ≈ 1.4e11 byte steps, far
  // past this bound.
  EXPECT_LT(seconds, 10.0);
  zqapi_close_ini(ini);
}

// References cost the length of the name, not the number of entries.
TEST(IniPush, ManyAliasesAndReferencesStayLinear) {
  constexpr int count = 40000;
  std::string text;
  // 40000 aliases, name0 to name39999, with values i % 10.
  for (int i = 0; i < count; ++i) text += "$name" + std::to_string(i) + "=" + std::to_string(i % 10) + "\n";
  text += "x=";
  // Each reference names the last alias, whose value is 39999 % 10 = 9, followed by ${HOME}, set
  // to "/". So every pair expands to "9/".
  for (int i = 0; i < count; ++i) text += "$(name" + std::to_string(count - 1) + ")${HOME}";
  text += "\n";
  ts_zqapi_ini *ini = zqapi_open_ini();
  ini->config->use_alias = 1;
  // Two hundred extra environment entries make any lookup that scans the list cost visibly more.
  for (int i = 0; i < 200; ++i) ini->set_env(ini, ("E" + std::to_string(i)).c_str(), "e");
  ini->set_env(ini, "HOME", "/");
  const double start = thread_cpu_seconds();
  EXPECT_EQ(ini->push(ini, text.data(), text.size()), 2);
  EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
  EXPECT_LT(thread_cpu_seconds() - start, 10.0);
  ASSERT_NE(ini->info->node_tail, nullptr);
  // node_tail is x, the last entry in file order.
  EXPECT_EQ(std::string(ini->info->node_tail->value), [] {
    std::string value;
    for (int i = 0; i < count; ++i) value += "9/";
    return value;
  }());
  zqapi_close_ini(ini);
}

// ---- pieces --------------------------------------------------------------------

TEST(IniPieces, AnyPiecesGiveTheSameRecords) {
  std::vector<std::pair<std::string, std::string>> corpus;
  for (const fs::path &file : fixture_files()) corpus.emplace_back(file.filename().string(), read_file(file));
  // Requires at least 30 fixture files; the message shows which directory was searched.
  ASSERT_GE(corpus.size(), 30u) << fixture_dir();
  for (const parse_case &c : parse_cases()) corpus.emplace_back(c.title, c.text);
  // Packs CR LF, LF CR, a continuation, a multi-byte sequence, a quoted header value, an escaped
  // backslash and a trailing CR into a few bytes, so random cuts land on each of them.
  corpus.emplace_back("break at every piece edge", "a=1\r\n\\\r\nb=\xe2\x82\xac\n\r[s:\"v,w\"]\\\\\r");
  // A fixed seed makes the random cuts the same on every run.
  std::mt19937 random(20261212);
  for (const auto &[title, text] : corpus) {
    SCOPED_TRACE(title);
    const auto whole = parse(text);
    EXPECT_NE(whole.second.find('['), std::string::npos) << "no records at all";
    // Compares the pair, so both the result code and the full dump must match the whole-text
    // parse.
    EXPECT_EQ(parse_in_pieces(text, {}, [](std::size_t) { return std::size_t{1}; }), whole);
    EXPECT_EQ(parse_in_pieces(text, {}, [](std::size_t) { return std::size_t{1316}; }), whole);
    for (int round = 0; round < 8; ++round) {
      // Each round first draws an upper bound between 1 and 64, then cuts uniformly between 1 and
      // that bound.
      std::uniform_int_distribution<std::size_t> size(1, 1 + (random() % 64));
      EXPECT_EQ(parse_in_pieces(text, {}, [&](std::size_t) { return size(random); }), whole);
    }
  }
}

TEST(IniPieces, RealFilesParseAndAgreeWithPythonOnSections) {
  // With CI=true a missing interpreter fails the test instead of skipping it.
  const bool in_ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  if (access("/usr/bin/python3", X_OK) != 0) {
    if (in_ci) FAIL() << "/usr/bin/python3 is needed in CI";
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  // Reads each path with configparser (non-strict, no interpolation), ignores its parse errors,
  // and prints the path and section names joined by '|'.
  const std::string script =
      "import configparser, sys\n"
      "for path in sys.argv[1:]:\n"
      "    p = configparser.ConfigParser(strict=False, interpolation=None)\n"
      "    try:\n"
      "        p.read(path, encoding='utf-8')\n"
      "    except configparser.Error:\n"
      "        pass\n"
      "    print('|'.join([path] + p.sections()))\n";
  // The shell expands $ZQ_SCRIPT from the child's environment, and each fixture path is wrapped in
  // single quotes.
  std::string command = "/usr/bin/python3 -c \"$ZQ_SCRIPT\"";
  for (const fs::path &file : fixture_files()) command += " '" + file.string() + "'";
  // The script reaches the shell through the child's environment only.
  std::string output;
  {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's standard output goes into the pipe.
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      setenv("ZQ_SCRIPT", script.c_str(), 1);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit leaves without running this process's destructors or
      // atexit handlers in the child.
      _exit(127);
    }
    // The parent closes its copy of the write end so read returns 0 once the child exits.
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child must exit with status 0; its output is shown on failure.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  }
  std::istringstream lines(output);
  std::string line;
  int compared = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> python;
    std::istringstream fields(line);
    // The first field is the path; the remaining fields are section names.
    for (std::string field; std::getline(fields, field, '|');) python.push_back(field);
    const std::string path = python.front();
    python.erase(python.begin());
    SCOPED_TRACE(path);
    ts_zqapi_ini *ini = zqapi_open_ini();
    // Each file must load successfully, whatever configparser made of it.
    EXPECT_EQ(ini->load_file(ini, path.c_str()), 1);
    std::vector<std::string> ours;  // configparser merges repeated sections
    for (const ts_zqapi_ini_section *s = ini->info->section_head; s != nullptr; s = s->next) {
      // Implicit sections have a null name and are skipped. Repeated names are kept once, in
      // first-seen order.
      if (s->name == nullptr) continue;
      if (std::find(ours.begin(), ours.end(), s->name) == ours.end()) ours.emplace_back(s->name);
    }
    EXPECT_EQ(ours, python);
    zqapi_close_ini(ini);
    ++compared;
  }
  // Expects exactly one output line for each fixture file.
  EXPECT_EQ(compared, static_cast<int>(fixture_files().size()));
}

// ---- environment ---------------------------------------------------------------

TEST(IniEnv, SetReplaceAndImport) {
  reports r;
  ts_zqapi_ini *ini = zqapi_open_ini();
  EXPECT_EQ(ini->set_env(ini, "A", "1"), 1);
  // The split is at the first '=', so "B=x=y" stores B as "x=y"; "C" without '=' has a null value.
  EXPECT_EQ(ini->set_env_line(ini, "B=x=y"), 1);
  EXPECT_EQ(ini->set_env_line(ini, "C"), 1);
  // Replacing A keeps its place at the head of the list and changes only its value.
  EXPECT_EQ(ini->set_env(ini, "A", "2"), 1);
  EXPECT_EQ(ini->set_env(ini, "a", nullptr), 1) << "names are case-sensitive";
  // A null name fails with -1 and is the single report.
  EXPECT_EQ(ini->set_env(ini, nullptr, "x"), -1);
  EXPECT_EQ(r.list().size(), 1u);
  EXPECT_EQ(dump(ini), "ENV \"A\"=\"2\"\nENV \"B\"=\"x=y\"\nENV \"C\"=null\nENV \"a\"=null\norder: lines=0\n");
  for (const ts_zqapi_ini_node *env = ini->info->env_head; env != nullptr; env = env->next) {
    EXPECT_EQ(env->flags, 1u);
    EXPECT_EQ(env->line, 0u);
    EXPECT_EQ(env->section, nullptr);
  }
  zqapi_close_ini(ini);

  // The process environment is read in a child, so this process keeps its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ZQ_INI_TEST", "/from/env", 1);
    ts_zqapi_ini *in_child = zqapi_open_ini();
    in_child->load_env(in_child);
    const char text[] = "x=${ZQ_INI_TEST}/y\n";
    // The child reports through its exit status, since EXPECT failures there would not reach the
    // parent's results.
    const bool ok = in_child->push(in_child, text, sizeof text - 1) == 2 && in_child->push(in_child, nullptr, 0) == 1 &&
                    std::strcmp(in_child->info->node_head->value, "/from/env/y") == 0 &&
                    in_child->info->node_head->flags == 2;
    zqapi_close_ini(in_child);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- value encoding ------------------------------------------------------------

TEST(IniEncode, EscapesTheSetAndReadsBackUnchanged) {
  struct encode_case {
    const char *set;
    std::string in;
    std::string out;
  };
  const std::vector<encode_case> cases = {
      {nullptr, std::string("a\0b\n\r\"'c", 8), std::string("a\\\0b\\\n\\\r\\\"\\'c", 13)},
      {"ab", "abc", "\\a\\bc"},
      {"", "x\\y", "x\\\\y"},
  };
  for (const encode_case &c : cases) {
    // Preset to 99 so the test shows the encoder overwrote it.
    t_zqapi_size size = 99;
    char *out = zqapi_ini_value_encode_ex(c.set, c.in.data(), c.in.size(), &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, size), c.out);
    // The output is also terminated, one byte past the reported size.
    EXPECT_EQ(out[size], '\0');
    std::free(out);
  }
  for (const std::string value : {"plain", "C:\\dir\\", "two\nlines\r\nhere", "it's \"q\"", " , ; # = ] : ",
                                  "$HOME ${x}", "\xed\x95\x9c\\"}) {
    SCOPED_TRACE(value);
    char *encoded = zqapi_ini_value_encode(value.data(), value.size(), nullptr);
    ASSERT_NE(encoded, nullptr);
    // The encoded value inside double quotes must parse back to exactly the original value, as a
    // single entry.
    const std::string line = std::string("k=\"") + encoded + "\"\n";
    std::free(encoded);
    ts_zqapi_ini *ini = zqapi_open_ini();
    EXPECT_EQ(ini->push(ini, line.data(), line.size()), 2);
    EXPECT_EQ(ini->push(ini, nullptr, 0), 1);
    ASSERT_NE(ini->info->node_head, nullptr);
    EXPECT_EQ(ini->info->node_head->value, value);
    EXPECT_EQ(ini->info->node_head->next, nullptr);
    zqapi_close_ini(ini);
  }
}

// ---- loading -------------------------------------------------------------------

struct scripted_source {
  // Replayed in order; each step gives the callback's return code and the bytes it hands out.
  std::vector<std::pair<t_zqapi_int, std::string>> steps;  // (result, bytes)
  std::size_t at = 0;
  int calls = 0;
  // Packet callback: counts calls, checks that wait_ms is in (0, 100], and returns -1 once the
  // steps run out.
  static t_zqapi_int next(void *context, const void **data, t_zqapi_size *size, t_zqapi_int wait_ms) {
    auto *self = static_cast<scripted_source *>(context);
    ++self->calls;
    EXPECT_GT(wait_ms, 0);
    EXPECT_LE(wait_ms, 100);
    if (self->at >= self->steps.size()) return -1;
    // The step's bytes stay owned by steps, which outlives the load.
    const auto &step = self->steps[self->at++];
    *data = step.second.data();
    *size = step.second.size();
    return step.first;
  }
};

TEST(IniLoad, EmptyPacketsAndQuietSlicesAreNotTheEnd) {
  struct source_case {
    const char *title;
    std::vector<std::pair<t_zqapi_int, std::string>> steps;
    t_zqapi_int result;
    std::size_t entries;
  };
  // In the table, 1 delivers bytes (possibly none), 0 is a quiet slice, -1 ends the text and -2 is
  // an error. "an error gives up" keeps only a: the pending "b" is discarded and the last step is
  // never read.
  const std::vector<source_case> cases = {
      {"empty packets and quiet slices between lines",
       {{1, "a=1\nb"}, {1, ""}, {0, ""}, {1, "=2"}, {1, ""}, {1, "\n"}, {-1, ""}}, 1, 2},
      {"the end makes the final push", {{1, "a=1"}, {-1, ""}}, 1, 1},
      {"an error gives up", {{1, "a=1\nb"}, {-2, ""}, {1, "=2\n"}}, -1, 1},
      {"a failing line stops the load", {{1, "a=\"\n"}, {1, "b=2\n"}}, -1, 0},
  };
  for (const source_case &c : cases) {
    SCOPED_TRACE(c.title);
    reports r;
    scripted_source script{c.steps};
    // Binds the script object as context for the next callback.
    const ts_zqapi_ini_packet_source source{&script, scripted_source::next};
    ts_zqapi_ini *ini = zqapi_open_ini();
    EXPECT_EQ(zqapi_ini_push_source(ini, &source), c.result);
    std::size_t entries = 0;
    for (const ts_zqapi_ini_node *n = ini->info->node_head; n != nullptr; n = n->next) ++entries;
    EXPECT_EQ(entries, c.entries);
    zqapi_close_ini(ini);
  }
}

TEST(IniLoad, FilesAndUrls) {
  // The process id in the name keeps parallel runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("zq_ini_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "a.ini").string();
  {
    std::ofstream out(path, std::ios::binary);
    // Longer than one 4096-byte read, with a line across the read boundary.
    out << "[s]\n" << std::string(4090, '#') << "\nk=v\n";
  }
  // A TCP source that sends the file in small pieces and closes.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string tcp_url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Accepts a single connection, waiting up to 10 s, and sends the file in 700-byte pieces before
  // closing. Only tcp_url connects, and it is last in the loop.
  std::thread server([listener, path] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    support::push_in_pieces(support::read_file(path), 700, [peer](const char *data, std::size_t n) {
      return send(peer, data, n, MSG_NOSIGNAL) >= 0;
    });
    close(peer);
  });
  for (const std::string &url : {path, "file://" + path, "file@seek://" + path, tcp_url}) {
    SCOPED_TRACE(url);
    ts_zqapi_ini *ini = zqapi_open_ini();
    EXPECT_EQ(ini->load(ini, url.c_str()), 1);
    EXPECT_EQ(without_order(dump(ini)), "[1 f0 \"s\":null]\n3 f0 \"k\"=\"v\"\n");
    zqapi_close_ini(ini);
  }
  server.join();
  close(listener);
  for (const std::string &url : {(dir / "missing.ini").string(), dir.string(), std::string("http://127.0.0.1:9/x"),
                                 "file://" + (dir / "missing.ini").string()}) {
    SCOPED_TRACE(url);
    ts_zqapi_ini *ini = zqapi_open_ini();
    EXPECT_EQ(ini->load(ini, url.c_str()), -1);
    zqapi_close_ini(ini);
  }
  fs::remove_all(dir);
}

// A silent pipe must not keep the loader spinning, and the break flag ends the wait.
TEST(IniLoad, ASilentPipeWaitsUntilTheBreakFlag) {
  const fs::path dir = fs::temp_directory_path() / ("zq_ini_fifo_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int writer = open(path.c_str(), O_RDWR);  // keeps the pipe open without blocking
  ASSERT_GE(writer, 0);
  // Leaves "b" unfinished in the pipe.
  ASSERT_EQ(write(writer, "a=1\nb", 5), 5);

  ts_zqapi_ini *ini = zqapi_open_ini();
  // Sets the global break after 300 ms, which is what ends the wait.
  std::thread raise([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    corvex_set_global_break(1);
  });
  const std::int64_t start = corvex_monotonic_ms();
  // clock() measures processor time for the whole process, so busy waiting would show up here.
  clock_t cpu_start = clock();
  EXPECT_EQ(ini->load_file(ini, path.c_str()), -1);
  const std::int64_t took = corvex_monotonic_ms() - start;
  const double cpu = static_cast<double>(clock() - cpu_start) / CLOCKS_PER_SEC;
  raise.join();
  // Cleared so later loads are not cut short.
  corvex_set_global_break(0);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_LT(cpu, 0.2) << "waiting must not burn the processor";
  ASSERT_NE(ini->info->node_head, nullptr) << "what arrived before the break was parsed";
  zqapi_close_ini(ini);

  // Closing the writer is the end of the text.
  ini = zqapi_open_ini();
  // The first load already drained "a=1\nb", so this parser sees only "b=2". Closing the only
  // writer ends the text, and the final push keeps the unterminated line.
  std::thread feed([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(write(writer, "b=2", 3), 3);
    close(writer);
  });
  EXPECT_EQ(ini->load_file(ini, path.c_str()), 1);
  feed.join();
  EXPECT_EQ(without_order(dump(ini)), "[0 f0 null:null]\n1 f0 \"b\"=\"2\"\n");
  zqapi_close_ini(ini);
  fs::remove_all(dir);
}

}  // namespace
