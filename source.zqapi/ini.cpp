/*
 * Parses INI text, pushed in pieces of any size, into the sections, entries and environment
 * entries held by ts_zqapi_ini. zqapi_ini_push keeps only the unfinished tail in the per-object
 * fifo, and split_lines cuts whole logical lines out of the text. zqapi_ini_do_parse_line reads
 * each line's comma-separated items through line_reader, appending sections and nodes and
 * substituting "$" references from the environment entries and the alias indexes. The loaders turn
 * a file, standard input or a stream URL into a packet source, and zqapi_ini_push_source drains it
 * into zqapi_ini_push. The text ends with a push of size 0, which parses the last line; after
 * that, further data is refused.
 */
#include "source.zqapi/ini.h"
#include "source.zqapi/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

// The process environment, the array of "NAME=value" strings that zqapi_ini_load_env copies.
extern char **environ;

// The "$name" entries of one scope by name, the latest of each name kept, so
// a reference costs the length of the name it matches, not the number of
// entries.
class zqapi_ini_alias_index {
 public:
  // Leaves only the root cell, so no name from the previous section can be found any more;
  // add_section calls it at each header.
  void clear() { cells_.assign(1, cell{}); }
  // Walks the trie one name byte at a time and adds a cell for each byte not yet present; the last
  // cell gets the node. Adding a name again therefore replaces the earlier entry and its order.
  // Adding "ab" to an index that holds "a" adds one cell under the cell of "a".
  void add(ts_zqapi_ini_node *node, t_zqapi_uint64 order) {
    std::uint32_t at = 0;
    for (const char *p = node->name; *p != '\0'; ++p) {
      const auto byte = static_cast<unsigned char>(*p);
      std::uint32_t next = child(at, byte);
      if (next == 0) {
        next = static_cast<std::uint32_t>(cells_.size());
        cells_[at].next.emplace_back(byte, next);
        cells_.emplace_back();
      }
      at = next;
    }
    if (at == 0) return;  // an empty name is never referred to
    cells_[at].node = node;
    cells_[at].order = order;
  }
  // Calls found(node, order, length) for every name that begins text.
  template <class Found>
  void prefixes(const unsigned char *text, t_zqapi_size left, Found found) const {
    // Follows text from the root and reports each cell with a node on the way. With "a" and "ab"
    // indexed, text "abc" reports lengths 1 and then 2. It stops at the first byte without a
    // child, or after left bytes.
    std::uint32_t at = 0;
    for (t_zqapi_size length = 0; length < left; ++length) {
      at = child(at, text[length]);
      if (at == 0) return;
      if (cells_[at].node != nullptr) found(cells_[at].node, cells_[at].order, length + 1);
    }
  }

 private:
  // One trie cell: its children by byte, and the node and order of the name that ends here (node
  // is null when none does).
  struct cell {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    ts_zqapi_ini_node *node = nullptr;
    t_zqapi_uint64 order = 0;
  };
  // Finds the child by a linear scan. 0 means none, which cannot be confused with a real child
  // because cell 0 is the root and is never a child.
  std::uint32_t child(std::uint32_t at, unsigned char byte) const {
    for (const auto &[key, index] : cells_[at].next) {
      if (key == byte) return index;
    }
    return 0;
  }
  // Cell 0 is the root and exists from the start.
  std::vector<cell> cells_{1};
};

// Everything the parser carries from one push to the next.
struct zqapi_ini_fifo {
  std::string bytes;     // pushed text from the start of the unfinished line
  t_zqapi_size scan = 0;  // bytes before this offset are whole units that end no line
  unsigned long escaped_breaks = 0;  // continuations inside the unfinished line
  bool utf8_cut = false;             // a UTF-8 sequence of the unfinished line was cut short
  bool failed = false;
  ts_zqapi_ini_section *current = nullptr;  // section new entries go to
  // Last node of the current section, used to link section_next; null while the section has no
  // node yet.
  ts_zqapi_ini_node *section_last = nullptr;
  // Last node of the line being parsed, used to link line_next; reset at each line.
  ts_zqapi_ini_node *line_last = nullptr;
  zqapi_ini_alias_index unnamed_aliases;  // in sections without a name: always in scope
  zqapi_ini_alias_index current_aliases;  // in the current, named section
  // Counts the entries added to either alias index, giving each a rising order so that the latest
  // in file order can win.
  t_zqapi_uint64 alias_count = 0;
  // Name and value of the item being read, reused from item to item.
  std::string name;
  std::string value;
};

