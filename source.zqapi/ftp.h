// FTP client (RFC 959, with EPSV/EPRT of RFC 2428 for IPv6): command
// connection, replies, passive and active data connections, streams and the
// simple download behind `cftp` and the "ftp" stream source.
//
// Every wait polls to a CLOCK_MONOTONIC deadline in slices of at most 100 ms
// that watch the break flag (and the optional stop flag), so Ctrl-C and a
// stream's stop end any wait promptly.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "source.zqapi/types.h"
#include "source/seed.h"

struct ts_zqapi_uri;

inline constexpr t_zqapi_int def_zqapi_ftp_active_mode = 0;
inline constexpr t_zqapi_int def_zqapi_ftp_passive_mode = 1;

// Transfer error bits.
inline constexpr t_zqapi_uint def_zqapi_ftp_error_none = 0;
inline constexpr t_zqapi_uint def_zqapi_ftp_error_other = 1;
inline constexpr t_zqapi_uint def_zqapi_ftp_error_refused = 4;  // 425, 426, 550, disconnected, stalled

// A reply line longer than this, or a multi-line reply of more lines, is a
// protocol error: memory stays bounded whatever the server sends.
inline constexpr t_zqapi_size def_zqapi_ftp_reply_line_limit = 65536;
inline constexpr t_zqapi_size def_zqapi_ftp_reply_lines_limit = 4096;
// A listed name longer than this is refused.
inline constexpr t_zqapi_size def_zqapi_ftp_name_limit = 4096;
inline constexpr t_zqapi_size def_zqapi_ftp_data_buffer_size = 524288;

// ---- parsers (no I/O) -------------------------------------------------------------

// One reply line as the reader hands it out.
struct ts_zqapi_ftp_reply_line {
  t_zqapi_int code;  // of the reply this line belongs to
  std::string text;  // after the code and its separator (the whole line for a continuation)
  bool more;         // the reply goes on after this line
  bool continuation; // a line inside a multi-line reply, not led by the code
};

// Reply reader: bytes pushed in pieces of any size, lines pulled.  A reply is
// one line "ddd text", or a first line "ddd-text" and lines up to one that
// starts with the same code and a space (RFC 959 4.2).
class zqapi_ftp_reply_reader {
 public:
  // Results of pull.
  static constexpr t_zqapi_int def_line = 1;
  static constexpr t_zqapi_int def_need_more = 0;
  static constexpr t_zqapi_int def_too_long = -1;   // a line over the limit
  static constexpr t_zqapi_int def_too_many = -2;   // a multi-line reply over the line limit
  static constexpr t_zqapi_int def_malformed = -3;  // a reply line without its three-digit code

  void push(const unsigned char *data, t_zqapi_size size);
  t_zqapi_int pull(ts_zqapi_ftp_reply_line &line);
  void reset();
  bool in_reply() const { return multi_code_ >= 0; }

 private:
  std::string pending_;
  t_zqapi_size scanned_ = 0;  // bytes of pending_ known to hold no LF
  t_zqapi_int multi_code_ = -1;
  t_zqapi_size lines_ = 0;
  bool failed_ = false;
};

// 227 "(h1,h2,h3,h4,p1,p2)": six numbers from the first digit, each 0..255,
// port not 0.  The address is returned but never trusted by the client.
bool zqapi_ftp_parse_pasv(const char *text, unsigned char address[4], t_zqapi_int &port);
// 229 "(|||port|)": any delimiter character repeated three times, a port 1..65535.
bool zqapi_ftp_parse_epsv(const char *text, t_zqapi_int &port);
// 213 "size": decimal digits only (spaces around), at most INT64_MAX.
bool zqapi_ftp_parse_size(const char *text, t_zqapi_uint64 &size);
// 257 "\"dir\" ...": the text between the first and the last double quote.
bool zqapi_ftp_parse_pwd(const char *text, std::string &directory);

// NLST data split into names: lines end at LF (a CR before it is dropped);
// a line with another control byte, or longer than the name limit, is
// refused (counted in rejected) and skipped.
class zqapi_ftp_name_splitter {
 public:
  void push(const unsigned char *data, t_zqapi_size size);
  // Ends the data: a last line without LF becomes a name.
  void finish();
  // 1 and the next name, or 0 when none is ready.
  t_zqapi_int pull(std::string &name);
  t_zqapi_size rejected() const { return rejected_; }

 private:
  void take_line(const std::string &line);
  std::string line_;
  bool overlong_ = false;
  std::string ready_;  // names separated by NUL (a refused name never holds one)
  t_zqapi_size ready_pos_ = 0;
  t_zqapi_size rejected_ = 0;
};

