/*
 * Parses SDP text, pushed in chunks of any size, into a singly linked list of typed records,
 * within bounds on line length, line count, media sections and total memory. zqapi_push_sdp feeds
 * the bytes in slices to a line reader, and take_lines pops each complete line into take_line.
 * take_line applies the limits, builds a record through record_builder and parse_fields, and
 * appends it at sdp->tail. A push with no data ends the input and takes a last line that had no
 * line end. zqapi_sdp_state carries the drop flags and the memory count from one push to the next.
 * The find functions search the finished list by media index, and zqapi_close_sdp frees it all.
 */
#include "source.zqapi/sdp.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

// Every record allocation goes through this hook. Records are released with std::free, so any
// replacement must return memory that std::free accepts.
void *(*g_zqapi_sdp_malloc)(t_zqapi_size size) = std::malloc;

// Parser state that lasts between pushes. It is created with new in zqapi_open_sdp and deleted in
// zqapi_close_sdp.
struct zqapi_sdp_state {
  bool discarding = false;    // inside an over-long line whose start was dropped
  bool truncated = false;     // every further line is dropped
  bool skip_section = false;  // the lines of a dropped m= line are dropped too
  bool media_reported = false;
  t_zqapi_size memory = 0;    // bytes of records kept, by the cost below
  std::string last;           // the unfinished line at the final push
};

namespace {

struct letter_row {
  t_zqapi_int type;
  char letter;
};
// type_of lowercases its input before comparing, so "V" and "v" both map to def_zqapi_sdp_type_v.
constexpr std::array<letter_row, 15> def_letter_table{{
    {def_zqapi_sdp_type_v, 'v'},
    {def_zqapi_sdp_type_o, 'o'},
    {def_zqapi_sdp_type_s, 's'},
    {def_zqapi_sdp_type_i, 'i'},
    {def_zqapi_sdp_type_u, 'u'},
    {def_zqapi_sdp_type_e, 'e'},
    {def_zqapi_sdp_type_p, 'p'},
    {def_zqapi_sdp_type_c, 'c'},
    {def_zqapi_sdp_type_b, 'b'},
    {def_zqapi_sdp_type_t, 't'},
    {def_zqapi_sdp_type_r, 'r'},
    {def_zqapi_sdp_type_z, 'z'},
    {def_zqapi_sdp_type_k, 'k'},
    {def_zqapi_sdp_type_a, 'a'},
    {def_zqapi_sdp_type_m, 'm'},
}};

// What an allocation costs against the memory bound: its bytes and the
// allocator's own bookkeeping.
constexpr t_zqapi_size def_allocation_overhead = 16;
// Pushed bytes go to the line reader this many at a time, so an endless line
// is dropped before it grows the reader past about two of these.
constexpr t_zqapi_size def_push_slice = 65536;

// Expression text reported through ZQAPI_FAIL when a text copy cannot be allocated.
constexpr const char *def_null_string = "s_string != __zqapi_null_string__";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The next blank-separated word; rest moves past it and the blanks after it.
std::string_view next_word(std::string_view &rest) {
  // Leading blanks are trimmed first, so "  IN IP4 x" gives "IN" and leaves rest as "IP4 x".
  rest = trim(rest);
  t_zqapi_size end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  const std::string_view word = rest.substr(0, end);
  rest = trim(rest.substr(end));
  return word;
}

// Splits at the first `separator`: returns what is before it, leaves rest
// after it; without one, returns all and leaves rest empty.  found tells.
std::string_view split_at(std::string_view text, char separator, std::string_view *rest, bool *found = nullptr) {
  // Only the first separator splits: "a/b/c" gives "a" and leaves rest "b/c".
  const t_zqapi_size at = text.find(separator);
  if (found != nullptr) *found = at != std::string_view::npos;
  if (at == std::string_view::npos) {
    *rest = std::string_view();
    return text;
  }
  *rest = text.substr(at + 1);
  return text.substr(0, at);
}

// Leading blanks, a sign and digits, the value saturated instead of wrapped;
// digits tells whether any digit was read.
t_zqapi_int64 read_int64(std::string_view text, bool *digits = nullptr) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr t_zqapi_int64 top = std::numeric_limits<t_zqapi_int64>::max();
  t_zqapi_int64 value = 0;
  t_zqapi_size at = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    const t_zqapi_int64 digit = text[at] - '0';
    // Checks before multiplying, so the value sticks at the maximum and never wraps. A negative
    // result is only negated afterwards, so its floor is minus the maximum.
    value = value > (top - digit) / 10 ? top : value * 10 + digit;
  }
  if (digits != nullptr) *digits = at > 0;
  return negative ? -value : value;
}

