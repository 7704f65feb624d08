/*
 * Implements the null-safe string helpers: each function checks its pointers first, then hands the
 * work to the C library or to small local helpers. Every allocated result comes from
 * oru_xapi_alloc or oru_xapi_calloc, most of them through copy_range, so callers release results
 * with oru_xapi_free and split arrays with oru_xapi_free_split. The number parsers share
 * whole_number, which trims blanks and requires that the C conversion consume all of the text with
 * errno clear. parse_int adds a range check and parse_uint64 a sign check on top of it.
 */
#include "oru/str.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oru/heap.h"

namespace {

// ASCII-only lowering that ignores the C locale, so comparisons order the same everywhere; bytes
// outside A-Z pass through unchanged.
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The six characters isspace accepts in the C locale, fixed here so that parsing does not depend
// on the locale.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Copies n bytes and adds a terminator, so from need not be terminated at n; n == 0 gives an empty
// string, and a failed allocation gives null.
char *copy_range(const char *from, std::size_t n) {
  auto *out = static_cast<char *>(oru_xapi_alloc(n + 1));
  if (out == nullptr) return nullptr;
  if (n > 0) std::memcpy(out, from, n);
  out[n] = 0;
  return out;
}

// The text without surrounding blanks must be non-empty and all consumed.
template <typename Parse>
bool whole_number(const char *text, Parse parse) {
  if (text == nullptr) return false;
  while (blank(*text)) ++text;
  // The leading blanks were skipped just above, so empty or all-blank text is rejected before the
  // parser sees it.
  if (*text == 0) return false;
  char *end = nullptr;
  // strtoll and strtoull set errno only on overflow, so it is cleared first; a stale value would
  // otherwise reject a good number.
  errno = 0;
  parse(text, &end);
  // end == text means no digits were read, as for "abc" or "-".
  if (errno != 0 || end == text) return false;
  while (blank(*end)) ++end;
  // Trailing blanks are allowed, but anything else left over fails, as in "12x".
  return *end == 0;
}

}  // namespace

std::size_t oru_xapi_strlen(const char *text) { return text != nullptr ? std::strlen(text) : 0; }

std::size_t oru_xapi_strlcpy(char *target, const char *source, std::size_t limit) {
  std::size_t length = oru_xapi_strlen(source);
  // With no room at all nothing is written, yet the source length is still returned so the caller
  // can see the cut.
  if (target == nullptr || limit == 0) return length;
  // Example: source "hello" with limit 4 gives n = 3 and target "hel", and returns 5; since 5 >=
  // 4, the caller knows the text was cut.
  std::size_t n = length < limit - 1 ? length : limit - 1;
  // memmove rather than memcpy, so target and source may overlap.
  if (n > 0) std::memmove(target, source, n);
  target[n] = 0;
  return length;
}

int oru_xapi_strcmp(const char *a, const char *b) {
  // Null sorts first: (text, null) gives 1, (null, text) gives -1, and two nulls give 0.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  int r = std::strcmp(a, b);
  // Folds strcmp's magnitude to -1, 0 or 1.
  return (r > 0) - (r < 0);
}

int oru_xapi_strncasecmp(const char *a, const char *b, std::size_t limit) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  for (std::size_t i = 0; i < limit; ++i) {
    int ca = lower(static_cast<unsigned char>(a[i]));
    int cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // The two characters are equal at this point, so ca == 0 means both strings ended together;
    // stopping here keeps the loop from reading past either terminator.
    if (ca == 0) break;
  }
  return 0;
}

int oru_xapi_strcasecmp(const char *a, const char *b) {
  // With SIZE_MAX as the limit, the loop runs until a difference or the shared terminator.
  return oru_xapi_strncasecmp(a, b, std::numeric_limits<std::size_t>::max());
}

const char *oru_xapi_strstr(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  return std::strstr(text, needle);
}

const char *oru_xapi_strcasestr(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  std::size_t n = std::strlen(needle);
  // Tries every start position up to and including the terminator, so an empty needle matches at
  // text, and a needle found nowhere fails when the terminator is reached.
  for (const char *p = text;; ++p) {
    if (oru_xapi_strncasecmp(p, needle, n) == 0) return p;
    if (*p == 0) return nullptr;
  }
}

char *oru_xapi_strdup(const char *text) { return text != nullptr ? copy_range(text, std::strlen(text)) : nullptr; }

char *oru_xapi_strndup(const char *text, std::size_t limit) {
  if (text == nullptr) return nullptr;
  // strnlen bounds the read, so text needs no terminator within limit bytes.
  return copy_range(text, strnlen(text, limit));
}

