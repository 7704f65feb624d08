/*
 * Tests the NSC station file support, in four parts: the value decoder; the push parser, which
 * turns station text into a linked list of entries; the look-ups, which read a station file from
 * disk for an address or a stream format; and the ASF header walk, which finds a file id. Values
 * are built with a support encoder and station files with nsc_file. Text is pushed in pieces of
 * many sizes to show that the entries depend neither on where the input is cut nor on which line
 * end it uses. Bad inputs are checked for their error code or report text, for bounded memory, and
 * for writes kept within the stated length.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "tests/support/console.h"
#include "tests/support/files.h"
#include "tests/support/nsc_encoder.h"
#include "tests/support/peer_tools.h"
#include "tests/support/pieces.h"

namespace {

using support::nsc_bytes;

// Deterministic bytes built from the index and the seed, so different seeds give different data of
// the same size.
nsc_bytes pattern(std::size_t size, unsigned seed = 1) {
  nsc_bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed * 7) >> 1);
  return out;
}

// owned<T> releases what the look-ups return with std::free once the test is done with it.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using owned = std::unique_ptr<T, free_deleter>;

// ---- decoding ---------------------------------------------------------------------

TEST(NscDecode, RoundTripsEveryLengthAndKey) {
  struct round {
    std::uint32_t key;
    std::size_t size;
    bool pad_group;
  };
  // The key 0xABCD8001 comes back masked to its low 16 bits. Sizes run from 0 up to one below the
  // work area, because a length equal to the work area is refused.
  const round rounds[] = {{0x0000, 0, false}, {0x1234, 1, false},     {0xABCD8001, 2, true},
                          {0x7FFF, 3, false}, {0x0042, 100, true},    {0x0001, 4097, false},
                          {0xFFFF, def_zqapi_nsc_work_size - 1, false}, {0x0002, def_zqapi_nsc_work_size - 1, true}};
  for (const round &r : rounds) {
    SCOPED_TRACE(r.size);
    const nsc_bytes data = pattern(r.size, r.key);
    // pad_group asks the encoder to pad the last group, which the decoder must accept.
    const std::string text = support::nsc_encode(r.key, data, r.pad_group);
    // Filled with 0xEE, so any byte written past the data shows.
    std::vector<unsigned char> out(def_zqapi_nsc_work_size, 0xEE);
    // Seeded with a value no case uses, so the key is seen to be written.
    t_zqapi_uint key = 0xDEAD;
    ASSERT_EQ(zqapi_decode_nsc_value_ex(text.c_str(), out.data(), out.size(), &key),
              static_cast<t_zqapi_ssize>(r.size));
    EXPECT_EQ(key, r.key & 0xFFFFu);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Nothing past the data, not even the padding of the last group.
    if (r.size < out.size()) {
      EXPECT_EQ(out[r.size], 0xEE);
    }
  }
}

// Hostile values: each is refused with its reason, and the output area, sized
// exactly to the capacity on the heap (so ASan sees any write past it), keeps
// every byte past the stated length untouched.
TEST(NscDecode, BadValuesFailWithoutWritingPastTheirLength) {
  struct bad {
    const char *what;
    std::string text;
    std::size_t capacity;
    t_zqapi_int error;
  };
  const nsc_bytes eight = pattern(8);
  // Three corruptions of a valid value: a byte in the middle replaced by '!', the last byte set
  // above 0x7F, and a blank appended.
  std::string alphabet_mid = support::nsc_encode(1, eight);
  alphabet_mid[6] = '!';
  std::string alphabet_high = support::nsc_encode(1, eight);
  alphabet_high.back() = '\x80';
  std::string blank_tail = support::nsc_encode(1, eight) + " ";
  // A stated length must be strictly below the output capacity. Eight data bytes into an 8-byte
  // area, or a length equal to the work area, both give the length error.
  const bad cases[] = {
      {"no prefix", "01" + support::nsc_encode(1, eight).substr(2), 64, def_zqapi_nsc_decode_prefix},
      {"empty", "", 64, def_zqapi_nsc_decode_prefix},
      {"prefix only", "02", 64, def_zqapi_nsc_decode_short},
      {"ends inside the length", support::nsc_encode(1, eight).substr(0, 12), 64, def_zqapi_nsc_decode_short},
      {"fewer data bytes than stated",
       support::nsc_encode_raw(support::nsc_value_bytes(1, eight, 20)), 64, def_zqapi_nsc_decode_short},
      {"length equal to the work area",
       support::nsc_encode_raw(support::nsc_value_bytes(1, eight, def_zqapi_nsc_work_size)), def_zqapi_nsc_work_size,
       def_zqapi_nsc_decode_length},
      {"length 2^32-1", support::nsc_encode_raw(support::nsc_value_bytes(1, eight, 0xFFFFFFFFu)), 64,
       def_zqapi_nsc_decode_length},
      {"length equal to a small capacity", support::nsc_encode(1, eight), 8, def_zqapi_nsc_decode_length},
      // 4 bytes stated, 3000 given: the old decoder wrote all 3000.
      {"data far past its length", support::nsc_encode_raw(support::nsc_value_bytes(1, pattern(3000), 4)), 16,
       def_zqapi_nsc_decode_overlong},
      {"data past the work area",
       support::nsc_encode_raw(support::nsc_value_bytes(1, pattern(def_zqapi_nsc_work_size + 100), 10)),
       def_zqapi_nsc_work_size, def_zqapi_nsc_decode_overlong},
      {"three bytes past its length", support::nsc_encode_raw(support::nsc_value_bytes(1, pattern(11), 8)), 16,
       def_zqapi_nsc_decode_overlong},
      {"character outside the alphabet", alphabet_mid, 64, def_zqapi_nsc_decode_alphabet},
      {"byte above 0x7F", alphabet_high, 64, def_zqapi_nsc_decode_alphabet},
      {"trailing blank", blank_tail, 64, def_zqapi_nsc_decode_alphabet},
  };
  for (const bad &b : cases) {
    SCOPED_TRACE(b.what);
    // Heap-allocated with exactly the capacity, so a write one byte past it is an out-of-bounds
    // write.
    std::unique_ptr<unsigned char[]> out(new unsigned char[b.capacity]);
    std::memset(out.get(), 0xEE, b.capacity);
    t_zqapi_uint key = 0xBEEF;
    // Seeded to -1, so the function is seen to set the error code.
    t_zqapi_int error = -1;
    EXPECT_EQ(zqapi_decode_nsc_value_n(b.text.data(), b.text.size(), out.get(), b.capacity, &key, &error), -1);
    EXPECT_EQ(error, b.error) << zqapi_nsc_decode_error_text(error);
    // A failed decode leaves the key as it was.
    EXPECT_EQ(key, 0xBEEFu);
    // At most the stated length (4 or 8 or 10 bytes here) may have been written.
    for (std::size_t i = 10; i < b.capacity; ++i) ASSERT_EQ(out[i], 0xEE) << i;
  }
  // No output area takes no value, and a null text none either.
  EXPECT_EQ(zqapi_decode_nsc_value_ex(support::nsc_encode(1, {}).c_str(), nullptr, 0, nullptr), -1);
  // With no output area, even an empty value is refused.
  EXPECT_EQ(zqapi_decode_nsc_value_ex(nullptr, nullptr, 0, nullptr), -1);
}

TEST(NscDecode, PaddingOfTheLastGroupIsAccepted) {
  // 9 + 4 bytes padded to 15: two zero bytes after the data.
  const std::string text = support::nsc_encode(7, pattern(4), true);
  // A 16-byte area leaves room beyond the four data bytes, where the padding zeros would land if
  // they were written.
  unsigned char out[16];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(zqapi_decode_nsc_value_ex(text.c_str(), out, sizeof out, nullptr), 4);
  // The padding of the last group is not copied into the output.
  EXPECT_EQ(out[4], 0xEE);
}

// ---- the parser -------------------------------------------------------------------

// Every entry as one line of text, for comparing parses.
std::string describe(const ts_zqapi_nsc *nsc) {
  std::string out;
  // Quotes a string that is present and prints '-' for null, so that a null value and an empty
  // value differ.
  const auto text = [](const char *t) { return t != nullptr ? "'" + std::string(t) + "'" : std::string("-"); };
  for (const ts_zqapi_nsc_node *n = nsc->head; n != nullptr; n = n->next) {
    out += text(n->section) + " " + text(n->name) + " " + text(n->value) + " t" + std::to_string(n->type) + " #" +
           std::to_string(n->number) + " k" + std::to_string(n->key) + " s" + std::to_string(n->size) + " " +
           text(n->text);
    // Binary data is reduced to a hash of its bytes, so equal parses give equal text without
    // printing raw bytes.
    if (n->data != nullptr) out += " " + std::to_string(std::hash<std::string>{}(std::string(n->data, n->data + n->size)));
    out += "\n";
  }
  return out;
}

// Pushes text cut as how says, then one null push of length 0 to end the input. The console output
// is captured for tests that check warnings.
std::string parse(const std::string &text, support::cut how, std::string *console = nullptr) {
  support::console_capture capture;
  ts_zqapi_nsc *nsc = zqapi_open_nsc();
  support::push_in_pieces(text, how, [nsc](const char *data, std::size_t n) {
    EXPECT_EQ(nsc->push(nsc, data, n), 1);
  });
  // The null push ends the input, which is where a last line with no line end gets parsed.
  EXPECT_EQ(nsc->push(nsc, nullptr, 0), 1);
  std::string out = describe(nsc);
  zqapi_close_nsc(nsc);
  if (console != nullptr) *console = capture.text();
  return out;
}

// Covers every kind of entry: entries before any section, a name without '=', a blank line,
// encoded texts, encoded binary, hexadecimal numbers, plain text, a bad encoded value, a section
// with no closing ']', and a number too big for 64 bits.
std::string station_text(const std::string &line_end) {
  const nsc_bytes binary = pattern(40);
  return support::nsc_file(
      {
          "loose=raw value",
          "bare",
          "",
          "[Address]",
          "IP Address=" + support::nsc_encode_text(0x11, "239.1.2.3"),
          "IP Port=0x1F90",
          "Time To Live=0x5",
          "Name=" + support::nsc_encode_text(0x12, "Station \x1b[31mred"),
          "Unknown=" + support::nsc_encode(0x13, binary),
          "plain=just text",
          "flag",
          "[description]",
          "Contact Phone=" + support::nsc_encode_text(0x14, "+00 123"),
          "[FORMATS]",
          "Format1=" + support::nsc_encode(0x8005, pattern(300)),
          "Description1=" + support::nsc_encode_text(0x15, "video 500k"),
          "Format2=02zz!",
          "[open section",
          "x=0xffffffffffffffffff",
      },
      line_end);
}

TEST(NscParser, EveryValueTypeAndTextEntry) {
  std::string console;
  const std::string got = parse(station_text("\r\n"), support::cut(0), &console);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  // The blank line and the four section lines give no entry, so 19 input lines give 14 entries.
  ASSERT_EQ(lines.size(), 14u) << got;
  // Types as seen here: t0 has no value, t1 is plain text, t2 is a hexadecimal number and t3 is an
  // encoded value.
  EXPECT_EQ(lines[0], "- 'loose' 'raw value' t1 #0 k0 s0 -");
  EXPECT_EQ(lines[1], "- 'bare' - t0 #0 k0 s0 -");
  EXPECT_EQ(lines[2].rfind("'Address' 'IP Address' '02", 0), 0u) << lines[2];
  // k17 is key 0x11. The sizes match two bytes per character plus two: 9 characters give 20, and 7
  // give 16.
  EXPECT_NE(lines[2].find(" t3 #0 k17 s20 '239.1.2.3'"), std::string::npos) << lines[2];
  // The hexadecimal 0x1F90 is stored as the number 8080.
  EXPECT_EQ(lines[3], "'Address' 'IP Port' '0x1F90' t2 #8080 k0 s0 -");
  EXPECT_EQ(lines[4], "'Address' 'Time To Live' '0x5' t2 #5 k0 s0 -");
  // Control characters in a text never reach the console as such.
  EXPECT_NE(lines[5].find(" k18 s34 'Station ?[31mred'"), std::string::npos) << lines[5];
  // Binary data that is not text keeps its size but gets no text.
  EXPECT_NE(lines[6].find(" t3 #0 k19 s40 -"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], "'Address' 'plain' 'just text' t1 #0 k0 s0 'just text'");
  EXPECT_EQ(lines[8], "'Address' 'flag' - t0 #0 k0 s0 -");
  EXPECT_NE(lines[9].find("'description' 'Contact Phone' "), std::string::npos);
  EXPECT_NE(lines[9].find(" k20 s16 '+00 123'"), std::string::npos) << lines[9];
  EXPECT_NE(lines[10].find("'FORMATS' 'Format1' "), std::string::npos);
  // Key 0x8005 is kept whole as 32773, high bit included.
  EXPECT_NE(lines[10].find(" t3 #0 k32773 s300 -"), std::string::npos) << lines[10];
  EXPECT_NE(lines[11].find(" k21 s22 'video 500k'"), std::string::npos) << lines[11];
  // A bad value: type 3 without data, and said so.
  EXPECT_EQ(lines[12], "'FORMATS' 'Format2' '02zz!' t3 #0 k0 s0 -");
  // The warning names both the section and the entry that holds the bad value.
  EXPECT_NE(console.find("nsc: [WARNING] bad encoded value [FORMATS] <Format2>: a character outside the alphabet"),
            std::string::npos)
      << console;
  // A section without "]" runs to the end of its line; a number past 64 bits saturates.
  EXPECT_EQ(lines[13], "'open section' 'x' '0xffffffffffffffffff' t2 #18446744073709551615 k0 s0 -");
}

// Every line end and every piece size, plus four seeded cuts, must give the same entries as the
// reference parse.
TEST(NscParser, SameEntriesWhateverTheCutAndLineEnd) {
  const std::string reference = parse(station_text("\r\n"), support::cut(0));
  for (const char *line_end : {"\r\n", "\n", "\r", "\n\r"}) {
    const std::string text = station_text(line_end);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1316}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(piece) + " " + std::to_string(std::strlen(line_end)));
      EXPECT_EQ(parse(text, support::cut(piece)), reference);
    }
    for (unsigned seed = 1; seed <= 4; ++seed) EXPECT_EQ(parse(text, support::cut(0, seed, 300)), reference);
  }
}

TEST(NscParser, LastLineWithoutLineEndAndEmptyLines) {
  // Leading empty lines and repeated blank lines add nothing, and the last line is still read
  // without a line end.
  const std::string got = parse("\r\n\r\n[a]\n\n\nk=0x10", support::cut(1));
  EXPECT_EQ(got, "'a' 'k' '0x10' t2 #16 k0 s0 -\n");
}

// A line longer than def_zqapi_nsc_max_line is dropped whole, whether it sits in the middle or is
// the unfinished last line. The lines around it are kept, and the queue never holds more than the
// limit.
TEST(NscParser, OverlongLinesAreDroppedWithBoundedQueue) {
  const std::string huge(def_zqapi_nsc_max_line + 5000, 'A');
  const std::string text = "[address]\nbefore=0x1\nname=02" + huge + "\nafter=0x2\ntail=" + huge;
  const std::string expected = "'address' 'before' '0x1' t2 #1 k0 s0 -\n'address' 'after' '0x2' t2 #2 k0 s0 -\n";
  for (std::size_t piece : {std::size_t{0}, std::size_t{1316}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    support::console_capture capture;
    ts_zqapi_nsc *nsc = zqapi_open_nsc();
    t_zqapi_size most_queued = 0;
    support::push_in_pieces(text, support::cut(piece), [&](const char *data, std::size_t n) {
      nsc->push(nsc, data, n);
      // The fifo size after each push shows the most that was ever held.
      most_queued = std::max(most_queued, zqapi_get_buffer_size(nsc->fifo));
    });
    nsc->push(nsc, nullptr, 0);
    EXPECT_EQ(describe(nsc), expected);
    EXPECT_LE(most_queued, def_zqapi_nsc_max_line);
    zqapi_close_nsc(nsc);
    EXPECT_TRUE(capture.has("nsc: [ERROR] line of more than 262144 bytes dropped")) << capture.text();
  }
}

// Entries past def_zqapi_nsc_max_entries are dropped with an error, while push still returns 1.
TEST(NscParser, EntryAndInputLimits) {
  support::console_capture capture;
  std::string many = "[s]\n";
  for (std::size_t i = 0; i < def_zqapi_nsc_max_entries + 10; ++i) many += "k=0x1\n";
  ts_zqapi_nsc *nsc = zqapi_open_nsc();
  EXPECT_EQ(nsc->push(nsc, many.data(), many.size()), 1);
  std::size_t count = 0;
  for (const ts_zqapi_nsc_node *n = nsc->head; n != nullptr; n = n->next) ++count;
  EXPECT_EQ(count, def_zqapi_nsc_max_entries);
  EXPECT_TRUE(capture.has("nsc: [ERROR] more than 4096 entries")) << capture.text();
  // Input past the limit is refused, the part below it kept.
  const std::string blank(1024 * 1024, '\n');
  t_zqapi_int last = 1;
  // Pushes 1 MiB of blank lines until push fails, at most nine times.
  for (int i = 0; i < 9 && last == 1; ++i) last = nsc->push(nsc, blank.data(), blank.size());
  EXPECT_EQ(last, -1);
  // pushed stops exactly at the limit: the part of the crossing push below the limit is kept.
  EXPECT_EQ(nsc->pushed, def_zqapi_nsc_max_input);
  EXPECT_TRUE(capture.has("nsc: [ERROR] station file text over 8388608 bytes")) << capture.text();
  zqapi_close_nsc(nsc);
}

TEST(NscParser, NullParserIsRefused) {
  support::report_recorder reports;
  ts_zqapi_nsc *nsc = zqapi_open_nsc();
  // A null parser handed to a valid push function gives -1 and a report.
  EXPECT_EQ(nsc->push(nullptr, "x", 1), -1);
  EXPECT_TRUE(reports.saw("s_nsc != ((struct ts_zqapi_nsc *)0)"));
  // zqapi_close_nsc returns null for an open parser and for null alike.
  EXPECT_EQ(zqapi_close_nsc(nsc), nullptr);
  EXPECT_EQ(zqapi_close_nsc(nullptr), nullptr);
}

// ---- look-ups ------------------------------------------------------------------------

class NscLookup : public ::testing::Test {
 protected:
  std::string write(const std::string &text) {
    // Each call writes a new numbered file in the scratch directory, so the files of one test
    // never collide.
    const std::string path = dir_ / ("s" + std::to_string(++count_) + ".nsc");
    support::write_file(path, text);
    return path;
  }
  std::string station(const std::string &port_line, const std::string &line_end = "\r\n") {
    // Description1 carries Format2's key and comes first. Format names are in mixed case, and
    // format3 holds an empty value.
    return write(support::nsc_file(
        {"[Address]", "IP Address=" + support::nsc_encode_text(1, "239.1.2.3"), port_line, "[Formats]",
         "Description1=" + support::nsc_encode_text(0x0202, "first"), "Format1=" + support::nsc_encode(0x0101, header_a_),
         "FORMAT2=" + support::nsc_encode(0x0202, header_b_), "format3=" + support::nsc_encode(0x0303, {})},
        line_end));
  }
  support::scratch_dir dir_;
  int count_ = 0;
  const nsc_bytes id_a_ = pattern(16, 3);
  const nsc_bytes id_b_ = pattern(16, 9);
  // Minimal ASF headers that carry the two file ids, so a look-up by file id can tell them apart.
  const nsc_bytes header_a_ = support::asf_minimal_header(id_a_);
  const nsc_bytes header_b_ = support::asf_minimal_header(id_b_);
};

TEST_F(NscLookup, AddressFromAHexadecimalPortOnly) {
  struct port_case {
    std::string line;
    const char *url;
    const char *report;
  };
  // The port must be hexadecimal with a 0x prefix and lie in 1 to 0xFFFF. A decimal port fails the
  // positive check.
  const port_case cases[] = {
      {"IP Port=0x1F90", "udp://239.1.2.3:8080", nullptr},
      {"ip port=0xFFFF", "udp://239.1.2.3:65535", nullptr},
      {"IP Port=8080", nullptr, "s_ip_port > ((__t_zqapi_int__)0)"},
      {"IP Port=0x0", nullptr, "s_ip_port > ((__t_zqapi_int__)0)"},
      {"IP Port=0x10000", nullptr, "s_ip_port <= ((__t_zqapi_int__)0xffff)"},
      // Not 8080 by a cut to 32 bits.
      {"IP Port=0x100001F90", nullptr, "s_ip_port <= ((__t_zqapi_int__)0xffff)"},
  };
  for (const port_case &c : cases) {
    SCOPED_TRACE(c.line);
    support::report_recorder reports;
    // Each port line is tried with both CRLF and LF line ends.
    for (const char *end : {"\r\n", "\n"}) {
      owned<char> url(zqapi_nsc_get_ip(station(c.line, end).c_str()));
      if (c.url != nullptr) {
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url.get(), c.url);
      } else {
        EXPECT_EQ(url, nullptr);
        EXPECT_TRUE(reports.saw(c.report));
      }
    }
  }
  support::report_recorder reports;
  // A file with a port but no IP address gives no URL.
  EXPECT_EQ(zqapi_nsc_get_ip(write("[address]\nip port=0x1\n").c_str()), nullptr);
  EXPECT_TRUE(reports.saw("s_ip_address != __zqapi_null_string__"));
  // A missing file fails at the open.
  EXPECT_EQ(zqapi_nsc_get_ip((dir_ / "missing.nsc").c_str()), nullptr);
  EXPECT_TRUE(reports.saw("s_handle != ((__t_zqapi_int__)(-1))"));
  EXPECT_EQ(zqapi_nsc_get_ip(nullptr), nullptr);
  EXPECT_TRUE(reports.saw("s_filename != __zqapi_null_string__"));
}

// Description1 carries the key of Format2 and comes first: a packet key
// still finds the format, never a description.
TEST_F(NscLookup, FormatByIndexAndByPacketKey) {
  const std::string path = station("IP Port=0x1F90");
  struct format_case {
    t_zqapi_int index;
    t_zqapi_uint packet_key;
    const nsc_bytes *data;
    t_zqapi_uint key;
  };
  // Index 0 gives the same format as index 1. A non-zero packet key takes precedence over the
  // index and matches with its 0x8000 bit cleared. The mixed-case FORMAT2 is found as index 2.
  const format_case cases[] = {
      {0, 0, &header_a_, 0x0101},       {1, 0, &header_a_, 0x0101},      {2, 0, &header_b_, 0x0202},
      {0, 0x0202, &header_b_, 0x0202},  {0, 0x8202, &header_b_, 0x0202}, {0, 0x8101, &header_a_, 0x0101},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.packet_key));
    t_zqapi_size size = 0;
    t_zqapi_uint key = 0;
    owned<void> data(zqapi_nsc_get_format_ex(path.c_str(), c.index, &size, &key, c.packet_key));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, c.data->size());
    EXPECT_EQ(std::memcmp(data.get(), c.data->data(), size), 0);
    EXPECT_EQ(key, c.key);
  }
  support::report_recorder reports;
  t_zqapi_size size = 0;
  EXPECT_EQ(zqapi_nsc_get_format_ex(path.c_str(), 3, &size, nullptr, 0), nullptr);  // empty value
  EXPECT_EQ(zqapi_nsc_get_format_ex(path.c_str(), 9, &size, nullptr, 0), nullptr);
  EXPECT_TRUE(reports.saw("s_result != __zqapi_null__"));
  // Key 0x0303 belongs only to the empty format3, and the look-up returns nothing for it.
  EXPECT_EQ(zqapi_nsc_get_format_ex(path.c_str(), 0, &size, nullptr, 0x0303), nullptr);
  EXPECT_TRUE(reports.saw("s_name != __zqapi_null_string__"));
}

TEST_F(NscLookup, FormatByFileId) {
  const std::string path = station("IP Port=0x1F90", "\n");
  t_zqapi_int index = -1;
  t_zqapi_size size = 0;
  t_zqapi_uint key = 0;
  // Walks each format's ASF header, returns the one whose file id matches, and reports its index
  // and key.
  owned<void> data(zqapi_nsc_get_format_ex_by_file_id(path.c_str(), id_b_.data(), &index, &size, &key));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(key, 0x0202u);
  ASSERT_EQ(size, header_b_.size());
  EXPECT_EQ(std::memcmp(data.get(), header_b_.data(), size), 0);

  const nsc_bytes other = pattern(16, 77);
  // An id carried by no format gives null.
  EXPECT_EQ(zqapi_nsc_get_format_ex_by_file_id(path.c_str(), other.data(), &index, &size, &key), nullptr);
  support::report_recorder reports;
  EXPECT_EQ(zqapi_nsc_get_format_ex_by_file_id(path.c_str(), nullptr, &index, &size, &key), nullptr);
  EXPECT_TRUE(reports.saw("s_file_id != __zqapi_null__"));
  EXPECT_EQ(zqapi_nsc_get_format_ex_by_file_id(nullptr, other.data(), &index, &size, &key), nullptr);
  EXPECT_TRUE(reports.saw("s_filename != __zqapi_null_string__"));
}

// A station file opened while standard input is closed gets descriptor 0,
// which is a file like any other.
TEST_F(NscLookup, DescriptorZeroIsAFile) {
  const std::string path = station("IP Port=0x1F90");
  // Standard input is saved first, so it can be restored afterwards.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With descriptor 0 closed, the next open in a look-up gets 0.
  close(0);
  support::report_recorder reports;
  owned<char> url(zqapi_nsc_get_ip(path.c_str()));
  t_zqapi_size size = 0;
  owned<void> format(zqapi_nsc_get_format_ex(path.c_str(), 2, &size, nullptr, 0));
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);  // 0 is free again: every look-up closed it
  // Standard input is restored before any assertion, so a failing check cannot leave descriptor 0
  // closed for later tests.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(probe, 0);
  // Only a probe that did not land on 0 is closed here, because dup2 has already reused 0.
  if (probe > 0) close(probe);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url.get(), "udp://239.1.2.3:8080");
  EXPECT_NE(format, nullptr);
  // Descriptor 0 raised no report, so it was treated like any other handle.
  EXPECT_EQ(reports.count(), 0u);
}

// ---- the ASF header walk ------------------------------------------------------------

TEST(NscAsfHeader, FileIdFromAWellFormedHeader) {
  const nsc_bytes id = pattern(16, 5);
  nsc_bytes header = support::asf_minimal_header(id);
  // Bytes after the header (the Data Object head in a station file) are not its business.
  header.resize(header.size() + 50, 0x33);
  unsigned char got[16] = {};
  // The size passed includes the extra 50 bytes, and the walk still succeeds and writes the
  // 16-byte id.
  EXPECT_EQ(zqapi_nsc_walk_asf_header(header.data(), header.size(), 0, got), 1);
  EXPECT_EQ(std::memcmp(got, id.data(), 16), 0);
}

TEST(NscAsfHeader, HostileHeadersAreRefused) {
  const nsc_bytes good = support::asf_minimal_header(pattern(16));
  // Copy of the good header with a little-endian field of the given width overwritten at an
  // offset.
  const auto with = [&good](std::size_t at, std::uint64_t value, int bytes) {
    nsc_bytes out = good;
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
    return out;
  };
  struct hostile {
    const char *what;
    nsc_bytes data;
  };
  nsc_bytes cut = good;
  cut.resize(good.size() - 1);
  nsc_bytes no_guid = good;
  no_guid[0] ^= 0xFF;
  // Offset 16 holds the 8-byte header size. The header's own head is 30 bytes, which is why 29 is
  // too small. The first object's size sits at 30 + 16.
  const hostile cases[] = {
      {"cut", cut},
      {"not a header object", no_guid},
      {"header past the data", with(16, good.size() + 1, 8)},
      {"header size 2^64-1", with(16, ~std::uint64_t{0}, 8)},
      {"header size below its own head", with(16, 29, 8)},
      {"object size 0", with(30 + 16, 0, 8)},
      {"object size past the header", with(30 + 16, 105, 8)},
      {"object size 2^64-1 (offset wraps)", with(30 + 16, ~std::uint64_t{0}, 8)},
      {"object too small for a file id", with(30 + 16, 24, 8)},
      {"too short for anything", nsc_bytes(10, 0)},
  };
  for (const hostile &h : cases) {
    SCOPED_TRACE(h.what);
    // An exact-size heap copy, so a read one byte past the data is an out-of-bounds read.
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[h.data.size()]);
    std::memcpy(exact.get(), h.data.data(), h.data.size());
    // Each hostile header returns 0. A null id pointer is passed, so nothing can be written.
    EXPECT_EQ(zqapi_nsc_walk_asf_header(exact.get(), h.data.size(), 0, nullptr), 0);
  }
}

// The header of a real ASF file (ffmpeg) carries the file id that exiftool reads.
TEST(NscAsfHeader, FileIdOfAnFfmpegFileMatchesExiftool) {
  REQUIRE_PEER("ffmpeg -version");
  REQUIRE_PEER("exiftool -ver");
  support::scratch_dir dir;
  const std::string wmv = dir / "a.wmv";
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine -t 1 -c:v wmv2 "
                         "-c:a wmav2 -f asf '" + wmv + "'").c_str()),
            0);
  // ffmpeg writes a zero file id: put a known one in its place (after the
  // File Properties Object's GUID and size), for exiftool to read back.
  nsc_bytes file = support::read_bytes(wmv);
  static const unsigned char properties_guid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  // The file id starts 24 bytes after the GUID, that is, 16 bytes of GUID plus the 8-byte object
  // size.
  const auto at = std::search(file.begin(), file.end(), properties_guid, properties_guid + 16);
  ASSERT_NE(at, file.end());
  const nsc_bytes known = pattern(16, 11);
  std::copy(known.begin(), known.end(), at + 24);
  ASSERT_TRUE(support::write_file(wmv, file));
  ASSERT_GT(file.size(), 30u);
  std::uint64_t header_size = 0;
  // The header size is the 64-bit little-endian value at offset 16, after the 16-byte header GUID.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | file[16 + i];
  ASSERT_LE(header_size, file.size());
  unsigned char id[16] = {};
  // Only the header bytes are passed, as the walk expects.
  ASSERT_EQ(zqapi_nsc_walk_asf_header(file.data(), static_cast<t_zqapi_size>(header_size), 0, id), 1);
  std::string exif = peer_tools::shell("exiftool -s3 -FileID '" + wmv + "'");
  while (!exif.empty() && (exif.back() == '\n' || exif.back() == '\r')) exif.pop_back();
  char text[40];
  // Standard GUID text form: the first three groups are printed byte-reversed from their
  // little-endian storage, and the last eight bytes in stored order.
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[3],
                id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                id[15]);
  EXPECT_EQ(exif, text);
  // The id must be the one written into the file, not only the same one exiftool reports.
  EXPECT_EQ(std::memcmp(id, known.data(), 16), 0);
}

}  // namespace