namespace {

// Byte classes for split_lines. Every byte except a backslash, CR, LF or a UTF-8 lead byte is
// plain and is skipped in one tight loop.
enum : unsigned char { def_plain = 0, def_escape = 1, def_break = 2, def_lead = 3 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> table{};
  table['\\'] = def_escape;
  table['\r'] = def_break;
  table['\n'] = def_break;
  // Lead bytes are 0xC0 through 0xF7; continuation bytes and 0xF8 and above stay plain, matching
  // utf8_extra's 0 for them.
  for (int c = 0xC0; c < 0xF8; ++c) table[static_cast<std::size_t>(c)] = def_lead;
  return table;
}
constexpr std::array<unsigned char, 256> def_class = make_classes();

bool is_break(unsigned char c) { return c == '\r' || c == '\n'; }
// CR LF and LF CR are one line break each.
bool is_break_pair(unsigned char first, unsigned char second) {
  return (first == '\r' && second == '\n') || (first == '\n' && second == '\r');
}
// Space, or any byte from tab to CR (tab, LF, VT, FF, CR).
bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Continuation bytes a UTF-8 lead byte announces (0 for any other byte).
int utf8_extra(unsigned char c) {
  // Example: 0xE2 gives 2, 0xF0 gives 3, and a continuation byte such as 0x80 gives 0.
  if ((c & 0xE0) == 0xC0) return 1;
  if ((c & 0xF0) == 0xE0) return 2;
  if ((c & 0xF8) == 0xF0) return 3;
  return 0;
}

// Returns a NUL-terminated malloc copy of length bytes, or null when allocation fails; each caller
// checks for null.
char *copy_text(const char *text, t_zqapi_size length) {
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
char *copy_text(const char *text) { return copy_text(text, std::strlen(text)); }

// Why read_text stopped: at a comma, at a header's "]", at a name's "=" or ":", at the end of the
// line or a comment, inside an unclosed quote, or at a backslash that is the last byte.
enum class stop { comma, close, value, eol, quote_open, dangling };

// One logical line: the items between commas, read unit by unit.
class line_reader {
 public:
  // Reads the range from begin to end, which excludes the line break; fifo supplies the alias
  // indexes in scope.
  line_reader(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const unsigned char *begin, const unsigned char *end)
      : ini_(ini), fifo_(fifo), pos_(begin), end_(end) {}

  // Blanks, and continuations (a backslash before a line break), between items.
  void skip_blanks() {
    while (pos_ < end_) {
      if (is_blank(*pos_)) {
        ++pos_;
      } else if (*pos_ == '\\' && pos_ + 1 < end_ && is_break(pos_[1])) {
        // Skips the backslash and the break byte. The other half of a CR LF pair, if there is one,
        // is a blank and goes on the next turn.
        pos_ += 2;
      } else {
        break;
      }
    }
  }
  // "#" and ";" start a comment that runs to the end of the line.
  bool at_item_end() const { return pos_ >= end_ || *pos_ == '#' || *pos_ == ';'; }
  bool take(unsigned char c) {
    if (pos_ < end_ && *pos_ == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads a name (value_phase false) or a value into out, dropping the blanks
  // that only lead to a delimiter or the end of the line.
  stop read_text(bool header, bool value_phase, std::string &out, t_zqapi_uint &flags) {
    out.clear();
    // keep is the length out is cut to at a delimiter or at the end. It moves past every byte that
    // is escaped, quoted, substituted or not a blank, so trailing blanks go and quoted ones stay.
    // Example: "a b  =" gives the name "a b".
    t_zqapi_size keep = 0;
    // Holds the opening quote byte while inside a quoted span, else 0; quote bytes themselves
    // never reach out.
    unsigned char quote = 0;
    const auto marker = static_cast<unsigned char>(ini_->config->env_marker);
    while (pos_ < end_) {
      const unsigned char c = *pos_;
      // A backslash takes the next byte literally, whatever it is, even inside quotes. A backslash
      // that is the last byte of the line is reported as dangling.
      if (c == '\\') {
        if (pos_ + 1 >= end_) {
          pos_ = end_;
          return stop::dangling;
        }
        out.push_back(static_cast<char>(pos_[1]));
        keep = out.size();
        pos_ += 2;
        continue;
      }
      // Inside quotes only the matching quote byte is special. Delimiters and comment signs count
      // as text, but a marker still substitutes.
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
          keep = out.size();
          ++pos_;
          continue;
        }
      } else {
        if (c == '"' || c == '\'') {
          quote = c;
          keep = out.size();
          ++pos_;
          continue;
        }
        // The delimiters are a comma always, "]" in a header, the name's "=" (":" in a header)
        // only before the value, and "#" or ";", which end the line as a comment.
        const bool end_here = c == ',' || (header && c == ']') ||
                              (!value_phase && (header ? c == ':' : c == '=')) || c == '#' || c == ';';
        if (end_here) {
          // Trailing blanks are dropped before any delimiter.
          out.resize(keep);
          if (c == '#' || c == ';') {
            pos_ = end_;
            return stop::eol;
          }
          ++pos_;
          if (c == ',') return stop::comma;
          if (header && c == ']') return stop::close;
          return stop::value;
        }
      }
      // A marker without a matching reference falls through and is kept as text.
      if (value_phase && c == marker && substitute(out, flags)) {
        keep = out.size();
        continue;
      }
      out.push_back(static_cast<char>(c));
      // Unquoted blanks go into out but not into keep, so they survive only when a kept byte
      // follows them.
      if (quote != 0 || !is_blank(c)) keep = out.size();
      ++pos_;
    }
    // An unclosed quote fails the whole line; the caller reports it.
    if (quote != 0) return stop::quote_open;
    out.resize(keep);
    return stop::eol;
  }

 private:
  // At an environment marker: "${NAME}" from the environment entries and, with
  // aliases on, "$(name)" or "$name" from the "$name" entries in scope; the
  // last match in file order wins.
  bool substitute(std::string &out, t_zqapi_uint &flags) {
    // after is the first byte past the marker, and left counts the bytes from there to the end of
    // the line.
    const unsigned char *after = pos_ + 1;
    const auto left = static_cast<t_zqapi_size>(end_ - after);
    const char *value = nullptr;
    t_zqapi_size length = 0;
    // For "${NAME}", the environment list is scanned for a name that fits between the braces.
    // length covers the marker, the braces and the name, so "${HOME}" consumes 7 bytes.
    if (left >= 2 && *after == '{') {
      for (ts_zqapi_ini_node *env = ini_->info->env_head; env != nullptr; env = env->next) {
        const t_zqapi_size name_length = std::strlen(env->name);
        // Requiring left >= name_length + 2 keeps the read of the closing brace inside the line.
        if (left >= name_length + 2 && after[name_length + 1] == '}' &&
            std::memcmp(after + 1, env->name, name_length) == 0) {
          value = env->value;
          length = name_length + 3;
          break;
        }
      }
    }
    // Both forms are tried in both indexes, and all matches compete by order alone, not by length.
    // With "$a" defined before "$ab", "$abc" takes "ab" and leaves "c"; in the other order it
    // takes "a" and leaves "bc". A match here overrides an environment match.
    if (ini_->config->use_alias != 0) {
      // The latest matching entry in file order wins.
      const ts_zqapi_ini_node *best = nullptr;
      t_zqapi_uint64 best_order = 0;
      t_zqapi_size best_length = 0;
      const auto consider = [&](const ts_zqapi_ini_node *node, t_zqapi_uint64 order, t_zqapi_size reference) {
        if (best == nullptr || order > best_order) {
          best = node;
          best_order = order;
          best_length = reference;
        }
      };
      for (const zqapi_ini_alias_index *index : {&fifo_.unnamed_aliases, &fifo_.current_aliases}) {
        // For "$(name)", the search leaves one byte for the ")", and the reference is the name
        // length plus 3 bytes.
        if (left >= 3 && *after == '(') {
          index->prefixes(after + 1, left - 2, [&](const ts_zqapi_ini_node *node, t_zqapi_uint64 order, t_zqapi_size n) {
            if (after[n + 1] == ')') consider(node, order, n + 3);
          });
        }
        // For "$name", the name runs straight after the marker, so the reference is the name
        // length plus 1.
        index->prefixes(after, left, [&](const ts_zqapi_ini_node *node, t_zqapi_uint64 order, t_zqapi_size n) {
          consider(node, order, n + 1);
        });
      }
      if (best != nullptr) {
        value = best->value;
        length = best_length;
      }
    }
    // Without a match the marker stays a plain byte. An entry without a value still replaces its
    // reference, with nothing.
    if (length == 0) return false;
    if (value != nullptr) out += value;
    // Sets the substituted flag in the item's flags, which add_node or add_section store.
    flags |= def_zqapi_ini_flag_substituted;
    pos_ += length;
    return true;
  }

  ts_zqapi_ini *ini_;
  zqapi_ini_fifo &fifo_;
  const unsigned char *pos_;
  const unsigned char *end_;
};

// Allocates a zeroed section, copies the given name and value (null pointers stay null) and
// appends the section to info's list. If a copy fails, the section is freed (its next is still
// null, so only it goes), null is returned and the list stays unchanged.
ts_zqapi_ini_section *new_section(ts_zqapi_ini_info *info, const std::string *name, const std::string *value,
                                  t_zqapi_uint flags, unsigned long line) {
  auto *section = static_cast<ts_zqapi_ini_section *>(std::calloc(1, sizeof(ts_zqapi_ini_section)));
  if (!ZQAPI_CHECK(section != nullptr, "s_section != ((struct ts_zqapi_ini_section *)0)")) return nullptr;
  section->flags = flags;
  section->line = line;
  if (name != nullptr) section->name = copy_text(name->data(), name->size());
  if (value != nullptr) section->value = copy_text(value->data(), value->size());
  if (!ZQAPI_CHECK((name == nullptr || section->name != nullptr) && (value == nullptr || section->value != nullptr),
                   "s_section->name != ((char *)0)")) {
    zqapi_ini_free_section(section);
    return nullptr;
  }
  if (info->section_tail != nullptr) {
    info->section_tail->next = section;
  } else {
    info->section_head = section;
  }
  info->section_tail = section;
  return section;
}

// A header creates the new current section. Later entries go there, its node list starts empty,
// and the aliases of the previous named section leave scope.
t_zqapi_int add_section(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const std::string *value, t_zqapi_uint flags,
                        unsigned long line) {
  ts_zqapi_ini_section *section = new_section(ini->info, &fifo.name, value, flags, line);
  if (section == nullptr) return -1;
  fifo.current = section;
  fifo.section_last = nullptr;
  fifo.current_aliases.clear();
  return 1;
}

// Appends one entry to three lists at once: the global list through next, the current section's
// list through section_next (headed by section->node), and the current line's list through
// line_next. All three lists share the same nodes, and only the global list frees them.
t_zqapi_int add_node(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const std::string *value, t_zqapi_uint flags,
                     unsigned long line) {
  ts_zqapi_ini_info *info = ini->info;
  if (fifo.current == nullptr) {
    // Entries before any header share one section without name, value or line.
    fifo.current = new_section(info, nullptr, nullptr, 0, 0);
    if (fifo.current == nullptr) return -1;
    fifo.section_last = nullptr;
  }
  auto *node = static_cast<ts_zqapi_ini_node *>(std::calloc(1, sizeof(ts_zqapi_ini_node)));
  if (!ZQAPI_CHECK(node != nullptr, "s_node != ((struct ts_zqapi_ini_node *)0)")) return -1;
  node->name = copy_text(fifo.name.data(), fifo.name.size());
  if (value != nullptr) node->value = copy_text(value->data(), value->size());
  if (!ZQAPI_CHECK(node->name != nullptr && (value == nullptr || node->value != nullptr),
                   "s_node->name != ((char *)0)")) {
    zqapi_ini_free_node(node);
    return -1;
  }
  node->flags = flags;
  node->line = line;
  node->section = fifo.current;
  if (info->node_tail != nullptr) {
    info->node_tail->next = node;
  } else {
    info->node_head = node;
  }
  info->node_tail = node;
  if (fifo.section_last != nullptr) {
    fifo.section_last->section_next = node;
  } else {
    fifo.current->node = node;
  }
  fifo.section_last = node;
  if (fifo.line_last != nullptr) fifo.line_last->line_next = node;
  fifo.line_last = node;
  // An entry named with the env marker ("$name") becomes an alias. Aliases from unnamed sections,
  // including "[]", stay in scope for the whole text; those from a named section stay in scope
  // only until the next header.
  if ((flags & def_zqapi_ini_flag_env) != 0) {
    const char *section_name = fifo.current->name;
    const bool unnamed = section_name == nullptr || section_name[0] == '\0';
    (unnamed ? fifo.unnamed_aliases : fifo.current_aliases).add(node, ++fifo.alias_count);
  }
  return 1;
}

// Parses one logical line; the records made before an error stay.
t_zqapi_int zqapi_ini_do_parse_line(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const unsigned char *begin,
                                    const unsigned char *end, unsigned long line) {
  line_reader reader(ini, fifo, begin, end);
  // line_next links only the items of this line.
  fifo.line_last = nullptr;
  const auto env_marker = static_cast<unsigned char>(ini->config->env_marker);
  const auto keyword_marker = static_cast<unsigned char>(ini->config->keyword_marker);
  // Each round reads one item: an optional "[" for a header, an optional env or keyword marker, a
  // name and, after "=" (":" in a header), a value.
  for (;;) {
    reader.skip_blanks();
    if (reader.at_item_end()) break;
    // Empty items between commas are skipped.
    if (reader.take(',')) continue;
    const bool header = reader.take('[');
    if (header) reader.skip_blanks();
    t_zqapi_uint flags = 0;
    // Only one marker is taken, and the env marker is checked first.
    if (reader.take(env_marker)) {
      flags = def_zqapi_ini_flag_env;
    } else if (reader.take(keyword_marker)) {
      flags = def_zqapi_ini_flag_keyword;
    }
    stop how = reader.read_text(header, false, fifo.name, flags);
    bool has_value = false;
    // A value follows only when the name stopped at its "=" or ":"; otherwise the item has no
    // value (null, not empty).
    if (how == stop::value) {
      reader.skip_blanks();
      how = reader.read_text(header, true, fifo.value, flags);
      has_value = true;
    }
    if (how == stop::dangling) {
      ZQAPI_FAILF("need more multi byte [line=%lu]", line);
      return -1;
    }
    if (how == stop::quote_open) {
      ZQAPI_FAILF("quote not close ! [line=%lu]", line);
      return -1;
    }
    const std::string *value = has_value ? &fifo.value : nullptr;
    if (header) {
      // A header must end at "]"; "[name: value, x]" stops at the comma and fails.
      if (how != stop::close) {
        ZQAPI_FAILF("section not close ! [line=%lu]", line);
        return -1;
      }
      if (add_section(ini, fifo, value, flags, line) < 0) return -1;
    } else if (add_node(ini, fifo, value, flags, line) < 0) {
      return -1;
    }
    // After a comma or a header's "]", more items may follow on the same line, as in "[s] a=1".
    if (how == stop::eol) break;
  }
  // A UTF-8 unit cut by a line break fails the line only after its items are stored.
  if (fifo.utf8_cut) {
    ZQAPI_FAILF("need more ext [line=%lu]", line);
    return -1;
  }
  return 1;
}

t_zqapi_int finish_line(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const unsigned char *begin,
                        const unsigned char *end, unsigned long breaks) {
  ts_zqapi_ini_info *info = ini->info;
  const t_zqapi_int result = zqapi_ini_do_parse_line(ini, fifo, begin, end, info->lines + 1);
  // Escaped breaks count too, so later line numbers stay those of the file.
  info->lines += fifo.escaped_breaks + breaks;
  // Per-line state is reset whether or not the line parsed.
  fifo.escaped_breaks = 0;
  fifo.utf8_cut = false;
  // A failed line makes every later push fail.
  if (result < 0) fifo.failed = true;
  return result;
}

// Splits text[*start..size) into lines, resuming the unit scan at *scan.
// Without `final`, a unit or line break cut by the end of the text waits for
// the next push.  Returns -1 when a line failed.
t_zqapi_int split_lines(ts_zqapi_ini *ini, zqapi_ini_fifo &fifo, const unsigned char *text, t_zqapi_size size,
                        t_zqapi_size &start, t_zqapi_size &scan, bool final) {
  // scan only moves forward over whole units; start marks the first byte of the unfinished line.
  while (true) {
    while (scan < size && def_class[text[scan]] == def_plain) ++scan;
    if (scan >= size) break;
    const unsigned char c = text[scan];
    const unsigned char kind = def_class[c];
    if (kind == def_escape) {
      // A lone backslash at the end of the text waits for more text unless this is the final push.
      if (scan + 1 >= size) {
        if (!final) break;
        scan = size;  // the line reader reports the lone backslash
        break;
      }
      // A backslash before a break is a continuation, so the logical line goes on. When that break
      // ends the text, it may be half of a pair, so the scan waits. Example: "\" CR LF skips 3
      // bytes, "\" LF skips 2.
      if (is_break(text[scan + 1])) {
        if (scan + 2 >= size && !final) break;
        scan += (scan + 2 < size && is_break_pair(text[scan + 1], text[scan + 2])) ? 3 : 2;
        ++fifo.escaped_breaks;
        continue;
      }
      // Any other escaped byte is skipped together with its backslash, so an escaped backslash or
      // break is never seen again.
      scan += 2;
      continue;
    }
    if (kind == def_break) {
      // A break at the very end may be the first half of a CR LF or LF CR
      // pair: the line is parsed once the next byte (or the end) has come.
      if (scan + 1 >= size && !final) break;
      // CR LF or LF CR is one break of 2 bytes; CR CR is two breaks and makes an empty line.
      const t_zqapi_size length = (scan + 1 < size && is_break_pair(c, text[scan + 1])) ? 2 : 1;
      // The line passed on excludes its break bytes.
      if (finish_line(ini, fifo, text + start, text + scan, 1) < 0) return -1;
      scan += length;
      start = scan;
      continue;
    }
    // A UTF-8 unit takes continuation bytes only, so it never swallows a line end.
    const int extra = utf8_extra(c);
    t_zqapi_size taken = 0;
    bool wait = false;
    // Counts continuation bytes up to the number the lead byte announces. At the end of the text,
    // a push that is not final waits and rescans the lead next time; a final push marks the line
    // as cut.
    while (taken < static_cast<t_zqapi_size>(extra)) {
      const t_zqapi_size at = scan + 1 + taken;
      if (at >= size) {
        if (!final) {
          wait = true;
        } else {
          fifo.utf8_cut = true;
        }
        break;
      }
      // A byte that is not of the form 10xxxxxx ends the unit early and is left for the next
      // round; only a line break there marks the unit as cut.
      if ((text[at] & 0xC0) != 0x80) {
        if (is_break(text[at])) fifo.utf8_cut = true;
        break;
      }
      ++taken;
    }
    if (wait) break;
    scan += 1 + taken;
  }
  // On the final push, the rest of the text is a last line without a break and is parsed with no
  // break to count.
  if (final && start < size) {
    const t_zqapi_size end = size;
    const t_zqapi_int result = finish_line(ini, fifo, text + start, text + end, 0);
    start = size;
    scan = size;
    if (result < 0) return -1;
  }
  // Returns 1 after the final push and 2 while more text may come; zqapi_ini_push returns this
  // value unchanged.
  return final ? 1 : 2;
}

// ---- loading ------------------------------------------------------------------

struct fd_source {
  int fd = -1;
  // The fd is not owned; the callers of load_fd close it. data points into buffer and stays valid
  // until the next read.
  unsigned char buffer[4096];
};

// Follows the packet source contract that zqapi_ini_push_source reads: 1 with data, 0 when nothing
// came within wait_ms (also on EINTR or EAGAIN), -1 at end of file, and -2 on a poll or read
// error.
t_zqapi_int fd_source_next(void *context, const void **data, t_zqapi_size *size, t_zqapi_int wait_ms) {
  auto *source = static_cast<fd_source *>(context);
  pollfd wanted{source->fd, POLLIN, 0};
  const int ready = ::poll(&wanted, 1, wait_ms);
  if (ready < 0) return errno == EINTR ? 0 : -2;
  if (ready == 0) return 0;
  const ssize_t got = ::read(source->fd, source->buffer, sizeof(source->buffer));
  if (got < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -2;
  if (got == 0) return -1;
  *data = source->buffer;
  *size = static_cast<t_zqapi_size>(got);
  return 1;
}

t_zqapi_int load_fd(ts_zqapi_ini *ini, int fd) {
  // Allocated on the heap with its 4096-byte buffer and freed once the text is pushed, whatever
  // the result.
  auto *source = new (std::nothrow) fd_source;
  if (!ZQAPI_CHECK(source != nullptr, "s_source != ((struct fd_source *)0)")) return -1;
  source->fd = fd;
  const ts_zqapi_ini_packet_source packets{source, fd_source_next};
  const t_zqapi_int result = zqapi_ini_push_source(ini, &packets);
  delete source;
  return result;
}

// Any other URL is read through the stream engine, packet by packet; each
// packet stays alive until the next one is asked for.
struct stream_source {
  ts_zqapi_stream *stream = nullptr;
  ts_zqapi_stream_packet *packet = nullptr;
};

t_zqapi_int stream_source_next(void *context, const void **data, t_zqapi_size *size, t_zqapi_int wait_ms) {
  auto *source = static_cast<stream_source *>(context);
  ts_zqapi_stream *stream = source->stream;
  // The packet handed out by the previous call has already been pushed, so it is released before
  // the next one is requested.
  if (source->packet != nullptr) source->packet = stream->free_packet(stream, source->packet);
  source->packet = stream->get_packet(stream);
  if (source->packet == nullptr) {
    // Without a packet: at the end of the stream it returns -2 when zqapi_get_stream_error gives 1
    // and -1 otherwise; before the end it waits up to wait_ms and reports nothing yet.
    if (stream->check_eos(stream) == 1) return zqapi_get_stream_error(stream) == 1 ? -2 : -1;
    zqapi_wait_stream(stream, wait_ms);
    return 0;
  }
  *data = source->packet->data;
  *size = source->packet->size;
  return 1;
}

t_zqapi_int load_stream(ts_zqapi_ini *ini, const char *url) {
  stream_source source;
  source.stream = zqapi_open_stream(url);
  // A stream that cannot be opened or started is closed, and -1 is returned.
  if (source.stream == nullptr || source.stream->start(source.stream) != 1) {
    if (ini->debug_level > 0) zqapi_printf("ini: [ERROR] can not start stream \"%s\"\n", url);
    zqapi_close_stream(source.stream);
    return -1;
  }
  const ts_zqapi_ini_packet_source packets{&source, stream_source_next};
  const t_zqapi_int result = zqapi_ini_push_source(ini, &packets);
  // The packet held from the last call is freed before the stream closes.
  if (source.packet != nullptr) source.stream->free_packet(source.stream, source.packet);
  zqapi_close_stream(source.stream);
  return result;
}

// Frees a list along next, with each name and value; section_next and line_next are not followed.
void free_nodes(ts_zqapi_ini_node *node) {
  while (node != nullptr) {
    ts_zqapi_ini_node *next = node->next;
    std::free(node->name);
    std::free(node->value);
    std::free(node);
    node = next;
  }
}

}  // namespace

// Returns null so that a caller can clear its pointer in the same statement.
ts_zqapi_ini_node *zqapi_ini_free_node(ts_zqapi_ini_node *list) {
  free_nodes(list);
  return nullptr;
}

// Frees the section list along next, but not the nodes the sections point to, which belong to the
// global node list.
ts_zqapi_ini_section *zqapi_ini_free_section(ts_zqapi_ini_section *list) {
  while (list != nullptr) {
    ts_zqapi_ini_section *next = list->next;
    std::free(list->name);
    std::free(list->value);
    std::free(list);
    list = next;
  }
  return nullptr;
}

ts_zqapi_ini *zqapi_open_ini() {
  // Allocates the object with zeroed config and info, so use_alias and debug_level start at 0. On
  // any failed allocation, zqapi_close_ini releases what was already built.
  auto *ini = static_cast<ts_zqapi_ini *>(std::calloc(1, sizeof(ts_zqapi_ini)));
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return nullptr;
  ini->config = static_cast<ts_zqapi_ini_config *>(std::calloc(1, sizeof(ts_zqapi_ini_config)));
  if (!ZQAPI_CHECK(ini->config != nullptr, "s_ini->config != ((struct ts_zqapi_ini_config *)0)")) {
    return zqapi_close_ini(ini);
  }
  ini->info = static_cast<ts_zqapi_ini_info *>(std::calloc(1, sizeof(ts_zqapi_ini_info)));
  if (!ZQAPI_CHECK(ini->info != nullptr, "s_ini->info != ((struct ts_zqapi_ini_info *)0)")) {
    return zqapi_close_ini(ini);
  }
  // Defaults: "$" marks env entries and references, "!" marks keyword entries, and the parser
  // starts out wanting more text.
  ini->config->max_buffer_size = def_zqapi_ini_max_buffer_size;
  ini->config->env_marker = '$';
  ini->config->keyword_marker = '!';
  ini->info->state = def_zqapi_ini_state_more;
  ini->free_node = zqapi_ini_free_node;
  ini->free_section = zqapi_ini_free_section;
  ini->push = zqapi_ini_push;
  ini->set_env = zqapi_ini_set_env;
  ini->set_env_line = zqapi_ini_set_env_line;
  ini->load_env = zqapi_ini_load_env;
  ini->load = zqapi_ini_load;
  ini->load_file = zqapi_ini_load_file;
  return ini;
}

ts_zqapi_ini *zqapi_close_ini(ts_zqapi_ini *ini) {
  // Frees the env list, all nodes through the global list, the sections and the parser's fifo. A
  // null object, or one whose info failed to allocate, is accepted.
  if (ini == nullptr) return nullptr;
  if (ini->info != nullptr) {
    zqapi_ini_free_node(ini->info->env_head);
    zqapi_ini_free_node(ini->info->node_head);
    zqapi_ini_free_section(ini->info->section_head);
    delete ini->info->fifo;
    std::free(ini->info);
  }
  std::free(ini->config);
  std::free(ini);
  return nullptr;
}

// Feeds size bytes; size 0 ends the text and parses the last line. Returns -1 on any failure, 1
// after the end, and otherwise split_lines's 2.
t_zqapi_int zqapi_ini_push(ts_zqapi_ini *ini, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  ts_zqapi_ini_info *info = ini->info;
  // The fifo is created by the first push.
  if (info->fifo == nullptr) {
    info->fifo = new (std::nothrow) zqapi_ini_fifo;
    if (!ZQAPI_CHECK(info->fifo != nullptr, "s_info->fifo != ((struct ts_zqapi_buffer *)0)")) return -1;
  }
  zqapi_ini_fifo &fifo = *info->fifo;
  // After the end, only another empty push is accepted, and it reports how the text ended; more
  // data is an error.
  if (info->state != def_zqapi_ini_state_more) {
    if (size == 0) return fifo.failed ? -1 : 1;
    ZQAPI_FAIL("s_info->state == 2");
    return -1;
  }
  // The end is recorded before any check, so even a failed final push closes the text.
  if (size == 0) info->state = def_zqapi_ini_state_done;
  if (fifo.failed) return -1;
  if (size > 0 && !ZQAPI_CHECK(data != nullptr, "s_data != ((void *)0)")) return -1;
  // The limit covers the held tail plus this push, so a single push larger than max_buffer_size
  // fails even if all its lines are whole; 0 means no limit. Example: with a limit of 8 and 5
  // bytes held, a push of 4 fails.
  const t_zqapi_uint64 buffered = static_cast<t_zqapi_uint64>(fifo.bytes.size()) + size;
  if (ini->config->max_buffer_size != 0 && buffered > ini->config->max_buffer_size) {
    ZQAPI_FAIL("too long size push");
    fifo.failed = true;
    fifo.bytes.clear();
    return -1;
  }

  // Whole lines are parsed straight from the caller's bytes; only the
  // unfinished tail is kept.
  const bool borrowed = fifo.bytes.empty();
  const unsigned char *text = static_cast<const unsigned char *>(data);
  t_zqapi_size length = size;
  // With a tail held, the new bytes join it and the scan resumes where it stopped.
  if (!borrowed) {
    fifo.bytes.append(static_cast<const char *>(data), size);
    text = reinterpret_cast<const unsigned char *>(fifo.bytes.data());
    length = fifo.bytes.size();
  }
  t_zqapi_size start = 0;
  // With no tail held, no scan position is pending, so the scan starts at 0.
  t_zqapi_size scan = borrowed ? 0 : fifo.scan;
  const t_zqapi_int result = split_lines(ini, fifo, text, length, start, scan, size == 0);
  // On failure the held bytes are dropped; fifo.failed, set when the line failed, refuses later
  // pushes.
  if (result < 0) {
    fifo.bytes.clear();
    fifo.scan = 0;
    return -1;
  }
  // Only the bytes from start on are kept, and scan is made relative to them.
  if (borrowed) {
    fifo.bytes.assign(reinterpret_cast<const char *>(text) + start, length - start);
  } else {
    fifo.bytes.erase(0, start);
  }
  fifo.scan = scan - start;
  return result;
}

// Sets or adds one environment entry, storing a null value as null. An existing name keeps its
// place in the list and only its value changes, so names stay unique.
t_zqapi_int zqapi_ini_set_env(ts_zqapi_ini *ini, const char *name, const char *value) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  if (!ZQAPI_CHECK(name != nullptr, "s_name != ((char *)0)")) return -1;
  ts_zqapi_ini_info *info = ini->info;
  char *copy = nullptr;
  if (value != nullptr) {
    copy = copy_text(value);
    if (!ZQAPI_CHECK(copy != nullptr, "s_value != ((char *)0)")) return -1;
  }
  for (ts_zqapi_ini_node *env = info->env_head; env != nullptr; env = env->next) {
    if (std::strcmp(env->name, name) == 0) {
      std::free(env->value);
      env->value = copy;
      return 1;
    }
  }
  // New entries are appended. On failure nothing is linked and the value copy is freed.
  auto *env = static_cast<ts_zqapi_ini_node *>(std::calloc(1, sizeof(ts_zqapi_ini_node)));
  if (env != nullptr) env->name = copy_text(name);
  if (!ZQAPI_CHECK(env != nullptr && env->name != nullptr, "s_node != ((struct ts_zqapi_ini_node *)0)")) {
    std::free(copy);
    if (env != nullptr) std::free(env);
    return -1;
  }
  env->value = copy;
  env->flags = def_zqapi_ini_flag_env;
  if (info->env_tail != nullptr) {
    info->env_tail->next = env;
  } else {
    info->env_head = env;
  }
  info->env_tail = env;
  return 1;
}

// Splits at the first "=" or LF: "A=b=c" gives A and "b=c", and a line with neither gives a null
// value.
t_zqapi_int zqapi_ini_set_env_line(ts_zqapi_ini *ini, const char *line) {
  if (!ZQAPI_CHECK(line != nullptr, "s_line != ((char *)0)")) return -1;
  const t_zqapi_size split = std::strcspn(line, "=\n");
  const std::string name(line, split);
  return zqapi_ini_set_env(ini, name.c_str(), line[split] != '\0' ? line + split + 1 : nullptr);
}

t_zqapi_int zqapi_ini_load_env(ts_zqapi_ini *ini) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  // Entries are copied one by one; a failure on one entry is not reported, and the rest still
  // load.
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) zqapi_ini_set_env_line(ini, *entry);
  return 1;
}

