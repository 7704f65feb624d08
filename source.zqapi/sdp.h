// Session description reader: SDP text pushed in pieces of any size becomes
// an ordered list of typed line records that the RTSP client walks.  The
// reader only splits and converts fields; what they mean for a session is the
// client's business.
//
// Every line record knows which section it belongs to: `media` is -1 for the
// session part (everything before the first m= line) and the 0-based index
// of the m= line otherwise, so a session attribute can never be mistaken for
// an attribute of some media.
//
// The reader is bounded whatever it is fed: a line longer than
// def_zqapi_sdp_max_line_size is dropped; m= lines after the
// def_zqapi_sdp_max_media-th are dropped together with every line after
// them; past def_zqapi_sdp_max_lines lines or def_zqapi_sdp_max_memory bytes
// of records the rest of the document is dropped.  What was dropped is
// counted in the object, so a caller can refuse such a document.
#pragma once
#include <string_view>

#include "source.zqapi/buffer.h"
#include "source.zqapi/types.h"

// Line types (the table of letters in sdp.cpp).
inline constexpr t_zqapi_int def_zqapi_sdp_type_unknown = 0;
inline constexpr t_zqapi_int def_zqapi_sdp_type_v = 1;
inline constexpr t_zqapi_int def_zqapi_sdp_type_o = 2;
inline constexpr t_zqapi_int def_zqapi_sdp_type_s = 3;
inline constexpr t_zqapi_int def_zqapi_sdp_type_i = 4;
inline constexpr t_zqapi_int def_zqapi_sdp_type_u = 5;
inline constexpr t_zqapi_int def_zqapi_sdp_type_e = 6;
inline constexpr t_zqapi_int def_zqapi_sdp_type_p = 7;
inline constexpr t_zqapi_int def_zqapi_sdp_type_c = 8;
inline constexpr t_zqapi_int def_zqapi_sdp_type_b = 9;
inline constexpr t_zqapi_int def_zqapi_sdp_type_t = 10;
inline constexpr t_zqapi_int def_zqapi_sdp_type_r = 11;
inline constexpr t_zqapi_int def_zqapi_sdp_type_z = 12;
inline constexpr t_zqapi_int def_zqapi_sdp_type_k = 13;
inline constexpr t_zqapi_int def_zqapi_sdp_type_a = 14;
inline constexpr t_zqapi_int def_zqapi_sdp_type_m = 15;

// Bounds (see above).  The RTSP client keeps channel numbers in a byte, two
// per media, which 32 media leave room for.
inline constexpr t_zqapi_size def_zqapi_sdp_max_line_size = 65536;
inline constexpr t_zqapi_int def_zqapi_sdp_max_media = 32;
inline constexpr t_zqapi_uint def_zqapi_sdp_max_lines = 4096;
inline constexpr t_zqapi_size def_zqapi_sdp_max_memory = 4u << 20;
// Entries kept per list of one line; further entries stay in the raw value.
inline constexpr t_zqapi_uint def_zqapi_sdp_max_entries = 128;

struct ts_zqapi_sdp_context_r_offset_from_start_time {
  ts_zqapi_sdp_context_r_offset_from_start_time *next;
  t_zqapi_int64 offset;  // seconds
};

struct ts_zqapi_sdp_context_z_list {
  ts_zqapi_sdp_context_z_list *next;
  t_zqapi_int64 adjustment_time;  // seconds
  t_zqapi_int64 offset;           // seconds, 0 when missing
};

struct ts_zqapi_sdp_context_a_fmtp_list {
  ts_zqapi_sdp_context_a_fmtp_list *next;
  char *name;   // blanks around it trimmed
  char *value;  // blanks around it trimmed; null when the piece had no "="
};

struct ts_zqapi_sdp_context_m_fmt_list {
  ts_zqapi_sdp_context_m_fmt_list *next;
  t_zqapi_int format;
};

// One line.  Strings are null and numbers 0 unless the line gave them.
struct ts_zqapi_sdp_list {
  ts_zqapi_sdp_list *next;
  char *letter;  // the text before the first "=" (the whole line without one)
  char *value;   // the raw text after it ("" without one)
  t_zqapi_int type;  // 0 for unknown letters and for lines without "="
  t_zqapi_int media;  // -1: session part; else the index of the m= line above

