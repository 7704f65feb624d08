// URI helpers of the portable layer: the names orunet sessions take
// ("udp://[ff02::1]:5000", "239.1.1.1:5000", "[::1]:80", "ff02::1", "host"),
// the authority written back, and percent-encoding checked against Python's
// urllib.parse.quote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oru/heap.h"
#include "oru/uri.h"

namespace {

std::string text_or(const char *text, const char *absent = "<null>") { return text != nullptr ? text : absent; }

// Checks that a block of tests leaves the counting heap as it found it.
class heap_guard {
 public:
  // Takes the counting heap's block count and byte total when the guard is built; each test
  // declares it first, so it is destroyed last, after the test has freed everything it should.
  heap_guard() : before_(oru_xapi_heap_status()) {}
  // Any block a test allocated through the oru heap and never freed shows up here as a count or
  // size mismatch, failing that test.
  ~heap_guard() {
    ts_oru_heap_status after = oru_xapi_heap_status();
    EXPECT_EQ(after.count, before_.count) << "blocks leaked";
    EXPECT_EQ(after.size, before_.size) << "bytes leaked";
  }

 private:
  // Snapshot taken at construction; only the destructor reads it.
  ts_oru_heap_status before_;
};

// ---- parsing -----------------------------------------------------------------

struct parse_case {
  // Name handed to oru_iapi_parse_uri.
  const char *text;
  // On any other reason the remaining fields are not checked, only that no record comes back.
  int reason;  // def_oru_iapi_ok for a good case
  const char *scheme, *user, *password, *host, *port_text;
  // port is -1 whenever port_text is absent; "host:" and "host" both give -1 while "host:0" gives
  // 0.
  int port, is_ipv6;
  const char *path, *query, *fragment;
  const char *composed;  // what oru_iapi_compose_uri writes back
};

// Short aliases keep the table's columns narrow enough to line up.
constexpr int ok = def_oru_iapi_ok;
constexpr const char *no = nullptr;

// clang-format off
const parse_case k_parse_cases[] = {
  // text                                   reason  scheme    user    password host            port_text port  v6 path         query         fragment composed
  {"udp://[ff02::1]:5000",                  ok, "udp",    no,     no,      "ff02::1",      "5000",  5000, 1, no,          no,           no,      "udp://[ff02::1]:5000"},
  {"239.1.1.1:5000",                        ok, no,       no,     no,      "239.1.1.1",    "5000",  5000, 0, no,          no,           no,      "239.1.1.1:5000"},
  {"[::1]:80",                              ok, no,       no,     no,      "::1",          "80",    80,   1, no,          no,           no,      "[::1]:80"},
  {"host",                                  ok, no,       no,     no,      "host",         no,      -1,   0, no,          no,           no,      "host"},
  {"ff02::1",                               ok, no,       no,     no,      "ff02::1",      no,      -1,   1, no,          no,           no,      "[ff02::1]"},
  {"ff02::1:5000",                          ok, no,       no,     no,      "ff02::1:5000", no,      -1,   1, no,          no,           no,      "[ff02::1:5000]"},
  {"[::1]",                                 ok, no,       no,     no,      "::1",          no,      -1,   1, no,          no,           no,      "[::1]"},
  {"[fe80::1%eth0]:5000",                   ok, no,       no,     no,      "fe80::1%eth0", "5000",  5000, 1, no,          no,           no,      "[fe80::1%eth0]:5000"},
  {"fe80::1%2",                             ok, no,       no,     no,      "fe80::1%2",    no,      -1,   1, no,          no,           no,      "[fe80::1%2]"},
  {"[::ffff:1.2.3.4]:9",                    ok, no,       no,     no,      "::ffff:1.2.3.4", "9",   9,    1, no,          no,           no,      "[::ffff:1.2.3.4]:9"},
  {"udp://@239.1.1.1:1234",                 ok, "udp",    "",     no,      "239.1.1.1",    "1234",  1234, 0, no,          no,           no,      "udp://@239.1.1.1:1234"},
  {"udp@ts://239.1.1.1:5000",               ok, "udp@ts", no,     no,      "239.1.1.1",    "5000",  5000, 0, no,          no,           no,      "udp@ts://239.1.1.1:5000"},
  {"ftp://me:pa:ss@host:21/d/f?x=1#top",    ok, "ftp",    "me",   "pa:ss", "host",         "21",    21,   0, "/d/f",      "x=1",        "top",   "ftp://me:pa:ss@host:21/d/f?x=1#top"},
  {"http://a@b@[::1]/p",                    ok, "http",   "a@b",  no,      "::1",          no,      -1,   1, "/p",        no,           no,      "http://a@b@[::1]/p"},
  {"http://u:@h",                           ok, "http",   "u",    "",      "h",            no,      -1,   0, no,          no,           no,      "http://u:@h"},
  {"http://h/go?u=http://x/y#z",            ok, "http",   no,     no,      "h",            no,      -1,   0, "/go",       "u=http://x/y", "z",   "http://h/go?u=http://x/y#z"},
  {"file:///tmp/a%20b",                     ok, "file",   no,     no,      "",             no,      -1,   0, "/tmp/a%20b", no,          no,      "file:///tmp/a%20b"},
  {"localhost:80/x",                        ok, no,       no,     no,      "localhost",    "80",    80,   0, "/x",        no,           no,      "localhost:80/x"},
  {"1udp://x",                              ok, no,       no,     no,      "1udp",         no,      -1,   0, "//x",       no,           no,      "1udp//x"},
  {"host:",                                 ok, no,       no,     no,      "host",         no,      -1,   0, no,          no,           no,      "host"},
  {"host:0",                                ok, no,       no,     no,      "host",         "0",     0,    0, no,          no,           no,      "host:0"},
  {"host:65535",                            ok, no,       no,     no,      "host",         "65535", 65535, 0, no,         no,           no,      "host:65535"},
  {"host:000080",                           ok, no,       no,     no,      "host",         "000080", 80,  0, no,          no,           no,      "host:000080"},
  {":5000",                                 ok, no,       no,     no,      "",             "5000",  5000, 0, no,          no,           no,      ":5000"},
  {"",                                      ok, no,       no,     no,      "",             no,      -1,   0, no,          no,           no,      ""},
  {"/only/path?q",                          ok, no,       no,     no,      "",             no,      -1,   0, "/only/path", "q",         no,      "/only/path?q"},
  {"h?#",                                   ok, no,       no,     no,      "h",            no,      -1,   0, no,          "",           "",      "h?#"},
  {"h%41st",                                ok, no,       no,     no,      "h%41st",       no,      -1,   0, no,          no,           no,      "h%41st"},

  {"host:65536",                            def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host:99999999999999999999999999",       def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host:8o",                               def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host:-1",                               def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host:+80",                              def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host: 80",                              def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"udp://[::1]:x/p",                       def_oru_iapi_error_port, no, no, no, no, no, -1, 0, no, no, no, no},
  {"udp://[ff02::1:5000",                   def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[::1",                                  def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[::1]x",                                def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[::1]]:80",                             def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"host]:80",                              def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"ho[st",                                 def_oru_iapi_error_bracket, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[]:80",                                 def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[host]:80",                             def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[::g]:80",                              def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"[::1%]:80",                             def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"x:y:z",                                 def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"ho st:80",                              def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"udp://h|x",                             def_oru_iapi_error_host, no, no, no, no, no, -1, 0, no, no, no, no},
  {"udp://h\n:80",                          def_oru_iapi_error_character, no, no, no, no, no, -1, 0, no, no, no, no},
  {"http://h/p\r\nX: y",                    def_oru_iapi_error_character, no, no, no, no, no, -1, 0, no, no, no, no},
  {"h\x7f",                                 def_oru_iapi_error_character, no, no, no, no, no, -1, 0, no, no, no, no},
};
// clang-format on

TEST(OruUriParse, TableOfGoodAndBadNames) {
  // Every parse and compose below must free what it allocates.
  heap_guard heap;
  for (const parse_case &c : k_parse_cases) {
    // Names the failing row, since one test walks the whole table.
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    // Preset so that a call which never writes the reason shows as a mismatch rather than passing
    // on a leftover value.
    int reason = -99;
    ts_oru_uri *uri = oru_iapi_parse_uri(c.text, &reason);
    EXPECT_EQ(reason, c.reason);
    // Refused names must yield a null record; freeing the result anyway keeps a wrongly returned
    // record from also showing up as a leak.
    if (c.reason != ok) {
      EXPECT_EQ(uri, nullptr);
      oru_iapi_free_uri(uri);
      continue;
    }
    // ASSERT, not EXPECT, because every check below dereferences uri.
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(text_or(uri->scheme), text_or(c.scheme));
    EXPECT_EQ(text_or(uri->user), text_or(c.user));
    EXPECT_EQ(text_or(uri->password), text_or(c.password));
    // A good parse always has a host string, possibly empty, as for "" or "/only/path?q".
    ASSERT_NE(uri->host, nullptr);
    EXPECT_EQ(text_or(uri->host), text_or(c.host));
    EXPECT_EQ(text_or(uri->port_text), text_or(c.port_text));
    EXPECT_EQ(uri->port, c.port);
    // Set for unbracketed names too; "ff02::1:5000" is read whole as an address with no port,
    // because without brackets the last colon cannot be told from one inside the address.
    EXPECT_EQ(uri->is_ipv6, c.is_ipv6);
    EXPECT_EQ(text_or(uri->path), text_or(c.path));
    EXPECT_EQ(text_or(uri->query), text_or(c.query));
    EXPECT_EQ(text_or(uri->fragment), text_or(c.fragment));

    // Every good record is written back, and the text must match the table's composed column.
    int compose_reason = -99;
    char *composed = oru_iapi_compose_uri(uri, &compose_reason);
    EXPECT_EQ(compose_reason, ok);
    EXPECT_EQ(text_or(composed), text_or(c.composed));
    // The composed text belongs to the caller and goes back through oru_xapi_free.
    if (composed != nullptr) oru_xapi_free(composed);
    // free_uri returns null, which allows the "uri = oru_iapi_free_uri(uri)" pattern used below.
    EXPECT_EQ(oru_iapi_free_uri(uri), nullptr);
  }
}

// Null handling and inputs far larger than any real name.
TEST(OruUriParse, NullAndHugeInputs) {
  heap_guard heap;
  int reason = -99;
  // A null name is refused with its own reason.
  EXPECT_EQ(oru_iapi_parse_uri(nullptr, &reason), nullptr);
  EXPECT_EQ(reason, def_oru_iapi_error_null);
  EXPECT_EQ(oru_iapi_free_uri(nullptr), nullptr);
  // The reason pointer may be omitted.
  EXPECT_EQ(oru_iapi_parse_uri(nullptr), nullptr);  // reason is optional

  // A port of a hundred thousand digits must neither wrap nor be taken.
  std::string digits = "h:" + std::string(100000, '9');
  // Without an overflow check the 100000 nines could wrap into a small port number and be
  // accepted.
  EXPECT_EQ(oru_iapi_parse_uri(digits.c_str(), &reason), nullptr);
  EXPECT_EQ(reason, def_oru_iapi_error_port);
  // Leading zeros are only zeros, however many.
  std::string zeros = "h:" + std::string(100000, '0') + "7";
  // 100000 zeros and then 7 must give port 7, so leading zeros cannot count toward the overflow
  // limit.
  ts_oru_uri *uri = oru_iapi_parse_uri(zeros.c_str(), &reason);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(uri->port, 7);
  // Reusing uri after this is fine because free_uri hands back null.
  uri = oru_iapi_free_uri(uri);

  std::string long_host(1 << 20, 'a');
  // Host and path of one mebibyte each; the path is the "/" plus the 'p's.
  std::string text = "udp://" + long_host + ":1/" + std::string(1 << 20, 'p');
  uri = oru_iapi_parse_uri(text.c_str(), &reason);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(std::strlen(uri->host), long_host.size());
  // The +1 is the leading "/", which the path keeps.
  EXPECT_EQ(std::strlen(uri->path), (1u << 20) + 1);
  EXPECT_EQ(uri->port, 1);
  oru_iapi_free_uri(uri);
}

// ---- authority and composing -------------------------------------------------

TEST(OruUriAuthority, BracketsIpv6AndRefusesHostsThatWouldChangeMeaning) {
  // make_authority builds "host[:port]" from parts, the inverse of the authority part of parsing.
  heap_guard heap;
  struct {
    const char *host;
    int port;
    const char *want;  // null: refused
    // Expected reason, also for accepted cases.
    int reason;
  } const cases[] = {
      {"ff02::1", 5000, "[ff02::1]:5000", ok},
      {"ff02::1", -1, "[ff02::1]", ok},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80", ok},
      {"239.1.1.1", -1, "239.1.1.1", ok},
      {"host", 0, "host:0", ok},
      {"", 80, ":80", ok},
      {"", -1, "", ok},
      {"host", 65536, nullptr, def_oru_iapi_error_port},
      {"a@b", 1, nullptr, def_oru_iapi_error_host},
      {"a/b", 1, nullptr, def_oru_iapi_error_host},
      {"a?b", 1, nullptr, def_oru_iapi_error_host},
      {"g:h", 1, nullptr, def_oru_iapi_error_host},
      {"x]", 1, nullptr, def_oru_iapi_error_bracket},
      {"[::1]", 1, nullptr, def_oru_iapi_error_bracket},
      {"a b", 1, nullptr, def_oru_iapi_error_host},
      {"a\nb", 1, nullptr, def_oru_iapi_error_character},
      {nullptr, 1, nullptr, def_oru_iapi_error_null},
  };
  // A host holding ':' is bracketed; port -1 is left off while 0 is written; characters that would
  // move where the authority ends or splits are refused.
  for (const auto &c : cases) {
    SCOPED_TRACE(text_or(c.host) + " port " + std::to_string(c.port));
    int reason = -99;
    // Refusal comes back as null text with a reason, as with parsing.
    char *text = oru_iapi_make_authority(c.host, c.port, &reason);
    EXPECT_EQ(text_or(text), text_or(c.want));
    EXPECT_EQ(reason, c.reason);
    // Accepted text is owned by the caller.
    if (text != nullptr) oru_xapi_free(text);
  }
}

TEST(OruUriAuthority, ComposeRefusesRecordsThatWouldReadBackDifferently) {
  // Records built by hand, not by parsing, which compose has to check before writing.
  heap_guard heap;
  // Positional initializers below follow the order scheme, user, password, host, port_text, port,
  // is_ipv6, path, query, fragment.
  char scheme[] = "udp", user[] = "a", password[] = "//b", odd_password[] = "p:w@", host[] = "h", path_no_slash[] = "x", query[] = "a#b",
       v6[] = "ff02::1", bad_host[] = "a b";
  // Each case is a hand-built record and the text compose must give, or null if it must refuse.
  struct {
    const char *title;
    ts_oru_uri record;
    // Null when compose must refuse the record.
    const char *want;
  } const cases[] = {
      // Without a scheme "a://b@h" would read as the scheme "a".
      {"password looks like a scheme", {nullptr, user, password, host, nullptr, -1, 0, nullptr, nullptr, nullptr}, nullptr},
      {"\":\" and \"@\" in a password", {scheme, user, odd_password, host, nullptr, -1, 0, nullptr, nullptr, nullptr},
       "udp://a:p:w@@h"},
      {"path without slash", {nullptr, nullptr, nullptr, host, nullptr, -1, 0, path_no_slash, nullptr, nullptr}, nullptr},
      {"query holding #", {nullptr, nullptr, nullptr, host, nullptr, -1, 0, nullptr, query, nullptr}, nullptr},
      {"password without user", {scheme, nullptr, password, host, nullptr, -1, 0, nullptr, nullptr, nullptr}, nullptr},
      {"bad host", {scheme, nullptr, nullptr, bad_host, nullptr, -1, 0, nullptr, nullptr, nullptr}, nullptr},
      // A hand-made record may give the port as a number only.
      {"numeric port", {scheme, nullptr, nullptr, v6, nullptr, 5000, 0, nullptr, nullptr, nullptr},
       "udp://[ff02::1]:5000"},
      {"null host", {scheme, nullptr, nullptr, nullptr, nullptr, 7, 0, nullptr, nullptr, nullptr}, "udp://:7"},
  };
  // A record is refused when its text would parse back into different fields.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    int reason = -99;
    // The record is passed by const pointer, so compose only reads it.
    char *text = oru_iapi_compose_uri(&c.record, &reason);
    EXPECT_EQ(text_or(text), text_or(c.want));
    // All refusals here report def_oru_iapi_error_compose, even the "a b" host, which
    // make_authority reports as def_oru_iapi_error_host.
    EXPECT_EQ(reason, c.want != nullptr ? ok : def_oru_iapi_error_compose);
    if (text != nullptr) oru_xapi_free(text);
  }
  // A null record is refused as null input, not as a compose error.
  int reason = -99;
  EXPECT_EQ(oru_iapi_compose_uri(nullptr, &reason), nullptr);
  EXPECT_EQ(reason, def_oru_iapi_error_null);
}

// ---- percent-encoding --------------------------------------------------------

std::string encode(const std::string &data, const char *safe) {
  // Returns "<null>" on refusal so the caller's comparison fails readably; the reported size must
  // equal strlen, so encoded text never holds a NUL.
  std::uint64_t size = 0;
  // Data goes in by pointer and length, so bytes after a NUL are encoded too.
  char *text = oru_iapi_percent_encode(data.data(), data.size(), safe, &size);
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "<null>";
  std::string out(text);
  EXPECT_EQ(out.size(), size);
  oru_xapi_free(text);
  return out;
}

// Decodes in byte form; "<null>" when refused.
std::string decode_bytes(const std::string &text) {
  // Decodes exactly text.size() bytes, so neither input nor output has to stop at a NUL.
  std::uint64_t size = 0;
  auto *data = static_cast<char *>(oru_iapi_percent_decode_bytes(text.data(), text.size(), &size));
  if (data == nullptr) return "<null>";
  // Built with an explicit length so decoded NULs are kept.
  std::string out(data, static_cast<std::size_t>(size));
  // Even with NULs inside, the block must end in a terminator after the reported size.
  EXPECT_EQ(data[size], 0) << "not terminated";
  oru_xapi_free(data);
  return out;
}

// Encoding every byte value under four safe sets, then decoding, must give the bytes back
// unchanged.
TEST(OruUriPercent, EveryByteValueEncodesAsUpperHexAndDecodesBack) {
  heap_guard heap;
  std::string all;
  // All 256 values, NUL included.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // A null safe set and "" should both leave only unreserved bytes.
  for (const char *safe : {static_cast<const char *>(nullptr), "", "/", ":/?#[]@!$&'()*+,;="}) {
    SCOPED_TRACE(text_or(safe));
    const std::string encoded = encode(all, safe);
    EXPECT_EQ(decode_bytes(encoded), all);
    // Each byte separately: kept when unreserved or safe, else "%%%02X".
    for (int c = 0; c < 256; ++c) {
      // The unreserved set of RFC 3986: letters, digits and "-._~".
      const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      // c != 0 is needed because strchr finds the terminator when asked for 0, which would wrongly
      // count NUL as safe.
      const bool kept = unreserved || (safe != nullptr && c != 0 && c != '%' && std::strchr(safe, c) != nullptr);
      char want[4];
      // "%%%02X" gives "%" plus two uppercase hex digits, e.g. "%2F" for '/' when '/' is not safe.
      std::snprintf(want, sizeof want, "%%%02X", c);
      EXPECT_EQ(encode(std::string(1, static_cast<char>(c)), safe), kept ? std::string(1, static_cast<char>(c)) : want)
          << "byte " << c;
    }
  }
  // "%" in safe is still encoded: otherwise decoding would not give it back.
  EXPECT_EQ(encode("100%", "%/"), "100%25");
  // The byte form decodes the "%25" back to "%".
  EXPECT_EQ(decode_bytes("100%25"), "100%");
}

// Random bytes under several safe sets must survive an encode-decode trip.
TEST(OruUriPercent, RandomStringsRoundTrip) {
  heap_guard heap;
  // Fixed seed, so a failing round can be reproduced.
  std::mt19937 random(20240611);
  const char *safes[] = {nullptr, "/", "/:@!$&'()*+,;=", "% "};
  for (int round = 0; round < 2000; ++round) {
    // Lengths 0 to 79, so empty data is covered.
    std::string data(random() % 80, '\0');
    for (char &c : data) c = static_cast<char>(random() & 0xFF);
    // The sets cycle by round; "% " holds '%', which is still escaped, and space, which is kept.
    const char *safe = safes[round % 4];
    const std::string encoded = encode(data, safe);
    ASSERT_EQ(decode_bytes(encoded), data) << "round " << round;
    // The encoded text is plain printable ASCII with no stray "%".
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Space may appear, being kept by the "% " set, so the range starts at 0x20.
      ASSERT_TRUE(encoded[i] >= 0x20 && encoded[i] <= 0x7E) << round;
      if (encoded[i] == '%') {
        // Every '%' written must start a two-hex-digit escape.
        ASSERT_TRUE(std::isxdigit(encoded[i + 1]) && std::isxdigit(encoded[i + 2])) << round;
      }
    }
    // C-string form agrees wherever the data has no NUL.
    if (data.find('\0') == std::string::npos) {
      // The one-argument C-string decode takes the encoded text as a NUL-terminated string, so it
      // is only compared on data without a NUL.
      char *text = oru_iapi_percent_decode(encoded.c_str());
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), data);
      oru_xapi_free(text);
    }
  }
}

