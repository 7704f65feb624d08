// Strings of the portable layer: C strings, null-safe, with allocated results
// taken from the counting heap (release them with oru_xapi_free).
#pragma once
#include <cstddef>
#include <cstdint>

#include "oru/print.h"

// Length; 0 for null.
std::size_t oru_xapi_strlen(const char *text);
// Copies at most limit - 1 characters and always terminates (limit > 0).
// Returns the length of source, so a result >= limit means it was cut.
std::size_t oru_xapi_strlcpy(char *target, const char *source, std::size_t limit);
// Orders like strcmp; null sorts before every string.
int oru_xapi_strcmp(const char *a, const char *b);
// ASCII case-insensitive forms; limit counts characters compared.
int oru_xapi_strcasecmp(const char *a, const char *b);
int oru_xapi_strncasecmp(const char *a, const char *b, std::size_t limit);
// First occurrence of needle; null when absent or either is null.
const char *oru_xapi_strstr(const char *text, const char *needle);
const char *oru_xapi_strcasestr(const char *text, const char *needle);
// Allocated copy; null for null.
char *oru_xapi_strdup(const char *text);
char *oru_xapi_strndup(const char *text, std::size_t limit);
// Allocated formatted text.
char *oru_xapi_aprintf(const char *format, ...) ORU_PRINTF(1, 2);

// Splits text at any of the separator characters into an allocated,
// null-terminated array of allocated pieces.  With keep_empty 0 runs of
// separators count as one and empty pieces are dropped.  *count (optional)
// gets the number of pieces.  Free with oru_xapi_free_split.
char **oru_xapi_split(const char *text, const char *separators, int keep_empty, std::size_t *count);
char **oru_xapi_free_split(char **pieces);

// Number parsing: the whole text (surrounding blanks allowed) must be a number
// in range, else 0 is returned and *value is untouched.  base 0 accepts the
// "0x" and "0" prefixes.
int oru_xapi_parse_int64(const char *text, int base, std::int64_t *value);
int oru_xapi_parse_uint64(const char *text, int base, std::uint64_t *value);
int oru_xapi_parse_int(const char *text, int base, int *value);

// Path parts as the shell's basename and dirname give them ("/a/b/" -> "b"
// and "/a"; "a" -> "a" and "."; "/" -> "/" and "/"), allocated.
char *oru_xapi_basename(const char *path);
char *oru_xapi_dirname(const char *path);