// A name usable as a local file name: not empty, not "." or "..", no "/".
bool zqapi_ftp_plain_base_name(const std::string &name);
// Text that may go into a command: no CR, LF or NUL.
bool zqapi_ftp_safe_argument(const char *text);
// Rate "%3lu.%02lu" with a unit prefix and the ETA of a transfer, without
// dividing by zero: rate 0 when no time has passed, ETA 0 when unknown.
struct ts_zqapi_ftp_progress {
  t_zqapi_uint64 rate;        // bytes per second
  unsigned long whole, hundredths;
  const char *prefix;         // "", "K", "M", "G"
  unsigned long eta_minutes, eta_seconds;
};
ts_zqapi_ftp_progress zqapi_ftp_progress(t_zqapi_uint64 bytes, t_zqapi_int64 elapsed_ms, t_zqapi_uint64 size);

// The "kvf" command connection: frames of a 16-bit little-endian length L
// and L bytes, SEED over each whole 16-byte block (a shorter tail is clear);
// inside, a 16-bit little-endian text length n and n bytes of text.
class zqapi_ftp_kvf_decoder {
 public:
  static constexpr t_zqapi_int def_text = 1;
  static constexpr t_zqapi_int def_need_more = 0;
  static constexpr t_zqapi_int def_short_frame = -1;  // L < 2
  static constexpr t_zqapi_int def_bad_size = -2;     // n > L - 2

  void set_key(const ts_corvex_seed_key &key) { key_ = key; }
  void push(const unsigned char *data, t_zqapi_size size) { pending_.append(reinterpret_cast<const char *>(data), size); }
  // The text of the next whole frame; on an error, frame and text sizes tell why.
  t_zqapi_int pull(std::string &text, t_zqapi_size &frame_size, t_zqapi_size &text_size);
  void reset() { pending_.clear(); }

 private:
  ts_corvex_seed_key key_{};
  std::string pending_;
};
// One frame holding text (at most 65533 bytes), its length rounded up to whole blocks.
std::string zqapi_ftp_kvf_frame(const ts_corvex_seed_key &key, const std::string &text);

// ---- the client ---------------------------------------------------------------------

struct ts_zqapi_ftp;
using t_zqapi_ftp_prompt = t_zqapi_int (*)(ts_zqapi_ftp *ftp, char *buffer, t_zqapi_size size);

struct ts_zqapi_ftp_timeouts {
  t_zqapi_int connect_ms;
  t_zqapi_int command_ms;
  t_zqapi_int data_ms;          // no data for this long ends a transfer as failed
  t_zqapi_int data_connect_ms;
};
// What zqapi_open_ftp starts with (16000/24000/30000/16000); tests lower it.
extern ts_zqapi_ftp_timeouts g_zqapi_ftp_default_timeouts;

struct ts_zqapi_ftp {
  // Settings.
  t_zqapi_int debug_level;
  t_zqapi_int transfer_mode;
  t_zqapi_int auto_transfer;
  t_zqapi_int secure_mode;
  t_zqapi_int data_port;  // -1 none
  t_zqapi_int burst;
  t_zqapi_uint64 bitrate;  // bits per second, 0 none
  t_zqapi_size data_buffer_size;
  ts_zqapi_ftp_timeouts timeouts;
  const std::atomic<int> *stop;  // optional: ends waits when it becomes non-zero

  // State.
  ts_zqapi_uri *uri;
  struct {
    int command;
    int listen;
    int data;
  } socket;
  int family;
  sockaddr_storage peer;  // the command connection's peer
  socklen_t peer_length;
  sockaddr_storage local_address;  // and its local address
  socklen_t local_length;
  zqapi_ftp_reply_reader recv_command_buffer;
  t_zqapi_int code;
  std::string code_message;
  t_zqapi_int more;
  std::string system_type;
  t_zqapi_uint transfer_error;
  bool transfer_running;  // a 125/150 was seen
  bool data_ended;        // the data connection reached its end
  bool final_reply_seen;  // the transfer's final reply arrived
  bool upload;
  t_zqapi_int64 transfer_start_ms;
  t_zqapi_uint64 transfer_bytes;
  t_zqapi_uint64 transfer_rate;  // bytes per second
  t_zqapi_int64 last_data_ms;    // data last handed out (stall rule)
  t_zqapi_int64 last_call_ms;    // get stream last called
  t_zqapi_int64 grant_ms;        // pacing: when the budget was last granted
  t_zqapi_uint64 budget;
  struct {
    ts_corvex_seed_key key;  // round keys of key 2
    zqapi_ftp_kvf_decoder rx_fifo;
    bool ready;
  } local;
  t_zqapi_ftp_prompt user_prompt;
  t_zqapi_ftp_prompt password_prompt;
  void *prompt_context;