// Drains a packet source into zqapi_ini_push. The break flag is checked before each packet, and
// each wait lasts at most one break slice.
t_zqapi_int zqapi_ini_push_source(ts_zqapi_ini *ini, const ts_zqapi_ini_packet_source *source) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  if (!ZQAPI_CHECK(source != nullptr && source->next != nullptr,
                   "s_source != ((struct ts_zqapi_ini_packet_source *)0)")) {
    return -1;
  }
  for (;;) {
    if (corvex_get_global_break() != 0) {
      if (ini->debug_level > 0) zqapi_puts("ini: [WARNING] loading stopped by break\n");
      return -1;
    }
    const void *data = nullptr;
    t_zqapi_size size = 0;
    const t_zqapi_int got = source->next(source->context, &data, &size, def_corvex_break_slice_ms);
    if (got == 0) continue;  // the source waited its slice; look at the break flag again
    // The end of the source becomes the final empty push, whose result is returned.
    if (got == -1) return zqapi_ini_push(ini, nullptr, 0);
    if (got < 0) {
      if (ini->debug_level > 0) zqapi_puts("ini: [ERROR] read error\n");
      return -1;
    }
    if (size == 0) continue;  // an empty packet is not the end of the text
    const t_zqapi_int pushed = zqapi_ini_push(ini, data, size);
    // Stops at the first push that does not ask for more; after a non-empty push, that can only be
    // a failure.
    if (pushed != def_zqapi_ini_state_more) return pushed;
  }
}