TEST(OruUriPercent, DecodeRefusesMalformedEscapesAndNul) {
  // The C-string decode must refuse a '%' without two hex digits after it, and any "%00".
  heap_guard heap;
  struct {
    const char *text;
    const char *want;  // null: refused
    int reason;
  } const cases[] = {
      {"%41%42c", "ABc", ok},
      {"a%2fb%2F", "a/b/", ok},
      {"a+b", "a+b", ok},
      {"", "", ok},
      {"%e2%82%AC", "\xe2\x82\xac", ok},
      {"%", nullptr, def_oru_iapi_error_escape},
      {"%4", nullptr, def_oru_iapi_error_escape},
      {"abc%4", nullptr, def_oru_iapi_error_escape},
      {"%4G", nullptr, def_oru_iapi_error_escape},
      {"%G4", nullptr, def_oru_iapi_error_escape},
      {"%%41", nullptr, def_oru_iapi_error_escape},
      {"% 41", nullptr, def_oru_iapi_error_escape},
      {"%00", nullptr, def_oru_iapi_error_nul},
      {"secret%00.txt", nullptr, def_oru_iapi_error_nul},
      {nullptr, nullptr, def_oru_iapi_error_null},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(text_or(c.text));
    int reason = -99;
    // Preset to 77 to check that a refusal sets the size to 0.
    std::uint64_t size = 77;
    // '+' stays '+', and lowercase hex such as "%2f" decodes like uppercase.
    char *text = oru_iapi_percent_decode(c.text, &size, &reason);
    EXPECT_EQ(text_or(text), text_or(c.want));
    EXPECT_EQ(reason, c.reason);
    // On success the size is the decoded length; on refusal 0.
    EXPECT_EQ(size, c.want != nullptr ? std::strlen(c.want) : 0u);
    if (text != nullptr) oru_xapi_free(text);
  }
  // The byte form carries the NUL, and only looks at the bytes it is given.
  EXPECT_EQ(decode_bytes("secret%00.txt"), std::string("secret\0.txt", 11));
  // Given three bytes of "%41%4", only "%41" is read, giving "A"; the cut-off "%4" is never seen.
  EXPECT_EQ(decode_bytes(std::string("%41%4", 3)), "A");
  // The same short escape is refused when it lies inside the given length.
  EXPECT_EQ(decode_bytes(std::string("%4", 2)), "<null>");
}

