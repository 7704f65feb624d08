/*
 * Parses station-file text into a linked list of entries and answers look-ups against it. Text
 * pushed in chunks goes through a byte buffer and is split into lines. "[section]" lines set the
 * current section, and "name=value" lines become nodes: a raw string before any section, then a
 * hex number for "0x", an encoded value for "02" (decoded to bytes, a key and sometimes ASCII
 * text), or a plain string. zqapi_load_nsc feeds a file through the push hook and ends with an
 * empty push. Each look-up loads the file, searches the list, copies its result and closes the
 * parser. Matching by file id goes through the replaceable header reader, which by default walks
 * the format's ASF header.
 */
#include "source.zqapi/nsc.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// Bytes asked of each read() while loading.
constexpr t_zqapi_size def_read_piece = 4096;

// ---- small helpers ------------------------------------------------------------

// A NUL-terminated heap copy (std::free); the text ends at its first NUL byte
// if it holds one.
char *copy_text(std::string_view text) {
  // One byte more than the text for the NUL. Returns null on allocation failure, which callers
  // treat as an incomplete entry.
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  // Skipped for empty text, so a null data pointer is never passed to memcpy.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Case-insensitive whole-name match; a null on either side never matches, so entries without a
// section are never found by name.
bool same_name(const char *a, const char *b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Case-insensitive prefix test; the prefix must not be null.
bool begins_with(const char *text, const char *prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Big-endian: bytes 00 00 01 02 give 258.
std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Little-endian: reads from p[7] down to p[0], so p[0] ends up as the lowest byte.
t_zqapi_uint64 le64(const unsigned char *p) {
  t_zqapi_uint64 value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

t_zqapi_uint le32(const unsigned char *p) {
  return t_zqapi_uint{p[0]} | (t_zqapi_uint{p[1]} << 8) | (t_zqapi_uint{p[2]} << 16) | (t_zqapi_uint{p[3]} << 24);
}

// The 64-character alphabet of encoded values; -1 outside it.
int alphabet_value(unsigned char c) {
  // Digits map to 0-9, capitals to 10-35, small letters to 36-61, '{' to 62 and '}' to 63; for
  // example 'a' is 36.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  if (c == '{') return 62;
  if (c == '}') return 63;
  return -1;
}

// "0x" and hexadecimal digits, up to the first other character; a number too
// large for 64 bits reads as the largest one.
t_zqapi_uint64 parse_hex(std::string_view text) {
  // Starts at index 2, past the "0x" that add_entry has already matched; "0x1F90" gives 8080.
  t_zqapi_uint64 value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Checked before the shift, which would otherwise lose the top bits.
    if (value > (UINT64_MAX >> 4)) return UINT64_MAX;
    value = (value << 4) | static_cast<t_zqapi_uint64>(digit);
  }
  return value;
}

// UTF-16LE text to ASCII: up to the first NUL unit; what is not printable
// ASCII becomes "?", so a station file cannot put control sequences on the
// console of whoever prints it.
char *utf16_to_ascii(const unsigned char *data, t_zqapi_size size) {
  // Reads two bytes at a time and ignores an odd trailing byte: 'A',0 followed by 0xE9,0 gives
  // "A?".
  std::string text;
  for (t_zqapi_size i = 0; i + 1 < size; i += 2) {
    const unsigned unit = data[i] | (unsigned{data[i + 1]} << 8);
    if (unit == 0) break;
    text += (unit >= 0x20 && unit < 0x7F) ? static_cast<char>(unit) : '?';
  }
  return copy_text(text);
}

// The ASF objects the header walk looks for (GUIDs as stored in the file).
constexpr unsigned char def_asf_header_object[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr unsigned char def_asf_file_properties_object[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                              0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// The 16-byte GUID, then the size at offset 16 and the object count at offset 24, plus two bytes
// the walk does not read.
constexpr t_zqapi_size def_asf_header_object_size = 30;
// The 16-byte GUID followed by the 8-byte little-endian size.
constexpr t_zqapi_size def_asf_object_head_size = 24;

// The first three groups are read little-endian, and the last eight bytes are printed in stored
// order.
std::string guid_text(const unsigned char *g) {
  return zqapi_format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), g[4] | (g[5] << 8),
                      g[6] | (g[7] << 8), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// ---- entries ------------------------------------------------------------------

void free_node(ts_zqapi_nsc_node *node) {
  // Frees every string the node owns and then the node itself; unset fields are null from calloc.
  std::free(node->section);
  std::free(node->name);
  std::free(node->value);
  std::free(node->data);
  std::free(node->text);
  std::free(node);
}

// Puts an empty string in place of a null name in messages.
const char *shown(const char *text) { return text != nullptr ? text : ""; }

// Decodes a type 3 value into the node: data and key, and the ASCII text for
// the entries that carry text.  A value that does not decode leaves the entry
// without data, with a message saying why.
void decode_value(ts_zqapi_nsc *nsc, ts_zqapi_nsc_node *node, std::string_view value) {
  // Allocated on the first encoded value, reused for every later one, and freed by
  // zqapi_close_nsc.
  if (nsc->work == nullptr) {
    nsc->work = static_cast<unsigned char *>(std::malloc(def_zqapi_nsc_work_size));
    if (!ZQAPI_CHECK(nsc->work != nullptr, "s_buffer != __zqapi_null__")) return;
  }
  t_zqapi_uint key = 0;
  t_zqapi_int error = def_zqapi_nsc_decode_ok;
  const t_zqapi_ssize n =
      zqapi_decode_nsc_value_n(value.data(), value.size(), nsc->work, def_zqapi_nsc_work_size, &key, &error);
  // A failed decode leaves the node with no data, size 0 and key 0.
  if (n < 0) {
    zqapi_printf("nsc: [WARNING] bad encoded value [%s] <%s>: %s\n", shown(node->section), shown(node->name),
                 zqapi_nsc_decode_error_text(error));
    return;
  }
  node->key = static_cast<std::uint16_t>(key);
  // An empty value keeps its key but gets no data, and the format look-ups skip it because its
  // size is 0.
  if (n == 0) return;
  node->data = static_cast<unsigned char *>(std::malloc(static_cast<t_zqapi_size>(n)));
  if (!ZQAPI_CHECK(node->data != nullptr, "s_node->data != __zqapi_null__")) return;
  std::memcpy(node->data, nsc->work, static_cast<t_zqapi_size>(n));
  node->size = static_cast<t_zqapi_size>(n);
  // Only entries listed by zqapi_nsc_is_text_entry also get their decoded text.
  if (zqapi_nsc_is_text_entry(node->section, node->name)) node->text = utf16_to_ascii(node->data, node->size);
}

void add_entry(ts_zqapi_nsc *nsc, std::string_view line) {
  // Once the cap is reached, every further entry is dropped.
  if (nsc->entries >= def_zqapi_nsc_max_entries) {
    if (nsc->entries == def_zqapi_nsc_max_entries) {
      zqapi_printf("nsc: [ERROR] more than %lu entries: the rest of the station file is dropped\n",
                   static_cast<unsigned long>(def_zqapi_nsc_max_entries));
      // Pushes the count one past the cap, so the message is printed once and the count stops
      // there.
      ++nsc->entries;  // said once
    }
    return;
  }
  // calloc zeroes the node, so every pointer not set below is null and its size and number are 0.
  auto *node = static_cast<ts_zqapi_nsc_node *>(std::calloc(1, sizeof(ts_zqapi_nsc_node)));
  if (!ZQAPI_CHECK(node != nullptr, "s_node != ((struct ts_zqapi_nsc_node *)0)")) return;
  // Splits at the first '='; later '=' signs stay in the value, and a line without '=' is all
  // name.
  const std::size_t equals = line.find('=');
  node->name = copy_text(line.substr(0, equals));
  // Stays true only while every copy has succeeded; otherwise the node is freed unlinked.
  bool whole = node->name != nullptr;
  if (nsc->section != nullptr) {
    node->section = copy_text(nsc->section);
    whole = whole && node->section != nullptr;
  }
  if (equals == std::string_view::npos) {
    node->type = def_zqapi_nsc_type_none;
  } else {
    const std::string_view value = line.substr(equals + 1);
    node->value = copy_text(value);
    whole = whole && node->value != nullptr;
    // Before any section line the value stays only in value, and text stays null.
    if (nsc->section == nullptr) {
      node->type = def_zqapi_nsc_type_string;  // kept raw
    } else if (value.substr(0, 2) == "0x") {
      node->type = def_zqapi_nsc_type_number;
      node->number = parse_hex(value);
    } else if (value.substr(0, 2) == "02") {
      node->type = def_zqapi_nsc_type_encoded;
      // Decoding is tried only on a complete node; a decode failure still links the node.
      if (whole) decode_value(nsc, node, value);
    } else {
      node->type = def_zqapi_nsc_type_string;
      node->text = copy_text(value);
      whole = whole && node->text != nullptr;
    }
  }
  if (!ZQAPI_CHECK(whole, "s_node != ((struct ts_zqapi_nsc_node *)0)")) {
    free_node(node);
    return;
  }
  // Appended at the tail, so the list keeps file order and look-ups return the first match.
  if (nsc->tail != nullptr) {
    nsc->tail->next = node;
  } else {
    nsc->head = node;
  }
  nsc->tail = node;
  ++nsc->entries;
}

void report_long_line() {
  zqapi_printf("nsc: [ERROR] line of more than %lu bytes dropped\n", static_cast<unsigned long>(def_zqapi_nsc_max_line));
}

void take_line(ts_zqapi_nsc *nsc, std::string_view line) {
  // Empty lines are ignored; lines over the maximum are reported and dropped.
  if (line.empty()) return;
  if (line.size() > def_zqapi_nsc_max_line) {
    report_long_line();
    return;
  }
  if (line.front() == '[') {
    const std::size_t close = line.find(']');
    // The name runs from after '[' to the first ']', or to the line end without one: "[Address]"
    // gives "Address".
    char *section = copy_text(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
    if (!ZQAPI_CHECK(section != nullptr, "s_nsc->section != __zqapi_null_string__")) return;
    // The old section is freed only after the new copy has succeeded, so a failed copy keeps the
    // previous section.
    std::free(nsc->section);
    nsc->section = section;
    return;
  }
  add_entry(nsc, line);
}

// Every complete line queued; a line that grows past the longest kept without
// ending is dropped as it comes, so the queue stays bounded.
void take_lines(ts_zqapi_nsc *nsc) {
  std::string_view line;
  while (zqapi_pop_buffer_line_view(nsc->fifo, &line) == 1) {
    // The first line popped after a drop is the rest of that dropped line.
    if (nsc->skip_line != 0) {
      nsc->skip_line = 0;  // the end of a line already dropped
      continue;
    }
    take_line(nsc, line);
  }
  // What is left after popping is an unfinished line; if it is over the maximum it is thrown away
  // and its end will be skipped.
  const t_zqapi_size queued = zqapi_get_buffer_size(nsc->fifo);
  if (queued > def_zqapi_nsc_max_line) {
    if (nsc->skip_line == 0) report_long_line();
    zqapi_pop_buffer_ex(nsc->fifo, nullptr, queued, 0);
    nsc->skip_line = 1;
  }
}

// A null or empty push means end of input: it pops the pending lines, takes the last line without
// a line end, and clears skip_line for the next input.
t_zqapi_int nsc_push(ts_zqapi_nsc *nsc, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(nsc != nullptr, "s_nsc != ((struct ts_zqapi_nsc *)0)")) return -1;
  if (nsc->fifo == nullptr) {
    nsc->fifo = zqapi_open_buffer();
    if (!ZQAPI_CHECK(nsc->fifo != nullptr, "s_nsc->fifo != __zqapi_null__")) return -1;
  }
  if (data == nullptr || size == 0) {
    take_lines(nsc);
    // The last line, without a line end.
    const t_zqapi_size queued = zqapi_get_buffer_size(nsc->fifo);
    if (queued > 0) {
      // Copies the unfinished tail out of the buffer so it can be taken as a line.
      void *rest = zqapi_alloc_pop_buffer_ex(nsc->fifo, queued, def_zqapi_buffer_all_or_nothing);
      if (!ZQAPI_CHECK(rest != nullptr, "s_buffer != __zqapi_null__")) return -1;
      if (nsc->skip_line == 0) take_line(nsc, std::string_view(static_cast<const char *>(rest), queued));
      std::free(rest);
    }
    nsc->skip_line = 0;
    return 1;
  }
  t_zqapi_int result = 1;
  // Caps the total input. pushed never passes the maximum, so the subtraction cannot wrap. With 10
  // bytes left, a 4096-byte push keeps 10 and returns -1, which makes the loader stop; the message
  // is printed only on the first cut.
  if (size > def_zqapi_nsc_max_input - nsc->pushed) {
    if (nsc->pushed < def_zqapi_nsc_max_input) {
      zqapi_printf("nsc: [ERROR] station file text over %lu bytes: the rest is dropped\n",
                   static_cast<unsigned long>(def_zqapi_nsc_max_input));
    }
    size = static_cast<t_zqapi_size>(def_zqapi_nsc_max_input - nsc->pushed);
    result = -1;
  }
  if (size > 0) {
    // A failed push returns -1 without counting the bytes.
    if (zqapi_push_buffer(nsc->fifo, data, size) <= 0) return -1;
    nsc->pushed += size;
    take_lines(nsc);
  }
  return result;
}

}  // namespace

// ---- parser ---------------------------------------------------------------------

ts_zqapi_nsc *zqapi_open_nsc() {
  // calloc leaves the list, section, work buffer, counts and skip flag empty. zqapi_load_nsc calls
  // push through the hook set here.
  auto *nsc = static_cast<ts_zqapi_nsc *>(std::calloc(1, sizeof(ts_zqapi_nsc)));
  if (!ZQAPI_CHECK(nsc != nullptr, "s_nsc != ((struct ts_zqapi_nsc *)0)")) return nullptr;
  nsc->push = nsc_push;
  nsc->fifo = zqapi_open_buffer();
  if (!ZQAPI_CHECK(nsc->fifo != nullptr, "s_nsc->fifo != __zqapi_null__")) {
    std::free(nsc);
    return nullptr;
  }
  return nsc;
}

// Returns null so callers can write nsc = zqapi_close_nsc(nsc); a null parser is ignored.
ts_zqapi_nsc *zqapi_close_nsc(ts_zqapi_nsc *nsc) {
  if (nsc == nullptr) return nullptr;
  for (ts_zqapi_nsc_node *node = nsc->head; node != nullptr;) {
    ts_zqapi_nsc_node *next = node->next;
    free_node(node);
    node = next;
  }
  std::free(nsc->section);
  std::free(nsc->work);
  zqapi_close_buffer(nsc->fifo);
  std::free(nsc);
  return nullptr;
}

// ---- decoding -------------------------------------------------------------------

const char *zqapi_nsc_decode_error_text(t_zqapi_int error) {
  switch (error) {
    case def_zqapi_nsc_decode_ok: return "no error";
    case def_zqapi_nsc_decode_prefix: return "does not begin with \"02\"";
    case def_zqapi_nsc_decode_alphabet: return "a character outside the alphabet";
    case def_zqapi_nsc_decode_short: return "shorter than its stated length";
    case def_zqapi_nsc_decode_length: return "stated length too large";
    case def_zqapi_nsc_decode_overlong: return "more data than its stated length";
    default: return "unknown error";
  }
}

// After "02", each character gives 6 bits, taken high bits first, and each 8 bits completed make a
// byte, so four characters give three bytes. Bytes 0-8 are the head, then come the stated data
// bytes, then at most two padding bytes. Leftover bits fewer than 8 at the end are ignored.
t_zqapi_ssize zqapi_decode_nsc_value_n(const char *text, t_zqapi_size length, unsigned char *output,
                                       t_zqapi_size capacity, t_zqapi_uint *key, t_zqapi_int *error) {
  const auto fail = [error](t_zqapi_int why) -> t_zqapi_ssize {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (text == nullptr || length < 2 || text[0] != '0' || text[1] != '2') return fail(def_zqapi_nsc_decode_prefix);
  // With capacity 0 the length check at 636 fails for every complete head, so nothing is ever
  // written through a null output.
  if (output == nullptr) capacity = 0;
  // Bytes 0 to 8: one unused, the key and the data length, big-endian.
  constexpr t_zqapi_size head_size = 9;
  // A 3-byte group's padding may follow the data; more than that is not padding.
  constexpr t_zqapi_size most_padding = 2;
  unsigned char head[head_size] = {};
  t_zqapi_size bytes = 0;  // bytes completed
  t_zqapi_uint64 stated = 0;
  t_zqapi_size written = 0;
  t_zqapi_uint bits = 0;
  t_zqapi_int bit_count = 0;
  for (t_zqapi_size i = 2; i < length; ++i) {
    const int value = alphabet_value(static_cast<unsigned char>(text[i]));
    if (value < 0) return fail(def_zqapi_nsc_decode_alphabet);
    bits = (bits << 6) | static_cast<t_zqapi_uint>(value);
    bit_count += 6;
    if (bit_count < 8) continue;
    bit_count -= 8;
    const auto byte = static_cast<unsigned char>(bits >> bit_count);
    // Keeps only the bits not yet turned into a byte.
    bits &= (1u << bit_count) - 1;
    if (bytes < head_size) {
      head[bytes] = byte;
      if (bytes == head_size - 1) {
        stated = be32(head + 5);
        // The stated length must be strictly below the capacity and must fit the signed return: a
        // capacity of 4096 allows at most 4095 bytes.
        if (stated >= capacity || stated > static_cast<t_zqapi_uint64>(SSIZE_MAX)) return fail(def_zqapi_nsc_decode_length);
      }
    } else if (written < stated) {
      output[written++] = byte;
    } else if (bytes - head_size - written >= most_padding) {
      return fail(def_zqapi_nsc_decode_overlong);
    }
    ++bytes;
  }
  // Fails when the head is incomplete or the data is shorter than stated.
  if (bytes < head_size || written < stated) return fail(def_zqapi_nsc_decode_short);
  // The key is bytes 1-4 read big-endian, and only its low 16 bits are kept.
  if (key != nullptr) *key = be32(head + 1) & 0xFFFFu;
  if (error != nullptr) *error = def_zqapi_nsc_decode_ok;
  // The stated length, which can be 0.
  return static_cast<t_zqapi_ssize>(stated);
}

t_zqapi_ssize zqapi_decode_nsc_value_ex(const char *text, unsigned char *output, t_zqapi_size capacity,
                                        t_zqapi_uint *key) {
  // A wrapper for NUL-terminated text that gives no error code.
  if (text == nullptr) return -1;
  return zqapi_decode_nsc_value_n(text, std::strlen(text), output, capacity, key, nullptr);
}

// ---- reading a file and the look-ups -------------------------------------------

ts_zqapi_nsc *zqapi_load_nsc(const char *path, t_zqapi_int debug_level) {
  if (!ZQAPI_CHECK(path != nullptr, "s_filename != __zqapi_null_string__")) return nullptr;
  // Not blocking: a FIFO without a writer would hold the open (and a quiet
  // one the read) past Ctrl-C.  Such a file is waited on in slices below.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!ZQAPI_CHECK(fd != -1, "s_handle != ((__t_zqapi_int__)(-1))")) {
    zqapi_printf("nsc: [ERROR] can not open \"%s\" (%s)\n", path, std::strerror(errno));
    return nullptr;
  }
  struct stat info {};
  // A failed fstat counts as not regular, so the file is then polled.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ts_zqapi_nsc *nsc = zqapi_open_nsc();
  if (nsc == nullptr) {
    ::close(fd);
    return nullptr;
  }
  nsc->debug_level = debug_level;
  unsigned char piece[def_read_piece];
  bool read_whole = true;
  for (;;) {
    // The global break is checked before every poll and read; a break drops the parser and returns
    // null.
    if (corvex_get_global_break() != 0) {
      read_whole = false;
      break;
    }
    if (!regular) {
      pollfd poller{fd, POLLIN, 0};
      // Waits one break slice at a time; a timeout or EINTR goes back to the break check. Other
      // poll errors fall through to read, which reports them.
      const int ready = ::poll(&poller, 1, def_corvex_break_slice_ms);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got == 0) break;
    if (got < 0) {
      // EAGAIN comes from an empty non-blocking FIFO and is retried, as is EINTR.
      if (errno == EINTR || errno == EAGAIN) continue;
      zqapi_printf("nsc: [ERROR] can not read \"%s\" (%s)\n", path, std::strerror(errno));
      read_whole = false;
      break;
    }
    // Any result other than 1, including the -1 of the input cap, discards the whole parse.
    if (nsc->push(nsc, piece, static_cast<t_zqapi_size>(got)) != 1) {
      read_whole = false;
      break;
    }
  }
  ::close(fd);
  if (!read_whole) return zqapi_close_nsc(nsc);
  // The final empty push takes the last line when the file does not end with a line end.
  nsc->push(nsc, nullptr, 0);
  return nsc;
}

const ts_zqapi_nsc_node *zqapi_find_nsc_node(const ts_zqapi_nsc *nsc, const char *section, const char *name) {
  if (nsc == nullptr) return nullptr;
  // Returns the first node in file order whose section and name both match, case-insensitively.
  for (const ts_zqapi_nsc_node *node = nsc->head; node != nullptr; node = node->next) {
    if (same_name(node->section, section) && same_name(node->name, name)) return node;
  }
  return nullptr;
}

bool zqapi_nsc_is_text_entry(const char *section, const char *name) {
  static constexpr const char *address_names[] = {"player url", "player version", "nsc format version",
                                                  "name",       "ip address",     "unicast url",
                                                  "nsc url",    "multicast adapter", "log url"};
  static constexpr const char *description_names[] = {"description", "contact address", "contact phone",
                                                      "contact e-mail"};
  if (same_name(section, "address")) {
    for (const char *known : address_names)
      if (same_name(name, known)) return true;
    return false;
  }
  if (same_name(section, "description")) {
    for (const char *known : description_names)
      if (same_name(name, known)) return true;
    return false;
  }
  // In "formats", any name that begins with "description" carries text.
  return same_name(section, "formats") && begins_with(name, "description");
}

char *zqapi_nsc_get_ip(const char *path) {
  ts_zqapi_nsc *nsc = zqapi_load_nsc(path, 0);
  if (nsc == nullptr) return nullptr;
  char *result = nullptr;
  const ts_zqapi_nsc_node *address = zqapi_find_nsc_node(nsc, "address", "ip address");
  // Plain or decoded text in the address section; an empty text counts as none.
  const char *ip = address != nullptr && address->text != nullptr && address->text[0] != '\0' ? address->text : nullptr;
  const ts_zqapi_nsc_node *port_node = zqapi_find_nsc_node(nsc, "address", "ip port");
  // Only a "0x" number is a port; compared in 64 bits, so 0x100001F90 is no 8080.
  const t_zqapi_uint64 port =
      port_node != nullptr && port_node->type == def_zqapi_nsc_type_number ? port_node->number : 0;
  // All three checks must pass (an address, and a port from 1 to 65535), or the result is null.
  if (ZQAPI_CHECK(ip != nullptr, "s_ip_address != __zqapi_null_string__") &&
      ZQAPI_CHECK(port > 0, "s_ip_port > ((__t_zqapi_int__)0)") &&
      ZQAPI_CHECK(port <= 0xffff, "s_ip_port <= ((__t_zqapi_int__)0xffff)")) {
    result = copy_text(zqapi_format("udp://%s:%u", ip, static_cast<unsigned>(port)));
    (void)ZQAPI_CHECK(result != nullptr, "s_buffer != __zqapi_null__");
  }
  zqapi_close_nsc(nsc);
  return result;
}

namespace {

bool is_format_entry(const ts_zqapi_nsc_node *node) {
  // Any "formats" entry whose name begins with "format", in any letter case.
  return same_name(node->section, "formats") && begins_with(node->name, "format");
}

// A malloc copy of the node's data for the caller to free; callers pass only nodes with data.
void *copy_data(const ts_zqapi_nsc_node *node, t_zqapi_size *size, t_zqapi_uint *key) {
  void *copy = std::malloc(node->size);
  if (!ZQAPI_CHECK(copy != nullptr, "s_buffer != __zqapi_null__")) return nullptr;
  std::memcpy(copy, node->data, node->size);
  if (size != nullptr) *size = node->size;
  if (key != nullptr) *key = node->key;
  return copy;
}

// The number after "format" (0 when there is none or it is not a number).
t_zqapi_int format_number(const char *name) {
  // Callers pass only names beginning with "format". "format12" gives 12, while "format",
  // "formatX" and a value over INT32_MAX give 0.
  const char *digits = name + std::strlen("format");
  if (*digits == '\0') return 0;
  t_zqapi_int64 value = 0;
  for (const char *p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value * 10 never leaves 64 bits.
    if (value > INT32_MAX) return 0;
  }
  return static_cast<t_zqapi_int>(value);
}

}  // namespace

void *zqapi_nsc_get_format_ex(const char *path, t_zqapi_int format_index, t_zqapi_size *size, t_zqapi_uint *key,
                              t_zqapi_uint packet_key) {
  ts_zqapi_nsc *nsc = zqapi_load_nsc(path, 0);
  if (nsc == nullptr) return nullptr;
  const ts_zqapi_nsc_node *found = nullptr;
  bool named = true;
  // Index 1 or more looks up "formatN". Index 0 with a packet key takes the first format whose key
  // equals the key's low 15 bits (0x8005 wants 5). Index 0 without one takes "format1", and a
  // negative index fails.
  if (format_index >= 1) {
    found = zqapi_find_nsc_node(nsc, "formats", zqapi_format("format%d", format_index).c_str());
  } else if (format_index == 0 && packet_key != 0) {
    const t_zqapi_uint wanted = packet_key & 0x7FFFu;
    for (const ts_zqapi_nsc_node *node = nsc->head; node != nullptr && found == nullptr; node = node->next) {
      if (is_format_entry(node) && node->size > 0 && node->key == wanted) found = node;
    }
    // named turns false only when the key search finds nothing, so the first check reports it.
    named = found != nullptr;
  } else if (format_index == 0) {
    found = zqapi_find_nsc_node(nsc, "formats", "format1");
  } else {
    named = false;
  }
  void *result = nullptr;
  // Both checks must pass, and the found entry must have data, before a copy is made.
  if (ZQAPI_CHECK(named, "s_name != __zqapi_null_string__") &&
      ZQAPI_CHECK(found != nullptr && found->size > 0, "s_result != __zqapi_null__")) {
    result = copy_data(found, size, key);
  }
  zqapi_close_nsc(nsc);
  return result;
}

void *zqapi_nsc_get_format_ex_by_file_id(const char *path, const unsigned char *file_id, t_zqapi_int *format_index,
                                         t_zqapi_size *size, t_zqapi_uint *key) {
  if (!ZQAPI_CHECK(file_id != nullptr, "s_file_id != __zqapi_null__")) return nullptr;
  if (!ZQAPI_CHECK(path != nullptr, "s_filename != __zqapi_null_string__")) return nullptr;
  ts_zqapi_nsc *nsc = zqapi_load_nsc(path, 0);
  if (nsc == nullptr) return nullptr;
  void *result = nullptr;
  // The first format entry with data whose header yields this file id wins, and format_index then
  // takes the number in its name.
  for (const ts_zqapi_nsc_node *node = nsc->head; node != nullptr && result == nullptr; node = node->next) {
    if (!is_format_entry(node) || node->size == 0) continue;
    unsigned char id[def_zqapi_nsc_file_id_size] = {};
    if (g_zqapi_nsc_read_header(node->data, node->size, nsc->debug_level, id) != 1) continue;
    if (std::memcmp(id, file_id, sizeof id) != 0) continue;
    result = copy_data(node, size, key);
    if (result != nullptr && format_index != nullptr) *format_index = format_number(node->name);
  }
  zqapi_close_nsc(nsc);
  return result;
}

// ---- the ASF header of a format -------------------------------------------------

t_zqapi_int zqapi_nsc_walk_asf_header(const unsigned char *data, t_zqapi_size size, t_zqapi_int debug_level,
                                      unsigned char *file_id) {
  // The data must begin with the header object GUID and hold at least 30 bytes.
  if (data == nullptr || size < def_asf_header_object_size ||
      std::memcmp(data, def_asf_header_object, sizeof def_asf_header_object) != 0) {
    if (debug_level > 0) zqapi_printf("nsc: [WARNING] no ASF header object\n");
    return 0;
  }
  const t_zqapi_uint64 header_size = le64(data + 16);
  const t_zqapi_uint count = le32(data + 24);
  // The stated header size must cover its own 30 bytes and fit in the data; the object count is
  // only printed.
  if (header_size < def_asf_header_object_size || header_size > size) {
    if (debug_level > 0) {
      zqapi_printf("nsc: [WARNING] ASF header of %llu bytes in %lu bytes of data\n",
                   static_cast<unsigned long long>(header_size), static_cast<unsigned long>(size));
    }
    return 0;
  }
  if (debug_level > 0) {
    zqapi_printf("nsc: [MESSAGE] asf header (size=%llu, number_of_header_objects=%lu)\n",
                 static_cast<unsigned long long>(header_size), static_cast<unsigned long>(count));
  }
  bool have_id = false;
  t_zqapi_uint64 offset = def_asf_header_object_size;
  // Walks the objects from offset 30 up to the header size. Any broken object returns 0, even when
  // the id was already found.
  while (offset < header_size) {
    const t_zqapi_uint64 left = header_size - offset;
    const unsigned char *object = data + offset;
    // Fewer than 24 bytes left gives size 0, which is reported as broken.
    const t_zqapi_uint64 object_size = left >= def_asf_object_head_size ? le64(object + 16) : 0;
    if (object_size < def_asf_object_head_size || object_size > left) {
      if (debug_level > 0) {
        zqapi_printf("nsc: [WARNING] broken ASF header object at offset %llu (size=%llu, %llu bytes left)\n",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(object_size),
                     static_cast<unsigned long long>(left));
      }
      return 0;
    }
    if (debug_level >= 10) {
      zqapi_printf("nsc: [MESSAGE]   object %s (size=%llu)\n", guid_text(object).c_str(),
                   static_cast<unsigned long long>(object_size));
    }
    // The id is taken from the first file properties object large enough to hold it, and sits
    // right after the 24-byte object head.
    if (!have_id && std::memcmp(object, def_asf_file_properties_object, 16) == 0 &&
        object_size >= def_asf_object_head_size + def_zqapi_nsc_file_id_size) {
      if (file_id != nullptr) std::memcpy(file_id, object + def_asf_object_head_size, def_zqapi_nsc_file_id_size);
      have_id = true;
    }
    // Each object is at least 24 bytes, so the walk always moves on and ends.
    offset += object_size;
  }
  if (!have_id && debug_level > 0) zqapi_printf("nsc: [WARNING] ASF header without file properties\n");
  return have_id ? 1 : 0;
}

// The header reader zqapi_nsc_get_format_ex_by_file_id calls; it defaults to the ASF walk and can
// be replaced.
t_zqapi_nsc_header_reader g_zqapi_nsc_read_header = zqapi_nsc_walk_asf_header;