t_zqapi_int zqapi_ini_load_file(ts_zqapi_ini *ini, const char *path) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  if (!ZQAPI_CHECK(path != nullptr, "s_path != ((char *)0)")) return -1;
  // O_CLOEXEC keeps the descriptor out of child processes, and it is closed whatever the parse
  // returns.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (ini->debug_level > 0) zqapi_printf("ini: [ERROR] can not open \"%s\" (%s)\n", path, std::strerror(errno));
    return -1;
  }
  const t_zqapi_int result = load_fd(ini, fd);
  ::close(fd);
  return result;
}

t_zqapi_int zqapi_ini_load(ts_zqapi_ini *ini, const char *url) {
  if (!ZQAPI_CHECK(ini != nullptr, "s_ini != ((struct ts_zqapi_ini *)0)")) return -1;
  if (!ZQAPI_CHECK(url != nullptr, "s_url != ((char *)0)")) return -1;
  const std::string_view text(url);
  const t_zqapi_size separator = text.find("://");
  if (separator == std::string_view::npos) return zqapi_ini_load_file(ini, url);
  const std::string_view scheme = text.substr(0, separator);
  const std::string type(scheme.substr(0, scheme.find('@')));
  if (strcasecmp(type.c_str(), "file") == 0) return zqapi_ini_load_file(ini, url + separator + 3);
  if (strcasecmp(type.c_str(), "pipe") == 0) return load_fd(ini, STDIN_FILENO);
  return load_stream(ini, url);
}

