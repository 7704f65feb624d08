// NSC station files: the INI-style text that announces a Windows Media
// multicast station.  Text pushed in pieces of any size becomes a list of
// entries in file order; encoded values ("02...") are decoded into their key
// and data, and the descriptive ones also into ASCII text.  Three look-ups
// answer what the rest of the system asks of a station file: the address to
// listen on, the ASF header of a format, the format of an ASF file id.
#pragma once
#include <cstdint>

#include "source.zqapi/types.h"

struct ts_zqapi_buffer;

// Value types of an entry.
inline constexpr t_zqapi_int def_zqapi_nsc_type_none = 0;     // a line without "="
inline constexpr t_zqapi_int def_zqapi_nsc_type_string = 1;   // plain text
inline constexpr t_zqapi_int def_zqapi_nsc_type_number = 2;   // "0x" and hexadecimal digits
inline constexpr t_zqapi_int def_zqapi_nsc_type_encoded = 3;  // "02" and the 64-character alphabet

// The work area an encoded value decodes into: its data length must stay below it.
inline constexpr t_zqapi_size def_zqapi_nsc_work_size = 131072;
// Longest line kept.  The longest value that can decode (N just below the
// work area) takes about 174,800 characters; anything longer is dropped with
// a message, so a file without line ends cannot grow the queue without end.
inline constexpr t_zqapi_size def_zqapi_nsc_max_line = 262144;
// Most text one parser takes in, and most entries it keeps: a station file
// is a few dozen lines, and a hostile or wrong file must not hold memory
// without bound.
inline constexpr t_zqapi_uint64 def_zqapi_nsc_max_input = 8u * 1024u * 1024u;
inline constexpr t_zqapi_size def_zqapi_nsc_max_entries = 4096;
// Size of an ASF file id (a GUID).
inline constexpr t_zqapi_size def_zqapi_nsc_file_id_size = 16;

struct ts_zqapi_nsc_node {
  ts_zqapi_nsc_node *next;
  std::uint16_t key;   // from an encoded value
  char *section;       // copy; null for lines before the first section
  char *name;
  char *value;         // the raw text after "="; null for type 0
  t_zqapi_int type;    // def_zqapi_nsc_type_*
  t_zqapi_uint64 number;  // type 2
  unsigned char *data;    // type 3: the decoded data (null when none)
  t_zqapi_size size;
  char *text;  // type 1: the value inside a section; type 3: the ASCII text of text entries
};

struct ts_zqapi_nsc {
  t_zqapi_int debug_level;
  ts_zqapi_buffer *fifo;  // the line reader
  char *section;          // current section name, null before the first
  ts_zqapi_nsc_node *head;
  ts_zqapi_nsc_node *tail;
  // push(bytes, size): 1, or -1 (null parser, no line reader, input over
  // def_zqapi_nsc_max_input).  No bytes (null or size 0) ends the text:
  // a last line without a line end is taken.
  t_zqapi_int (*push)(ts_zqapi_nsc *nsc, const void *data, t_zqapi_size size);

  // Internal state.
  unsigned char *work;       // the decode work area, made on the first encoded value
  t_zqapi_uint64 pushed;     // bytes taken in so far
  t_zqapi_size entries;      // entries in the list
  t_zqapi_int skip_line;     // dropping the rest of an overlong line
};

ts_zqapi_nsc *zqapi_open_nsc();
ts_zqapi_nsc *zqapi_close_nsc(ts_zqapi_nsc *nsc);

// Why a value did not decode.
inline constexpr t_zqapi_int def_zqapi_nsc_decode_ok = 0;
inline constexpr t_zqapi_int def_zqapi_nsc_decode_prefix = 1;    // not "02"
inline constexpr t_zqapi_int def_zqapi_nsc_decode_alphabet = 2;  // a character outside the alphabet
inline constexpr t_zqapi_int def_zqapi_nsc_decode_short = 3;     // ends before the length, or before N bytes of data
inline constexpr t_zqapi_int def_zqapi_nsc_decode_length = 4;    // N not below the output capacity
inline constexpr t_zqapi_int def_zqapi_nsc_decode_overlong = 5;  // more data than N and a group's padding
const char *zqapi_nsc_decode_error_text(t_zqapi_int error);

// Decodes an encoded value of `length` characters into output (capacity
// bytes).  Writes at most N bytes, N being the data length the value states,
// which must be below capacity; the key (low 16 bits of the stated key) goes
// to *key when key is not null.  Returns N, or -1 with the reason in *error
// (when not null); on failure *key is untouched and output may hold part of
// the data.
t_zqapi_ssize zqapi_decode_nsc_value_n(const char *text, t_zqapi_size length, unsigned char *output,
                                       t_zqapi_size capacity, t_zqapi_uint *key, t_zqapi_int *error);
// The same for a NUL-terminated text.
t_zqapi_ssize zqapi_decode_nsc_value_ex(const char *text, unsigned char *output, t_zqapi_size capacity,
                                        t_zqapi_uint *key);

// Reads a station file whole into a new parser (null, reported, when it
// cannot be opened or read).  Descriptor 0 is a file like any other.
ts_zqapi_nsc *zqapi_load_nsc(const char *path, t_zqapi_int debug_level);

// Case-insensitive look-up: the first entry of `section` named `name`.
const ts_zqapi_nsc_node *zqapi_find_nsc_node(const ts_zqapi_nsc *nsc, const char *section, const char *name);
// Whether a section/name pair is one whose encoded value is UTF-16 text.
bool zqapi_nsc_is_text_entry(const char *section, const char *name);

// "udp://<ip address>:<ip port>" of section "address", as a new string the
// caller frees (std::free); null when the address is missing or the port is
// not a "0x" number from 1 to 65535.
char *zqapi_nsc_get_ip(const char *path);
// A copy (std::free) of the decoded data of one "formats" entry: "format<n>"
// for format_index n >= 1; for index 0 the first "format..." entry whose key
// equals packet_key & 0x7FFF when packet_key is not 0, else "format1".
void *zqapi_nsc_get_format_ex(const char *path, t_zqapi_int format_index, t_zqapi_size *size, t_zqapi_uint *key,
                              t_zqapi_uint packet_key);
// The first "format..." entry whose ASF header carries file_id (16 bytes):
// a copy of its data (std::free), with the number after "format", the size
// and the key.
void *zqapi_nsc_get_format_ex_by_file_id(const char *path, const unsigned char *file_id, t_zqapi_int *format_index,
                                         t_zqapi_size *size, t_zqapi_uint *key);

// How an ASF header taken from a station file is read: its objects are
// printed as the debug level asks, and the 16-byte file id of its File
// Properties Object is stored into file_id (when not null).  1 when the
// header was read whole, else 0.  The default walks the header's object list
// with every length checked against its enclosing object; the ASF parser
// (zqapi_asf_read_header) puts itself in its place wherever it is linked in,
// so the NSC module itself never depends on the parser.
using t_zqapi_nsc_header_reader = t_zqapi_int (*)(const unsigned char *data, t_zqapi_size size,
                                                  t_zqapi_int debug_level, unsigned char *file_id);
extern t_zqapi_nsc_header_reader g_zqapi_nsc_read_header;
t_zqapi_int zqapi_nsc_walk_asf_header(const unsigned char *data, t_zqapi_size size, t_zqapi_int debug_level,
                                      unsigned char *file_id);