t_zqapi_int read_int(std::string_view text, bool *digits = nullptr) {
  const t_zqapi_int64 value = read_int64(text, digits);
  constexpr t_zqapi_int64 high = std::numeric_limits<t_zqapi_int>::max();
  constexpr t_zqapi_int64 low = std::numeric_limits<t_zqapi_int>::min();
  // Clamps to the t_zqapi_int range: "99999999999" gives the largest int rather than a wrapped
  // value.
  return static_cast<t_zqapi_int>(value > high ? high : (value < low ? low : value));
}

// A payload type or format number: -1 when the word is not a number, so a
// bad line can never pass for payload type 0.
t_zqapi_int read_format(std::string_view word) {
  bool digits = false;
  const t_zqapi_int value = read_int(word, &digits);
  return digits ? value : -1;
}

bool all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (!is_digit(c)) return false;
  return true;
}

// A time of an r= or z= line: a number of seconds, or of days, hours or
// minutes when the word holds "d", "h" or "m".
t_zqapi_int64 read_typed_time(std::string_view word) {
  t_zqapi_int64 value = read_int64(word);
  t_zqapi_int64 unit = 1;
  // The unit letter may sit anywhere in the word, and d wins over h, which wins over m. So "1d"
  // gives 86400, "-2h" gives -7200 and "90" gives 90.
  if (word.find_first_of("dD") != std::string_view::npos) {
    unit = 86400;
  } else if (word.find_first_of("hH") != std::string_view::npos) {
    unit = 3600;
  } else if (word.find_first_of("mM") != std::string_view::npos) {
    unit = 60;
  }
  constexpr t_zqapi_int64 top = std::numeric_limits<t_zqapi_int64>::max();
  // Saturates at plus or minus the maximum instead of overflowing the product.
  if (value > top / unit) return top;
  if (value < -(top / unit)) return -top;
  return value * unit;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (t_zqapi_size i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

t_zqapi_int type_of(std::string_view letter) {
  // A letter of more than one character never matches a type.
  if (letter.size() != 1) return def_zqapi_sdp_type_unknown;
  for (const letter_row &row : def_letter_table)
    if (row.letter == lower(letter.front())) return row.type;
  return def_zqapi_sdp_type_unknown;
}

bool is_media_line(std::string_view line) { return line.size() >= 2 && lower(line[0]) == 'm' && line[1] == '='; }

void free_record(ts_zqapi_sdp_list *line) {
  if (line == nullptr) return;
  // Fields that were never filled are null, because allocate zeroes every record, and std::free
  // ignores null.
  for (char *text : {line->letter, line->value, line->o.username, line->o.session_id, line->o.session_version,
                     line->o.network_type, line->o.address_type, line->o.address, line->text, line->c.network_type,
                     line->c.address_type, line->c.connection_address, line->c.address, line->b.type, line->k.method,
                     line->k.key, line->a.name, line->a.value, line->a.rtpmap.encoding_name, line->a.rtpmap.extra,
                     line->a.fmtp.parameters, line->m.media, line->m.protocol, line->m.formats})
    std::free(text);
  for (auto *o = line->r.offset; o != nullptr;) {
    auto *next = o->next;
    std::free(o);
    o = next;
  }
  for (auto *z = line->z.list; z != nullptr;) {
    auto *next = z->next;
    std::free(z);
    z = next;
  }
  for (auto *f = line->a.fmtp.list; f != nullptr;) {
    auto *next = f->next;
    std::free(f->name);
    std::free(f->value);
    std::free(f);
    f = next;
  }
  for (auto *f = line->m.fmt; f != nullptr;) {
    auto *next = f->next;
    std::free(f);
    f = next;
  }
  std::free(line);
}

// Builds one record within what is left of the memory bound.  A failed
// allocation is reported and leaves its field empty (or drops its entry);
// running past the bound marks the builder, and the caller drops the line.
class record_builder {
 public:
  // budget is what remains of the memory bound for this one record. Once over_ is set it stays
  // set, and every later allocation returns null.
  explicit record_builder(t_zqapi_size budget) : budget_(budget) {}

  void *allocate(t_zqapi_size size, const char *expression) {
    if (over_) return nullptr;
    const t_zqapi_size cost = size + def_allocation_overhead;
    // Written as budget_ - used_ because used_ never exceeds budget_. With budget 100 and used 60,
    // a 30-byte request costs 46, which is more than 40, so the builder goes over.
    if (cost > budget_ - used_) {
      over_ = true;
      return nullptr;
    }
    void *memory = g_zqapi_sdp_malloc(size);
    // A failed malloc is reported but does not set over_, so the caller keeps going with this
    // field left null.
    if (memory == nullptr) {
      ZQAPI_FAIL(expression);
      return nullptr;
    }
    used_ += cost;
    // Zeroing leaves every unset pointer null, every next link null and every number 0.
    // free_record and list_tail depend on this.
    std::memset(memory, 0, size);
    return memory;
  }
  char *text(std::string_view text) {
    // One extra byte for the terminator, so an empty view becomes an allocated empty string rather
    // than null.
    auto *copy = static_cast<char *>(allocate(text.size() + 1, def_null_string));
    if (copy != nullptr) {
      if (!text.empty()) std::memcpy(copy, text.data(), text.size());
      copy[text.size()] = '\0';
    }
    return copy;
  }
  template <class Entry>
  Entry *entry(const char *expression) {
    return static_cast<Entry *>(allocate(sizeof(Entry), expression));
  }
  bool over() const { return over_; }
  t_zqapi_size used() const { return used_; }

 private:
  t_zqapi_size budget_;
  t_zqapi_size used_ = 0;
  bool over_ = false;
};

// Appends entries to a singly linked list, at most def_zqapi_sdp_max_entries.
template <class Entry>
class list_tail {
 public:
  // link_ always points at the pointer the next entry goes into: the list head first, then the
  // last entry's next.
  explicit list_tail(Entry **head) : link_(head) {}
  bool full() const { return count_ >= def_zqapi_sdp_max_entries; }
  void append(Entry *entry) {
    *link_ = entry;
    link_ = &entry->next;
    ++count_;
  }

 private:
  Entry **link_;
  t_zqapi_uint count_ = 0;
};

void parse_o(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->o.username = b.text(next_word(rest));
  line->o.session_id = b.text(next_word(rest));
  line->o.session_version = b.text(next_word(rest));
  line->o.network_type = b.text(next_word(rest));
  line->o.address_type = b.text(next_word(rest));
  // The address takes everything after the fifth word, blanks inside it included.
  line->o.address = b.text(rest);
}

void parse_c(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->c.network_type = b.text(next_word(rest));
  const std::string_view address_type = next_word(rest);
  line->c.address_type = b.text(address_type);
  const std::string_view connection = next_word(rest);
  line->c.connection_address = b.text(connection);
  std::string_view parts;
  // connection_address keeps the whole word, and address gets only the part before the first "/".
  line->c.address = b.text(split_at(connection, '/', &parts));
  bool more = false;
  const std::string_view first = split_at(parts, '/', &parts, &more);
  // IPv6 addresses carry no TTL: their only "/" part is the address count.
  if (equal_ignoring_case(address_type, "IP6")) {
    line->c.address_count = read_int(first);
  } else {
    line->c.ttl = read_int(first);
    if (more) line->c.address_count = read_int(parts);
  }
}

void parse_r(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->r.repeat_interval = read_typed_time(next_word(rest));
  line->r.active_duration = read_typed_time(next_word(rest));
  list_tail<ts_zqapi_sdp_context_r_offset_from_start_time> tail(&line->r.offset);
  // Each pass uses up one word even when allocation fails, so the loop always ends.
  while (!rest.empty() && !tail.full()) {
    const t_zqapi_int64 offset = read_typed_time(next_word(rest));
    auto *entry = b.entry<ts_zqapi_sdp_context_r_offset_from_start_time>(
        "s_offset != ((struct ts_zqapi_sdp_context_r_offset_from_start_time *)0)");
    if (entry == nullptr) continue;
    entry->offset = offset;
    tail.append(entry);
  }
}

void parse_z(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  list_tail<ts_zqapi_sdp_context_z_list> tail(&line->z.list);
  while (!rest.empty() && !tail.full()) {
    const t_zqapi_int64 time = read_typed_time(next_word(rest));
    const std::string_view offset = next_word(rest);
    auto *entry = b.entry<ts_zqapi_sdp_context_z_list>("s_z != ((struct ts_zqapi_sdp_context_z_list *)0)");
    if (entry == nullptr) continue;
    entry->adjustment_time = time;
    // Words are taken in pairs. "2882844526 -1h 2898848070 0" gives (2882844526, -3600) and
    // (2898848070, 0), and a trailing time with no offset gets offset 0.
    entry->offset = offset.empty() ? 0 : read_typed_time(offset);
    tail.append(entry);
  }
}

void parse_rtpmap(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->a.rtpmap.payload_type = read_format(next_word(rest));
  std::string_view encoding = next_word(rest);
  std::string_view parts;
  // "97 opus/48000/2" gives payload_type 97, encoding_name "opus", clock_rate 48000 and
  // encoding_parameters 2.
  line->a.rtpmap.encoding_name = b.text(trim(split_at(encoding, '/', &parts)));
  bool more = false;
  const std::string_view clock_rate = split_at(parts, '/', &parts, &more);
  line->a.rtpmap.clock_rate = read_int(clock_rate);
  if (more) line->a.rtpmap.encoding_parameters = read_int(parts);
  const std::string_view extra = next_word(rest);
  // Only one word after the encoding is kept as extra; anything beyond it is not stored.
  if (!extra.empty()) line->a.rtpmap.extra = b.text(extra);
}

void parse_fmtp(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->a.fmtp.format = read_format(next_word(rest));
  // parameters keeps the raw text after the format number. The loop below then splits that text at
  // ";" into name and value entries.
  line->a.fmtp.parameters = b.text(rest);
  list_tail<ts_zqapi_sdp_context_a_fmtp_list> tail(&line->a.fmtp.list);
  while (!rest.empty() && !tail.full()) {
    // After the last piece split_at empties rest, which ends the loop. Empty pieces, as from ";;"
    // or a trailing ";", are skipped.
    const std::string_view piece = trim(split_at(rest, ';', &rest));
    if (piece.empty()) continue;
    std::string_view value;
    bool has_value = false;
    const std::string_view name = trim(split_at(piece, '=', &value, &has_value));
    auto *entry = b.entry<ts_zqapi_sdp_context_a_fmtp_list>("s_fmtp != ((struct ts_zqapi_sdp_context_a_fmtp_list *)0)");
    if (entry == nullptr) continue;
    entry->name = b.text(name);
    // A piece with no "=" gets a name and a null value.
    if (has_value) entry->value = b.text(trim(value));
    if (entry->name == nullptr || (has_value && entry->value == nullptr)) {
      // Half an entry would read as another parameter: drop it whole.
      std::free(entry->name);
      std::free(entry->value);
      std::free(entry);
      continue;
    }
    tail.append(entry);
  }
}

void parse_a(record_builder &b, ts_zqapi_sdp_list *line, std::string_view value) {
  std::string_view rest;
  bool has_value = false;
  // Without ":" the attribute is a bare flag: its name is set and its value stays null.
  const std::string_view name = trim(split_at(value, ':', &rest, &has_value));
  line->a.name = b.text(name);
  if (!has_value) return;
  rest = trim(rest);
  line->a.value = b.text(rest);
  // rtpmap and fmtp are matched in any case and parsed from the trimmed value, which also stays
  // whole in a.value.
  if (equal_ignoring_case(name, "rtpmap")) {
    parse_rtpmap(b, line, rest);
  } else if (equal_ignoring_case(name, "fmtp")) {
    parse_fmtp(b, line, rest);
  }
}

void parse_m(record_builder &b, ts_zqapi_sdp_list *line, std::string_view rest) {
  line->m.media = b.text(next_word(rest));
  std::string_view count;
  bool has_count = false;
  // "video 49170/2 RTP/AVP 96 97" gives port 49170, port_count 2, protocol "RTP/AVP", formats "96
  // 97", and fmt entries 96 and 97.
  const std::string_view port = split_at(next_word(rest), '/', &count, &has_count);
  line->m.port = read_int(port);
  if (has_count) line->m.port_count = read_int(count);
  line->m.protocol = b.text(next_word(rest));
  line->m.formats = b.text(rest);
  list_tail<ts_zqapi_sdp_context_m_fmt_list> tail(&line->m.fmt);
  while (!rest.empty() && !tail.full()) {
    const std::string_view word = next_word(rest);
    // Formats that are not payload type numbers (as for non-RTP transports)
    // stay in the text only.
    if (!all_digits(word)) continue;
    auto *entry = b.entry<ts_zqapi_sdp_context_m_fmt_list>("s_fmt != ((struct ts_zqapi_sdp_context_m_fmt_list *)0)");
    if (entry == nullptr) continue;
    entry->format = read_int(word);
    tail.append(entry);
  }
}

void parse_fields(record_builder &b, ts_zqapi_sdp_list *line, std::string_view value) {
  // Sub-parsers take rest by value; only the b= and k= cases below reuse it as the text after ":".
  std::string_view rest = value;
  switch (line->type) {
    case def_zqapi_sdp_type_v:
      // A v= value that is not a number reads as 0.
      line->v.version = read_int(value);
      break;
    case def_zqapi_sdp_type_o:
      parse_o(b, line, rest);
      break;
    case def_zqapi_sdp_type_s:
    case def_zqapi_sdp_type_i:
    case def_zqapi_sdp_type_u:
    case def_zqapi_sdp_type_e:
    case def_zqapi_sdp_type_p:
      line->text = b.text(value);
      break;
    case def_zqapi_sdp_type_c:
      parse_c(b, line, rest);
      break;
    case def_zqapi_sdp_type_b: {
      // "AS:128" gives type "AS" and bandwidth 128; without ":" the whole value becomes the type
      // and bandwidth is 0.
      const std::string_view type = trim(split_at(value, ':', &rest));
      line->b.type = b.text(type);
      line->b.bandwidth = read_int64(rest);
      break;
    }
    case def_zqapi_sdp_type_t:
      line->t.start_time = read_int64(next_word(rest));
      line->t.stop_time = read_int64(next_word(rest));
      break;
    case def_zqapi_sdp_type_r:
      parse_r(b, line, rest);
      break;
    case def_zqapi_sdp_type_z:
      parse_z(b, line, rest);
      break;
    case def_zqapi_sdp_type_k: {
      bool has_key = false;
      // The key is stored only when ":" is present; "k=prompt" leaves key null.
      const std::string_view method = trim(split_at(value, ':', &rest, &has_key));
      line->k.method = b.text(method);
      if (has_key) line->k.key = b.text(rest);
      break;
    }
    case def_zqapi_sdp_type_a:
      parse_a(b, line, value);
      break;
    case def_zqapi_sdp_type_m:
      parse_m(b, line, rest);
      break;
    // Lines of unknown type keep only their letter and value text.
    default:
      break;
  }
}

void drop_line(ts_zqapi_sdp *sdp, bool media_line) {
  ++sdp->dropped_lines;
  if (media_line) {
    ++sdp->dropped_media;
    // Dropping an m= line also drops every following non-media line, until an m= line is accepted,
    // so those lines are never filed under another section.
    sdp->state->skip_section = true;
  }
}

void too_long(ts_zqapi_sdp *sdp, bool media_line) {
  // The report is made for each line that is too long, not just once.
  ZQAPI_FAILF("sdp line too long - dropped [limit=%lu bytes]", static_cast<unsigned long>(def_zqapi_sdp_max_line_size));
  drop_line(sdp, media_line);
}

void truncate_rest(ts_zqapi_sdp *sdp, bool media_line, const char *why) {
  ZQAPI_FAILF("sdp too large - rest dropped [%s, lines=%u]", why, sdp->line_count);
  // From here on take_line drops and counts every line.
  sdp->state->truncated = true;
  drop_line(sdp, media_line);
}

// One complete line, without its line end.
void take_line(ts_zqapi_sdp *sdp, std::string_view text) {
  zqapi_sdp_state &state = *sdp->state;
  // Blank lines (such as a description's closing CR LF pair) are no lines.
  if (text.empty()) return;
  // Decided before any check, so any drop of an m= line also counts in dropped_media and starts
  // skipping its section.
  const bool media_line = is_media_line(text);
  if (state.truncated) return drop_line(sdp, media_line);
  if (text.size() > def_zqapi_sdp_max_line_size) return too_long(sdp, media_line);
  if (media_line) {
    if (sdp->media_count >= def_zqapi_sdp_max_media) {
      // The media limit is reported once per description; the lines dropped after it are still
      // counted.
      if (!state.media_reported) {
        ZQAPI_FAILF("too many media - later media dropped [limit=%d]", def_zqapi_sdp_max_media);
        state.media_reported = true;
      }
      return drop_line(sdp, true);
    }
    // An accepted m= line ends the skipping of an earlier dropped section.
    state.skip_section = false;
  } else if (state.skip_section) {
    return drop_line(sdp, false);
  }
  // Checked before any allocation, so the line limit truncates without touching the memory bound.
  if (sdp->line_count >= def_zqapi_sdp_max_lines) return truncate_rest(sdp, media_line, "too many lines");

  // The bound covers every record already kept, so each line may spend only what the lines before
  // it left.
  record_builder b(def_zqapi_sdp_max_memory - state.memory);
  auto *line = static_cast<ts_zqapi_sdp_list *>(b.allocate(sizeof(ts_zqapi_sdp_list), "s_new != ((struct ts_zqapi_sdp_list *)0)"));
  if (line == nullptr) {
    // Running over the bound ends the description. A plain malloc failure drops just this line.
    if (b.over()) return truncate_rest(sdp, media_line, "too much memory");
    ZQAPI_FAIL("s_list != ((struct ts_zqapi_sdp_list *)0)");
    return drop_line(sdp, media_line);
  }
  // "a=rtpmap:96 H264/90000" gives letter "a" and value "rtpmap:96 H264/90000". A line without "="
  // keeps the whole text as letter and an empty value.
  const t_zqapi_size equals = text.find('=');
  const std::string_view letter = text.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
  line->letter = b.text(letter);
  line->value = b.text(value);
  // A line without "=" has no letter to type it by.
  line->type = equals == std::string_view::npos ? def_zqapi_sdp_type_unknown : type_of(letter);
  // An m= line takes the index it is about to add; other lines take the index of the last accepted
  // m= line, or -1 at session level. For example, the a= lines after the second m= line get 1.
  line->media = media_line ? sdp->media_count : (sdp->media_count > 0 ? sdp->media_count - 1 : -1);
  parse_fields(b, line, value);
  if (b.over()) {
    // A record that went over is freed whole, and none of its bytes count toward memory.
    free_record(line);
    return truncate_rest(sdp, media_line, "too much memory");
  }
  state.memory += b.used();
  // tail is null only while the list is empty; after that, appends go through tail with no walk.
  if (sdp->tail == nullptr) {
    sdp->list = line;
  } else {
    sdp->tail->next = line;
  }
  sdp->tail = line;
  ++sdp->line_count;
  if (media_line) ++sdp->media_count;
}

// Takes every complete line the reader holds, then bounds the unfinished one.
void take_lines(ts_zqapi_sdp *sdp) {
  std::string_view line;
  while (zqapi_pop_buffer_line_view(sdp->readline, &line) == 1) take_line(sdp, line);
  // What is left has no line end yet. Once it passes the line limit it is dropped now, rather than
  // waiting for its end.
  if (zqapi_get_buffer_size(sdp->readline) > def_zqapi_sdp_max_line_size) {
    const t_zqapi_int first = zqapi_peek_buffer_byte(sdp->readline, 0);
    const t_zqapi_int second = zqapi_peek_buffer_byte(sdp->readline, 1);
    // Peeks at the first two bytes so a dropped m= line still drops its section.
    too_long(sdp, (first == 'm' || first == 'M') && second == '=');
    zqapi_flush_buffer(sdp->readline);
    // zqapi_push_sdp then skips bytes up to the next CR or LF, which lie outside the reader.
    sdp->state->discarding = true;
  }
}

void free_lines(ts_zqapi_sdp *sdp) {
  for (ts_zqapi_sdp_list *line = sdp->list; line != nullptr;) {
    ts_zqapi_sdp_list *next = line->next;
    free_record(line);
    line = next;
  }
  sdp->list = nullptr;
  sdp->tail = nullptr;
}

bool same_section(const ts_zqapi_sdp_list *line, t_zqapi_int media, t_zqapi_int type) {
  return line->type == type && line->media == media;
}

}  // namespace

ts_zqapi_sdp *zqapi_open_sdp() {
  auto *sdp = static_cast<ts_zqapi_sdp *>(std::calloc(1, sizeof(ts_zqapi_sdp)));
  // nothrow new, so a failed allocation shows up as null just as calloc's does. The calloc leaves
  // list, tail, counts and readline zero, and the reader is opened on the first push.
  if (sdp != nullptr) sdp->state = new (std::nothrow) zqapi_sdp_state;
  if (sdp == nullptr || sdp->state == nullptr) {
    std::free(sdp);
    ZQAPI_FAIL("s_sdp != ((struct ts_zqapi_sdp *)0)");
    return nullptr;
  }
  sdp->push = zqapi_push_sdp;
  return sdp;
}

t_zqapi_ssize zqapi_push_sdp(ts_zqapi_sdp *sdp, const void *data, t_zqapi_size size) {
  // A null sdp gives -1. Other failures below give 0, meaning nothing was taken.
  if (!ZQAPI_CHECK(sdp != nullptr, "s_sdp != ((struct ts_zqapi_sdp *)0)")) return -1;
  if (sdp->readline == nullptr) {
    sdp->readline = zqapi_open_buffer();
    if (!ZQAPI_CHECK(sdp->readline != nullptr, "s_sdp->readline != __zqapi_null__")) return 0;
  }
  zqapi_sdp_state &state = *sdp->state;
  if (data == nullptr || size == 0) {
    // The closing push: a last line that had no line end.
    if (state.discarding) {
      state.discarding = false;
      return 0;
    }
    const t_zqapi_size left = zqapi_get_buffer_size(sdp->readline);
    if (left > 0) {
      state.last.resize(left);
      // The rest of the bytes are copied out because take_line takes a view. The copy is released
      // right after, so the string does not keep the memory.
      zqapi_pop_buffer_ex(sdp->readline, state.last.data(), left, def_zqapi_buffer_all_or_nothing);
      take_line(sdp, state.last);
      state.last.clear();
      state.last.shrink_to_fit();
    }
    return 0;
  }
  const auto *bytes = static_cast<const char *>(data);
  t_zqapi_size at = 0;
  while (at < size) {
    if (state.discarding) {
      // The rest of a dropped line goes nowhere; its line end ends the drop.
      while (at < size && bytes[at] != '\r' && bytes[at] != '\n') ++at;
      // The whole chunk belonged to the dropped line; discarding stays set for the next push.
      if (at == size) break;
      state.discarding = false;
    }
    // Example: a 150000-byte push goes in as 65536, 65536 and 18928 bytes, and complete lines are
    // taken after each slice.
    const t_zqapi_size slice = size - at < def_push_slice ? size - at : def_push_slice;
    // If the reader refuses bytes, the push returns 0 even when earlier slices were already
    // parsed.
    if (zqapi_push_buffer(sdp->readline, bytes + at, slice) <= 0) return 0;
    at += slice;
    take_lines(sdp);
  }
  // A normal push reports every byte as taken, dropped ones included.
  return static_cast<t_zqapi_ssize>(size);
}

ts_zqapi_sdp *zqapi_close_sdp(ts_zqapi_sdp *sdp) {
  if (sdp == nullptr) return nullptr;
  free_lines(sdp);
  zqapi_close_buffer(sdp->readline);
  delete sdp->state;
  std::free(sdp);
  // Returns null so a caller can clear its pointer in the same statement.
  return nullptr;
}

t_zqapi_int zqapi_sdp_name_equal(const char *name, std::string_view word) {
  // A null name, such as one whose copy failed, and an empty word never match.
  if (name == nullptr || word.empty()) return 0;
  return equal_ignoring_case(name, word) ? 1 : 0;
}

// Returns the first a= line with this name in the given section, in list order. Pass -1 for
// session-level attributes.
const ts_zqapi_sdp_list *zqapi_find_sdp_attribute(const ts_zqapi_sdp *sdp, t_zqapi_int media, std::string_view name) {
  if (sdp == nullptr) return nullptr;
  for (const ts_zqapi_sdp_list *line = sdp->list; line != nullptr; line = line->next)
    if (same_section(line, media, def_zqapi_sdp_type_a) && zqapi_sdp_name_equal(line->a.name, name)) return line;
  return nullptr;
}

// Matches the rtpmap line of the given section by payload type. Lines whose payload type was not a
// number hold -1, so asking for 0 never finds them.
const ts_zqapi_sdp_list *zqapi_find_sdp_rtpmap(const ts_zqapi_sdp *sdp, t_zqapi_int media, t_zqapi_int payload_type) {
  if (sdp == nullptr) return nullptr;
  for (const ts_zqapi_sdp_list *line = sdp->list; line != nullptr; line = line->next)
    if (same_section(line, media, def_zqapi_sdp_type_a) && zqapi_sdp_name_equal(line->a.name, "rtpmap") &&
        line->a.rtpmap.payload_type == payload_type)
      return line;
  return nullptr;
}

// Finds the fmtp line of the given section by format number, with the same -1 rule as rtpmap.
const ts_zqapi_sdp_list *zqapi_find_sdp_fmtp(const ts_zqapi_sdp *sdp, t_zqapi_int media, t_zqapi_int format) {
  if (sdp == nullptr) return nullptr;
  for (const ts_zqapi_sdp_list *line = sdp->list; line != nullptr; line = line->next)
    if (same_section(line, media, def_zqapi_sdp_type_a) && zqapi_sdp_name_equal(line->a.name, "fmtp") &&
        line->a.fmtp.format == format)
      return line;
  return nullptr;
}

// Returns the value of the first parameter with this name, in any case. The result is null both
// when the name is absent and when the parameter had no "=".
const char *zqapi_get_sdp_fmtp_value(const ts_zqapi_sdp_list *fmtp, std::string_view name) {
  if (fmtp == nullptr) return nullptr;
  for (const ts_zqapi_sdp_context_a_fmtp_list *entry = fmtp->a.fmtp.list; entry != nullptr; entry = entry->next)
    if (zqapi_sdp_name_equal(entry->name, name)) return entry->value;
  return nullptr;
}

// Media indexes count accepted m= lines from 0, so index n finds the (n+1)-th kept section.
const ts_zqapi_sdp_list *zqapi_find_sdp_media(const ts_zqapi_sdp *sdp, t_zqapi_int media) {
  if (sdp == nullptr) return nullptr;
  for (const ts_zqapi_sdp_list *line = sdp->list; line != nullptr; line = line->next)
    if (same_section(line, media, def_zqapi_sdp_type_m)) return line;
  return nullptr;
}