char *zqapi_ini_value_encode_ex(const char *set, const void *data, t_zqapi_size length, t_zqapi_size *out_size) {
  if (out_size != nullptr) *out_size = 0;
  if (!ZQAPI_CHECK(data != nullptr || length == 0, "s_data != ((void *)0)")) return nullptr;
  // Each byte may double, plus one NUL; the check keeps length * 2 + 1 within SIZE_MAX.
  if (!ZQAPI_CHECK(length <= (SIZE_MAX - 1) / 2, "s_size <= (((__t_zqapi_size__)(-1)) >> 1)")) return nullptr;
  auto *out = static_cast<char *>(std::malloc(length * 2 + 1));
  if (!ZQAPI_CHECK(out != nullptr, "s_result != ((char *)0)")) return nullptr;
  const auto *in = static_cast<const unsigned char *>(data);
  t_zqapi_size used = 0;
  for (t_zqapi_size i = 0; i < length; ++i) {
    const unsigned char c = in[i];
    bool escape = c == '\\';
    if (set == nullptr) {
      escape = escape || c == '\0' || c == '\n' || c == '\r' || c == '"' || c == '\'';
    } else {
      escape = escape || (c != '\0' && std::strchr(set, c) != nullptr);
    }
    if (escape) out[used++] = '\\';
    out[used++] = static_cast<char>(c);
  }
  out[used] = '\0';
  // out_size gets the length without the NUL, and stays 0 on failure.
  if (out_size != nullptr) *out_size = used;
  return out;
}

// Escapes the backslash, both quotes, LF and CR; unlike with a null set, a NUL byte is copied
// without a backslash.
char *zqapi_ini_value_encode(const void *data, t_zqapi_size length, t_zqapi_size *out_size) {
  return zqapi_ini_value_encode_ex("'\"\n\r", data, length, out_size);
}