TEST(OruUriPercent, SizesBeyondMemoryAreRefusedNotWrapped) {
  // Sizes that cannot be real must be refused before any allocation or arithmetic that could wrap.
  heap_guard heap;
  // Only four bytes exist, so the sizes below have to be refused on the size alone.
  const char small[4] = {'a', 'b', 'c', 0};
  // Sizes no block in memory can have, whatever the word size.
  for (std::uint64_t size : {UINT64_MAX, static_cast<std::uint64_t>(SIZE_MAX)}) {
    int reason = -99;
    std::uint64_t out = 77;
    EXPECT_EQ(oru_iapi_percent_encode(small, size, "/", &out, &reason), nullptr);
    EXPECT_EQ(reason, def_oru_iapi_error_size);
    // The output size is reset to 0 on refusal, overwriting the 77.
    EXPECT_EQ(out, 0u);
    reason = -99;
    EXPECT_EQ(oru_iapi_percent_decode_bytes(small, size, &out, &reason), nullptr);
    EXPECT_EQ(reason, def_oru_iapi_error_size);
  }
  int reason = -99;
  // Null data is refused when a size is given, but null with size 0 gives "" below.
  EXPECT_EQ(oru_iapi_percent_encode(nullptr, 1, "", nullptr, &reason), nullptr);
  EXPECT_EQ(reason, def_oru_iapi_error_null);
  char *empty = oru_iapi_percent_encode(nullptr, 0, "", nullptr, &reason);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  oru_xapi_free(empty);
  // The text form refuses a null string.
  EXPECT_EQ(oru_iapi_percent_encode_text(nullptr, "/", &reason), nullptr);
  EXPECT_EQ(reason, def_oru_iapi_error_null);

  // A megabyte of bytes that all need escaping triples exactly.
  std::string big(1 << 20, '\xff');
  std::uint64_t size = 0;
  char *text = oru_iapi_percent_encode(big.data(), big.size(), nullptr, &size);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(size, 3u * big.size());
  EXPECT_EQ(std::strlen(text), 3u * big.size());
  // The char* converts to std::string by strlen, which works because the output holds no NUL.
  EXPECT_EQ(decode_bytes(text), big);
  oru_xapi_free(text);
}