  // Operations (1 success, 0 failure unless said otherwise).
  t_zqapi_int (*connect)(ts_zqapi_ftp *, const char *url, t_zqapi_int default_port);
  t_zqapi_int (*disconnect)(ts_zqapi_ftp *);
  t_zqapi_int (*login)(ts_zqapi_ftp *, const char *user, const char *password);
  t_zqapi_int (*user)(ts_zqapi_ftp *, const char *name);
  t_zqapi_int (*password)(ts_zqapi_ftp *, const char *text);
  t_zqapi_int (*type)(ts_zqapi_ftp *, const char *type);
  t_zqapi_int (*pwd)(ts_zqapi_ftp *, std::string *directory);
  t_zqapi_int (*cwd)(ts_zqapi_ftp *, const char *path);
  t_zqapi_int (*size)(ts_zqapi_ftp *, const char *path, t_zqapi_uint64 *size);
  t_zqapi_int (*restart)(ts_zqapi_ftp *, t_zqapi_uint64 offset);
  t_zqapi_int (*system)(ts_zqapi_ftp *);
  t_zqapi_int (*noop)(ts_zqapi_ftp *);
  t_zqapi_int (*quit)(ts_zqapi_ftp *);
  t_zqapi_int (*remove)(ts_zqapi_ftp *, const char *path);
  t_zqapi_int (*rename_from)(ts_zqapi_ftp *, const char *path);
  t_zqapi_int (*rename_to)(ts_zqapi_ftp *, const char *path);
  // Names of an NLST (plain base names or not: the caller decides).
  t_zqapi_int (*nlist)(ts_zqapi_ftp *, const char *path, std::string *names_nul_separated);
  t_zqapi_int (*list)(ts_zqapi_ftp *, const char *path, std::string *text);
  // Opens a transfer of command (e.g. "RETR name") at offset; upload for STOR.
  t_zqapi_int (*open_stream)(ts_zqapi_ftp *, t_zqapi_uint64 offset, const char *command, bool upload);
  // Bytes copied, 0 nothing yet (waited at most wait_ms), -1 the transfer ended.
  t_zqapi_ssize (*get_stream)(ts_zqapi_ftp *, unsigned char *buffer, t_zqapi_size size, t_zqapi_int wait_ms);
  t_zqapi_ssize (*put_stream)(ts_zqapi_ftp *, const unsigned char *buffer, t_zqapi_size size);
  t_zqapi_int (*close_stream)(ts_zqapi_ftp *);
  // Sends one command line (no CR/LF/NUL inside) and reads its final reply.
  t_zqapi_int (*command)(ts_zqapi_ftp *, const char *line);
  t_zqapi_int (*get_command)(ts_zqapi_ftp *, t_zqapi_int wait_ms);
  t_zqapi_int (*disconnect_data)(ts_zqapi_ftp *);
  // Downloads url (every NLST match) into files of mode in the current folder.
  t_zqapi_int (*simple_download)(ts_zqapi_ftp *, t_zqapi_int mode, const char *url);
};

ts_zqapi_ftp *zqapi_open_ftp();
ts_zqapi_ftp *zqapi_close_ftp(ts_zqapi_ftp *ftp);
t_zqapi_int zqapi_ftp_simple_download(ts_zqapi_ftp *ftp, t_zqapi_int mode, const char *url);

// What a simple download may be told besides its URL, and what it hands back.
struct ts_zqapi_ftp_download_options {
  // Log-in name and password given apart from the URL (a password may then
  // hold "/", "@" or ":"); with a user set, the URL's are not used, and a null
  // password goes to the password prompt.
  const char *user = nullptr;
  const char *password = nullptr;
  // SIZE must answer and exactly that many bytes arrive.
  bool exact_size = false;
  // Keep the last file that arrived whole open read-only (close-on-exec):
  // the very file written, whatever later happens to its name.
  bool keep = false;
  // Out: that descriptor (-1 none; the caller closes it), its local name and size.
  int kept_fd = -1;
  std::string kept_name;
  t_zqapi_uint64 kept_size = 0;
};
t_zqapi_int zqapi_ftp_simple_download_ex(ts_zqapi_ftp *ftp, t_zqapi_int mode, const char *url,
                                         ts_zqapi_ftp_download_options *options);