char *oru_xapi_aprintf(const char *format, ...) {
  if (format == nullptr) return nullptr;
  va_list args;
  va_start(args, format);
  va_list again;
  // A va_list can be walked only once, so a copy is kept for the writing pass after the first pass
  // has measured the length.
  va_copy(again, args);
  // A null buffer with size 0 returns the length the text needs without its terminator; a negative
  // result leaves out null.
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char *out = nullptr;
  if (n >= 0) {
    out = static_cast<char *>(oru_xapi_alloc(static_cast<std::size_t>(n) + 1));
    if (out != nullptr) std::vsnprintf(out, static_cast<std::size_t>(n) + 1, format, again);
  }
  va_end(again);
  return out;
}

char **oru_xapi_split(const char *text, const char *separators, int keep_empty, std::size_t *count) {
  if (count != nullptr) *count = 0;
  if (text == nullptr) return nullptr;
  // A null separator set means no splitting: strcspn then spans the whole text as one piece.
  if (separators == nullptr) separators = "";
  // Count first, so the array is allocated once.
  std::size_t pieces = 0;
  for (const char *p = text;;) {
    std::size_t n = std::strcspn(p, separators);
    // Each separator ends a piece, so "a,,b" split at "," gives three pieces with keep_empty and
    // two without; a leading or trailing separator adds an empty piece only when empty pieces are
    // kept.
    if (n > 0 || keep_empty) ++pieces;
    if (p[n] == 0) break;
    p += n + 1;
  }
  // One extra zeroed slot terminates the array, which oru_xapi_free_split relies on.
  auto **out = static_cast<char **>(oru_xapi_calloc(pieces + 1, sizeof(char *)));
  if (out == nullptr) return nullptr;
  std::size_t at = 0;
  for (const char *p = text;;) {
    std::size_t n = std::strcspn(p, separators);
    if (n > 0 || keep_empty) {
      out[at] = copy_range(p, n);
      // free_split stops at the first null slot, and calloc zeroed the slots not yet filled, so
      // only the pieces copied so far are released.
      if (out[at] == nullptr) return oru_xapi_free_split(out);
      ++at;
    }
    if (p[n] == 0) break;
    p += n + 1;
  }
  if (count != nullptr) *count = at;
  return out;
}

char **oru_xapi_free_split(char **pieces) {
  if (pieces == nullptr) return nullptr;
  for (char **p = pieces; *p != nullptr; ++p) oru_xapi_free(*p);
  oru_xapi_free(pieces);
  return nullptr;
}

int oru_xapi_parse_int64(const char *text, int base, std::int64_t *value) {
  // Captured by reference so that whole_number stays the same for both the strtoll and the
  // strtoull result types.
  long long parsed = 0;
  if (value == nullptr ||
      !whole_number(text, [&](const char *t, char **end) { parsed = std::strtoll(t, end, base); }))
    return 0;
  *value = parsed;
  return 1;
}

int oru_xapi_parse_uint64(const char *text, int base, std::uint64_t *value) {
  if (text == nullptr || value == nullptr) return 0;
  const char *t = text;
  while (blank(*t)) ++t;
  // strtoull takes "-1" as the largest value; a sign is not a number here.
  if (*t == '-' || *t == '+') return 0;
  unsigned long long parsed = 0;
  // The sign was refused above on the trimmed text; whole_number then checks the digits and any
  // overflow.
  if (!whole_number(t, [&](const char *s, char **end) { parsed = std::strtoull(s, end, base); })) return 0;
  *value = parsed;
  return 1;
}

int oru_xapi_parse_int(const char *text, int base, int *value) {
  std::int64_t wide = 0;
  if (value == nullptr || !oru_xapi_parse_int64(text, base, &wide)) return 0;
  // The range is checked on the 64-bit value, so "3000000000" fails instead of wrapping into an
  // int.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return 0;
  *value = static_cast<int>(wide);
  return 1;
}

char *oru_xapi_basename(const char *path) {
  // An empty path names the current directory, as the shell's basename does.
  if (path == nullptr || *path == 0) return oru_xapi_strdup(".");
  std::size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  // The loop above trims trailing slashes but keeps at least one character, so "/a/b/" becomes
  // "/a/b" and "///" ends here as "/".
  if (end == 1 && path[0] == '/') return oru_xapi_strdup("/");
  // Walks back to the last slash: "/a/b" gives start 3 and the piece "b".
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return copy_range(path + start, end - start);
}

char *oru_xapi_dirname(const char *path) {
  if (path == nullptr || *path == 0) return oru_xapi_strdup(".");
  std::size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  // No slash before the last component, as in "a", means the directory is the current one.
  if (end == 0) return oru_xapi_strdup(".");
  while (end > 1 && path[end - 1] == '/') --end;
  // The slashes before the last component are trimmed, but the root's slash stays: "/a/b" walks
  // back to end 3 and trims to 2, giving "/a"; "/a" stops at end 1, giving "/".
  return copy_range(path, end);
}