// ---- agreement with Python ---------------------------------------------------

std::string find_program(const char *name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Lowercase hex, two characters per byte, so arbitrary bytes, NUL included, can travel as argv
// strings and come back via bytes.fromhex.
std::string hex_of(const std::string &data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps c >> 4 within 0..15 for bytes above 0x7F.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs python3 with the arguments (no shell in between) and returns what it
// printed; the exit status must be 0.
std::string run_python(const std::string &python, const std::vector<std::string> &args) {
  // execv needs a null-terminated array of char*; the strings live in python and args, which
  // outlive the exec call.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(python.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Returns text with no lines, so the caller fails on "too few lines" instead of crashing.
  if (pipe(fds) != 0) return "<pipe failed>";
  pid_t child = fork();
  // In the child, stdout goes into the pipe's write end; both original descriptors are closed so
  // only stdout holds it.
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(python.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the exit handlers the child inherited from the test
    // process.
    _exit(127);
  }
  // The parent must close its write end, or read would never see end-of-file after the child
  // exits.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  // Reads until end-of-file or an error, appending exactly the bytes received.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  // Reaps the child so its exit status can be checked.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 status " << status;
  return output;
}

// Compares oru_iapi_percent_encode with Python's urllib.parse.quote over fixed, all-byte and
// random inputs under four safe sets.
TEST(OruUriPercent, EncodeAgreesWithPythonQuote) {
  const std::string python = find_program("python3");
  if (python.empty()) {
    const char *ci = std::getenv("CI");
    // In CI a missing python3 fails the test; elsewhere it is skipped.
    if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "python3 is needed in CI";
    GTEST_SKIP() << "no python3";
  }
  // Built after the skip check, so a skipped test takes no snapshot.
  heap_guard heap;
  std::vector<std::string> inputs = {
      "",
      "plain-text_1.2~3",
      "/path/with spaces/and?query=1&x=y#frag",
      "udp://[ff02::1]:5000/a b",
      "100% sure; \"quoted\" <tag> {brace} |pipe| \\back^`",
      "\xec\x95\x88\xeb\x85\x95 \xe2\x82\xac \xf0\x9f\x98\x80",
      std::string("nul\0inside", 10),
  };
  // The string of all 256 byte values, as in the round-trip test.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  inputs.push_back(all);
  // Fixed seed so Python and this side see the same inputs on every run.
  std::mt19937 random(77);
  for (int i = 0; i < 40; ++i) {
    std::string data(random() % 60, '\0');
    for (char &c : data) c = static_cast<char>(random() & 0xFF);
    inputs.push_back(data);
  }
  // '~' is unreserved already, so "~ " in effect adds only the space.
  const std::vector<std::string> safes = {"", "/", ":/?#[]@!$&'()*+,;=", "~ "};
  // Reads the arguments as hex pairs, data then safe set, and prints one quoted line per pair;
  // quoted output escapes newlines, so each result is exactly one line.
  const std::string script =
      "import sys\n"
      "from urllib.parse import quote\n"
      "args = sys.argv[1:]\n"
      "for i in range(0, len(args), 2):\n"
      "    print(quote(bytes.fromhex(args[i]), safe=bytes.fromhex(args[i + 1]).decode('ascii')))\n";
  // Pairs are appended safe-major, the same order the comparison loop walks, so the nth printed
  // line answers the nth pair.
  std::vector<std::string> args = {"-c", script};
  for (const std::string &safe : safes) {
    for (const std::string &input : inputs) {
      args.push_back(hex_of(input));
      args.push_back(hex_of(safe));
    }
  }
  // One python3 process handles every pair.
  std::istringstream lines(run_python(python, args));
  std::size_t compared = 0;
  for (const std::string &safe : safes) {
    for (const std::string &input : inputs) {
      std::string want;
      ASSERT_TRUE(std::getline(lines, want)) << "python3 gave too few lines";
      EXPECT_EQ(encode(input, safe.c_str()), want) << "input " << hex_of(input) << " safe \"" << safe << "\"";
      ++compared;
    }
  }
  // Confirms every pair was compared.
  EXPECT_EQ(compared, safes.size() * inputs.size());
}

}  // namespace