  struct {
    t_zqapi_int version;
  } v;
  struct {
    char *username;
    char *session_id;
    char *session_version;
    char *network_type;
    char *address_type;
    char *address;
  } o;
  char *text;  // s=, i=, u=, e=, p=: the value as a string
  struct {
    char *network_type;
    char *address_type;
    char *connection_address;  // as written, with its "/" parts
    char *address;             // before the first "/"
    t_zqapi_int ttl;           // IP4 only
    t_zqapi_int address_count;
  } c;
  struct {
    char *type;
    t_zqapi_int64 bandwidth;
  } b;
  struct {
    t_zqapi_int64 start_time;  // NTP seconds, beyond 32 bits
    t_zqapi_int64 stop_time;
  } t;
  struct {
    t_zqapi_int64 repeat_interval;  // seconds
    t_zqapi_int64 active_duration;  // seconds
    ts_zqapi_sdp_context_r_offset_from_start_time *offset;
  } r;
  struct {
    ts_zqapi_sdp_context_z_list *list;
  } z;
  struct {
    char *method;
    char *key;  // null when the line has no ":"
  } k;
  struct {
    char *name;   // blanks trimmed
    char *value;  // after the first ":", blanks trimmed; null without ":"
    struct {
      t_zqapi_int payload_type;
      char *encoding_name;  // blanks trimmed
      t_zqapi_int clock_rate;
      t_zqapi_int encoding_parameters;
      char *extra;  // a word after the encoding, when one follows
    } rtpmap;
    struct {
      t_zqapi_int format;
      char *parameters;  // the text after the format
      ts_zqapi_sdp_context_a_fmtp_list *list;
    } fmtp;
  } a;
  struct {
    char *media;
    t_zqapi_int port;
    t_zqapi_int port_count;  // 0 without "/"
    char *protocol;
    char *formats;  // the text after the protocol
    ts_zqapi_sdp_context_m_fmt_list *fmt;  // the numeric formats, in order
  } m;
};

// The reader's working state between pushes.
struct zqapi_sdp_state;

struct ts_zqapi_sdp {
  t_zqapi_int debug_level;
  ts_zqapi_buffer *readline;  // made on the first push
  ts_zqapi_sdp_list *list;    // lines in input order
  ts_zqapi_sdp_list *tail;
  t_zqapi_uint line_count;
  t_zqapi_int media_count;
  t_zqapi_uint dropped_lines;  // lines not kept because of the bounds
  t_zqapi_uint dropped_media;  // m= lines among them
  zqapi_sdp_state *state;
  // Appends bytes and parses every complete line; size 0 (or null data)
  // parses a last line that had no line end.  Returns the bytes taken, 0 for
  // the final push or when the line reader cannot be made, -1 for a null
  // reader.
  t_zqapi_ssize (*push)(ts_zqapi_sdp *sdp, const void *data, t_zqapi_size size);
};

// Allocation of records and their strings and lists; tests replace it to see
// a failed allocation reported and the line or entry dropped.
extern void *(*g_zqapi_sdp_malloc)(t_zqapi_size size);

ts_zqapi_sdp *zqapi_open_sdp();
t_zqapi_ssize zqapi_push_sdp(ts_zqapi_sdp *sdp, const void *data, t_zqapi_size size);
ts_zqapi_sdp *zqapi_close_sdp(ts_zqapi_sdp *sdp);

// Lookups for the client.  Names compare without regard to case; null or
// an empty text never matches.
t_zqapi_int zqapi_sdp_name_equal(const char *name, std::string_view word);
// The first a= line of a section (media -1: the session part) with this name.
const ts_zqapi_sdp_list *zqapi_find_sdp_attribute(const ts_zqapi_sdp *sdp, t_zqapi_int media, std::string_view name);
// The rtpmap or fmtp line of a media for one payload type.
const ts_zqapi_sdp_list *zqapi_find_sdp_rtpmap(const ts_zqapi_sdp *sdp, t_zqapi_int media, t_zqapi_int payload_type);
const ts_zqapi_sdp_list *zqapi_find_sdp_fmtp(const ts_zqapi_sdp *sdp, t_zqapi_int media, t_zqapi_int format);
// The value of a parameter of an fmtp line (null when absent or valueless).
const char *zqapi_get_sdp_fmtp_value(const ts_zqapi_sdp_list *fmtp, std::string_view name);
// The m= line of a media.
const ts_zqapi_sdp_list *zqapi_find_sdp_media(const ts_zqapi_sdp *sdp, t_zqapi_int media);
