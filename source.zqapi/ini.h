// INI reader: configuration text pushed in pieces of any size becomes an
// ordered list of sections and entries that callers walk directly.
//
// Beyond key=value: "[name:value]" headers, several comma-separated entries
// on one line, quotes, backslash escapes, continuation lines, "$" (environment
// and alias) and "!" (keyword) name markers, "${NAME}" substitution, comments
// after "#" or ";".
#pragma once
#include "source.zqapi/types.h"

struct ts_zqapi_ini_section;

// Entry flag bits (also used on sections).
inline constexpr t_zqapi_uint def_zqapi_ini_flag_env = 0x1;         // "$name" or an environment entry
inline constexpr t_zqapi_uint def_zqapi_ini_flag_substituted = 0x2;  // the value holds a substitution
inline constexpr t_zqapi_uint def_zqapi_ini_flag_keyword = 0x4;      // "!name"

inline constexpr t_zqapi_uint def_zqapi_ini_max_buffer_size = 16777216u;
inline constexpr t_zqapi_int def_zqapi_ini_state_more = 2;
inline constexpr t_zqapi_int def_zqapi_ini_state_done = 1;

struct ts_zqapi_ini_node {
  ts_zqapi_ini_node *next;          // file order, across sections
  ts_zqapi_ini_node *line_next;     // next entry made from the same source line
  ts_zqapi_ini_node *section_next;  // next entry of the same section
  ts_zqapi_ini_section *section;    // null for environment entries
  t_zqapi_uint flags;
  unsigned long line;  // 1-based; 0 for environment entries
  char *name;
  char *value;  // null when the item had no "=" part
};

struct ts_zqapi_ini_section {
  ts_zqapi_ini_section *next;
  ts_zqapi_ini_node *node;  // first entry of the section
  t_zqapi_uint flags;
  unsigned long line;  // 0 for the implicit section of entries before any header
  char *name;          // null for the implicit section
  char *value;         // null when the header had no ":" part
};

struct ts_zqapi_ini_config {
  t_zqapi_uint max_buffer_size;  // most unparsed bytes held; 0 = no limit
  t_zqapi_int use_alias;
  t_zqapi_int use_keyword;  // kept for callers; the parser does not look at it
  char env_marker;
  char keyword_marker;
};

// The pushed text not yet parsed and the parser's working state.
struct zqapi_ini_fifo;

struct ts_zqapi_ini_info {
  zqapi_ini_fifo *fifo;  // made on the first push
  t_zqapi_int state;     // 2 while more text is expected, 1 after the final push
  ts_zqapi_ini_section *section_head;
  ts_zqapi_ini_section *section_tail;
  unsigned long lines;  // line breaks consumed so far
  ts_zqapi_ini_node *node_head;
  ts_zqapi_ini_node *node_tail;
  ts_zqapi_ini_node *env_head;
  ts_zqapi_ini_node *env_tail;
};

struct ts_zqapi_ini {
  t_zqapi_int debug_level;
  ts_zqapi_ini_config *config;
  ts_zqapi_ini_info *info;
  ts_zqapi_ini_node *(*free_node)(ts_zqapi_ini_node *list);
  ts_zqapi_ini_section *(*free_section)(ts_zqapi_ini_section *list);
  t_zqapi_int (*push)(ts_zqapi_ini *ini, const void *data, t_zqapi_size size);
  t_zqapi_int (*set_env)(ts_zqapi_ini *ini, const char *name, const char *value);
  t_zqapi_int (*set_env_line)(ts_zqapi_ini *ini, const char *line);
  t_zqapi_int (*load_env)(ts_zqapi_ini *ini);
  t_zqapi_int (*load)(ts_zqapi_ini *ini, const char *url);
  t_zqapi_int (*load_file)(ts_zqapi_ini *ini, const char *path);
};

ts_zqapi_ini *zqapi_open_ini();
ts_zqapi_ini *zqapi_close_ini(ts_zqapi_ini *ini);

// The operations the handle's table points at.
ts_zqapi_ini_node *zqapi_ini_free_node(ts_zqapi_ini_node *list);
ts_zqapi_ini_section *zqapi_ini_free_section(ts_zqapi_ini_section *list);
// Returns 2 while more text is expected.  size 0 is the final push: 1 when
// every line parsed, -1 otherwise.  After a failed line every push is -1.
t_zqapi_int zqapi_ini_push(ts_zqapi_ini *ini, const void *data, t_zqapi_size size);
t_zqapi_int zqapi_ini_set_env(ts_zqapi_ini *ini, const char *name, const char *value);
t_zqapi_int zqapi_ini_set_env_line(ts_zqapi_ini *ini, const char *line);
t_zqapi_int zqapi_ini_load_env(ts_zqapi_ini *ini);
// A plain path, "file://path" and "pipe://" (standard input) are read here;
// other schemes go through the stream engine.
t_zqapi_int zqapi_ini_load(ts_zqapi_ini *ini, const char *url);
t_zqapi_int zqapi_ini_load_file(ts_zqapi_ini *ini, const char *path);

// What loading needs from a source of packets.  `next` waits at most wait_ms
// for one packet: 1 with a packet in *data/*size (size may be 0; the bytes
// stay valid until the next call), 0 when none came in time, -1 at the end of
// the source, -2 on an error.
struct ts_zqapi_ini_packet_source {
  void *context;
  t_zqapi_int (*next)(void *context, const void **data, t_zqapi_size *size, t_zqapi_int wait_ms);
};

// Pushes every packet of a source, then makes the final push.  Empty packets
// are skipped; waits are slices of at most 100 ms that watch the break flag.
// Returns the final push's result, the first push result other than 2, or -1
// on a source error or a break.
t_zqapi_int zqapi_ini_push_source(ts_zqapi_ini *ini, const ts_zqapi_ini_packet_source *source);

// Copy of data[0..length) with a backslash before every byte found in `set`
// (null: NUL, "\n", "\r", "\"" and "'") and before every backslash, so the
// parser reads the value back unchanged.  Free with std::free.
char *zqapi_ini_value_encode_ex(const char *set, const void *data, t_zqapi_size length, t_zqapi_size *out_size);
char *zqapi_ini_value_encode(const void *data, t_zqapi_size length, t_zqapi_size *out_size);
