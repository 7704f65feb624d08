// URI helpers of the portable layer: names such as "udp://[ff02::1]:5000",
// "239.1.1.1:5000", "[::1]:80", "ff02::1" or "host" split into their parts,
// the authority put back together, and percent-encoding both ways.
//
// Everything handed out comes from the counting heap (oru/heap.h): records are
// released with oru_iapi_free_uri, texts with oru_xapi_free.  Every function
// takes null inputs without harm.
#pragma once
#include <cstddef>
#include <cstdint>

// Why a call returned null (optional out-parameter "reason").
enum : int {
  def_oru_iapi_ok = 0,
  def_oru_iapi_error_null = 1,       // null argument
  def_oru_iapi_error_memory = 2,     // allocation failed
  def_oru_iapi_error_port = 3,       // port not all digits, or above 65535
  def_oru_iapi_error_bracket = 4,    // "[" without "]", or text after "]" that is not ":port"
  def_oru_iapi_error_host = 5,       // character not allowed in a host, or not an IPv6 address inside brackets
  def_oru_iapi_error_character = 6,  // control character (below 0x20, or 0x7F) anywhere in the text
  def_oru_iapi_error_escape = 7,     // "%" not followed by two hex digits
  def_oru_iapi_error_nul = 8,        // "%00" where a C string is asked for
  def_oru_iapi_error_size = 9,       // result would not fit in memory
  def_oru_iapi_error_compose = 10,   // record cannot be written so that it reads back the same
};

// [scheme "://"] [user [":" password] "@"] host [":" port] [path] ["?" query] ["#" fragment]
//
// A scheme is only taken when it is followed by "://" (so "host:80" is a host
// and a port); it is ALPHA *(ALPHA / DIGIT / "+" / "-" / "." / "@"), the "@"
// allowing the stream form "udp@ts://".  The authority runs to the first "/",
// "?" or "#".  In it, the last "@" ends the user information, whose first ":"
// ends the user.  A host in brackets is an IPv6 address (hex digits, ":" and
// ".", at least one ":"), optionally followed by "%" and a zone, which is kept
// as written ("[fe80::1%eth0]" gives "fe80::1%eth0"); only ":port" may follow
// the "]".  Without brackets a host with two or more ":" is a bare IPv6 address
// and has no port ("ff02::1"); with exactly one ":" the rest is the port.
//
// Fields hold the text as written (nothing is percent-decoded).  A part that
// is absent is null; a part that is present but empty is "" — except host,
// which is never null ("" when the text has none), and port_text, which is
// null both when there is no ":" and when nothing follows it.
struct ts_oru_uri {
  char *scheme;
  char *user;
  char *password;
  char *host;       // IPv6 without brackets, zone kept
  char *port_text;  // digits as written
  int port;         // 0..65535, -1 when absent
  int is_ipv6;      // 1 when host is an IPv6 address (bracketed or bare)
  char *path;       // from the "/" on
  char *query;      // after "?", up to "#"
  char *fragment;   // after "#"
};

// Allocated record; null when text is null, malformed (reason tells which
// rule it broke) or memory is short.  reason may be null.
ts_oru_uri *oru_iapi_parse_uri(const char *text, int *reason = nullptr);
// Returns null so callers write uri = oru_iapi_free_uri(uri).
ts_oru_uri *oru_iapi_free_uri(ts_oru_uri *uri);

// "host", "host:port", "[v6]" or "[v6]:port" (a host containing ":" is taken
// as IPv6 and bracketed); port < 0 leaves the port out.  Null when host is
// null, when oru_iapi_parse_uri would not read the same host back (reason
// def_oru_iapi_error_host, _bracket or _character), or port > 65535
// (def_oru_iapi_error_port).
char *oru_iapi_make_authority(const char *host, int port, int *reason = nullptr);
// The whole URI again from a record.  The port is written from port_text,
// or from port when port_text is null and port >= 0 (a hand-made record);
// a null host counts as "", and is_ipv6 is not read (a host holding ":" is
// bracketed).  Parsing the result gives the same fields: the text is checked
// that way before it is handed out, and null
// (def_oru_iapi_error_compose) is returned when some field could not survive
// the trip (a user holding ":", a path not starting with "/", a query holding
// "#", a host that make_authority refuses, ...).
char *oru_iapi_compose_uri(const ts_oru_uri *uri, int *reason = nullptr);

// Percent-encoding.  Bytes kept as they are: the unreserved set of URIs,
// A-Z a-z 0-9 "-" "." "_" "~", plus the printable ASCII characters (0x20 to
// 0x7E) listed in safe, except "%", which is always encoded so that decoding
// gives the input back.  Every other byte becomes "%XX" with upper-case hex.
// This is what Python's urllib.parse.quote(data, safe=safe) gives.  safe may
// be null (nothing extra); def_oru_iapi_path_safe keeps the "/" of a path.
inline constexpr const char *def_oru_iapi_path_safe = "/";
// data may hold any bytes, NUL included.  *encoded_size (optional) gets the
// length of the result, which is NUL-terminated.
char *oru_iapi_percent_encode(const void *data, std::uint64_t size, const char *safe,
                              std::uint64_t *encoded_size = nullptr, int *reason = nullptr);
// The same for a C string.
char *oru_iapi_percent_encode_text(const char *text, const char *safe, int *reason = nullptr);

// Percent-decoding of a C string.  Every "%" must be followed by two hex
// digits (either case); anything else is left as it is.  Refuses a malformed
// escape (def_oru_iapi_error_escape) and, since the result is a C string, an
// escape that decodes to NUL (def_oru_iapi_error_nul), instead of returning a
// string cut short.  *decoded_size (optional) gets the length.
char *oru_iapi_percent_decode(const char *text, std::uint64_t *decoded_size = nullptr, int *reason = nullptr);
// Byte form: decodes size bytes of text, NUL bytes allowed in the result
// (which is NUL-terminated after its *decoded_size bytes all the same).
void *oru_iapi_percent_decode_bytes(const char *text, std::uint64_t size, std::uint64_t *decoded_size,
                                    int *reason = nullptr);
