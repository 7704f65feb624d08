// The device library's FTP client: one select set per client, non-blocking
// sockets, in-memory send and receive buffers, one function per command and
// downloads into a file, a byte buffer or an INI document with their MD5.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "source.zqapi/types.h"

struct ts_zqapi_uri;
struct ts_zqapi_buffer;
struct ts_zqapi_ini;
struct ts_corvex_select;

// ---- reply reader ----------------------------------------------------------
// Bytes of the command connection are pushed in pieces of any size; a final
// reply (RFC 959: "<code> text", a bare "<code>", or the "<code> " line that
// closes a "<code>-" multi-line reply) is pulled out.  CR and LF always end a
// line, whatever byte came before them.
inline constexpr t_zqapi_size def_corvex_ftp_max_line = 65536;

struct ts_corvex_ftp_reply_reader {
  std::string line;           // the line being read
  t_zqapi_int multi_code = -1;  // code of an open multi-line reply
  t_zqapi_int code = -1;        // last final reply
  std::string text;           // its text after the code and the blank
  t_zqapi_int overflow = 0;   // a line grew past def_corvex_ftp_max_line
  t_zqapi_int print = 0;      // print every line with "%s\n"
};

// Reads from data[0..size) up to and including the line that completes a
// reply.  *used gets the bytes taken.  Returns 1 with code and text set when
// a final reply was read, 0 when more bytes are needed, -1 when a line was
// longer than def_corvex_ftp_max_line (the reader stays failed).
t_zqapi_int corvex_ftp_reply_push(ts_corvex_ftp_reply_reader *reader, const void *data, t_zqapi_size size,
                                  t_zqapi_size *used);

// ---- reply-text parsers ----------------------------------------------------
// 227 text: six numbers 0..255 between "(" and the last ")"; the port must
// not be 0.  1 with *port (and address bytes) set, else 0.
t_zqapi_int corvex_ftp_parse_pasv(const char *text, unsigned char address[4], t_zqapi_int *port);
// 229 text: "(<d><d><d>port<d>)" with any delimiter <d>; port 1..65535.
t_zqapi_int corvex_ftp_parse_epsv(const char *text, t_zqapi_int *port);
// 213 text: decimal digits only, at most 2^63 - 1.
t_zqapi_int corvex_ftp_parse_size(const char *text, t_zqapi_uint64 *size);

// ---- client ----------------------------------------------------------------
inline constexpr t_zqapi_size def_corvex_ftp_transfer_size = 65536;
inline constexpr t_zqapi_size def_corvex_ftp_recv_limit = 131072;
inline constexpr t_zqapi_uint64 def_corvex_ftp_memory_limit = 16777216u;

// Download flags.
inline constexpr t_zqapi_uint def_corvex_ftp_flag_print = 0x1;
inline constexpr t_zqapi_uint def_corvex_ftp_flag_progress = 0x8;
inline constexpr t_zqapi_uint def_corvex_ftp_flag_wait_forever = 0x10;
inline constexpr t_zqapi_uint def_corvex_ftp_flag_make_dirs = 0x40;
inline constexpr t_zqapi_uint def_corvex_ftp_flag_need_size = 0x80;

struct ts_corvex_ftp;
// Asks the user for a text (echo 0 for a password); 1 with the answer, else 0.
using t_corvex_ftp_prompt = t_zqapi_int (*)(ts_corvex_ftp *ftp, const char *prompt, t_zqapi_int echo,
                                            std::string &answer);
// Reads a line from the controlling terminal; 0 without one.
t_zqapi_int corvex_ftp_prompt_terminal(ts_corvex_ftp *ftp, const char *prompt, t_zqapi_int echo, std::string &answer);

struct ts_corvex_ftp {
  // settings
  ts_zqapi_uri *uri = nullptr;
  t_zqapi_int command_timeout_ms = 24000;
  t_zqapi_int data_timeout_ms = 60000;  // -1 waits for ever
  t_zqapi_int prompt_user = 0;
  t_zqapi_int prompt_password = 0;
  t_zqapi_int password_retry = 1;  // -1 no limit
  t_zqapi_int passive = 1;
  t_zqapi_int print_control = 0;
  t_corvex_ftp_prompt prompt = corvex_ftp_prompt_terminal;
  // state
  t_zqapi_int connected = 0;
  t_zqapi_int welcomed = 0;
  t_zqapi_int logged_in = 0;
  t_zqapi_int data_eof = 0;
  t_zqapi_int family = 0;
  int command_socket = -1;
  int listen_socket = -1;
  int data_socket = -1;
  std::string send_buffer;
  std::string recv_buffer;
  unsigned char *transfer = nullptr;  // def_corvex_ftp_transfer_size bytes
  ts_corvex_ftp_reply_reader reader;
  t_zqapi_int code = -1;
  const char *text = "";  // reply text of the last reply
  // transfer clock and counters
  t_zqapi_int64 start_ms = 0;
  t_zqapi_int64 elapsed_ms = 0;
  t_zqapi_uint64 bytes = 0;
  t_zqapi_uint64 rate = 0;  // bytes per second
  t_zqapi_int64 progress_ms = 0;  // last progress redraw
  ts_corvex_select *select = nullptr;
};

ts_corvex_ftp *corvex_open_ftp();
ts_corvex_ftp *corvex_close_ftp(ts_corvex_ftp *ftp);

// Disconnects, parses the URL (port: the URL's, else default_port, else 21),
// takes its sub-type "active"/"passive", connects (or adopts `socket` when it
// is not -1) and reads the welcome.  0 on success, -1 after disconnecting.
t_zqapi_int corvex_ftp_set_connect_socket(ts_corvex_ftp *ftp, const char *url, int socket, t_zqapi_int default_port);
t_zqapi_int corvex_ftp_connect(ts_corvex_ftp *ftp, const char *url, t_zqapi_int default_port);
t_zqapi_int corvex_ftp_disconnect(ts_corvex_ftp *ftp);

// One wait of the select loop: up to wait_ms milliseconds.  1 when something
// moved, 0 when nothing did, -1 on an error or a break.
t_zqapi_int corvex_ftp_select(ts_corvex_ftp *ftp, t_zqapi_int wait_ms);

// Sends `command` (null: nothing) and reads the final reply.  The reply code
// or -1 (time-out, closed connection, a line too long).
t_zqapi_int corvex_ftp_command_puts(ts_corvex_ftp *ftp, const char *command);
t_zqapi_int corvex_ftp_command_printf(ts_corvex_ftp *ftp, const char *format, ...) ZQAPI_PRINTF(2, 3);
t_zqapi_int corvex_ftp_command_vprintf(ts_corvex_ftp *ftp, const char *format, va_list args) ZQAPI_PRINTF(2, 0);

// Commands: the reply code or -1.  Arguments holding CR, LF or NUL are
// refused (-1) before anything is sent.
t_zqapi_int corvex_ftp_abor(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_pasv(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_epsv(ts_corvex_ftp *ftp, t_zqapi_int protocol);
t_zqapi_int corvex_ftp_pwd(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_cdup(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_syst(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_noop(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_quit(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_port(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_eprt(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_rest(ts_corvex_ftp *ftp, t_zqapi_uint64 offset);
t_zqapi_int corvex_ftp_mkd(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_rmd(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_dele(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_rnfr(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_rnto(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_cwd(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_mdtm(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_size(ts_corvex_ftp *ftp, const char *path);
t_zqapi_int corvex_ftp_stru(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_mode(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_type(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_acct(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_pass(ts_corvex_ftp *ftp, const char *password);
t_zqapi_int corvex_ftp_user(ts_corvex_ftp *ftp, const char *user);
t_zqapi_int corvex_ftp_site(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_opts(ts_corvex_ftp *ftp, const char *argument);
t_zqapi_int corvex_ftp_stat(ts_corvex_ftp *ftp, const char *argument);  // null: "STAT"
t_zqapi_int corvex_ftp_help(ts_corvex_ftp *ftp, const char *argument);  // null: "HELP"

// OPTS "name value" (or "name"): 0 when answered 200, else -1.
t_zqapi_int corvex_ftp_set_option(ts_corvex_ftp *ftp, const char *name, const char *value);
// SIZE: 0 with *size, else -1.
t_zqapi_int corvex_ftp_get_size(ts_corvex_ftp *ftp, const char *path, t_zqapi_uint64 *size);
// USER/PASS with prompts and retries, then TYPE (null type: none).  0 or -1.
t_zqapi_int corvex_ftp_login(ts_corvex_ftp *ftp, const char *user, const char *password, const char *type);

// Streams.  mode: "r" RETR, "w" STOR, "a" APPE, "l" LIST, "n" NLST.  0 or -1.
t_zqapi_int corvex_ftp_open_stream(ts_corvex_ftp *ftp, t_zqapi_uint64 offset, const char *path, const char *mode);
// Bytes received, 0 at the end of the data, -1 on an error, a time-out or a break.
t_zqapi_ssize corvex_ftp_recv_stream(ts_corvex_ftp *ftp, void *data, t_zqapi_size size);
// Bytes sent (all of them), -1 on an error, a time-out or a break.
t_zqapi_ssize corvex_ftp_send_stream(ts_corvex_ftp *ftp, const void *data, t_zqapi_size size);
// Closes the data connection and reads the final reply: 0 for 226/250, else -1.
t_zqapi_int corvex_ftp_close_stream(ts_corvex_ftp *ftp);
// ABOR, the data connection closed, its replies read.  0 or -1.
t_zqapi_int corvex_ftp_abort_stream(ts_corvex_ftp *ftp);
t_zqapi_int corvex_ftp_disconnect_data(ts_corvex_ftp *ftp);

// Downloads (flags above).  md5 (optional) gets the digest of the data.
// A file target is written under a temporary name beside it and renamed
// once the transfer is whole; local_path null: the remote base name.
t_zqapi_int corvex_ftp_download_to_file_with_md5(ts_corvex_ftp *ftp, const char *path, const char *local_path,
                                                 t_zqapi_int mode, t_zqapi_uint flags, unsigned char md5[16]);
// limit 0: def_corvex_ftp_memory_limit; more data than the limit fails.
t_zqapi_int corvex_ftp_download_to_buffer_with_md5(ts_corvex_ftp *ftp, const char *path, ts_zqapi_buffer *buffer,
                                                   t_zqapi_uint64 limit, t_zqapi_uint flags, unsigned char md5[16]);
t_zqapi_int corvex_ftp_download_to_ini_with_md5(ts_corvex_ftp *ftp, const char *path, ts_zqapi_ini *ini,
                                                t_zqapi_uint64 limit, t_zqapi_uint flags, unsigned char md5[16]);
// Connect to the URL, log in (binary), download its path, disconnect.
t_zqapi_int corvex_ftp_simple_download_to_file_with_md5(const char *url, const char *local_path, t_zqapi_int mode,
                                                        t_zqapi_uint flags, unsigned char md5[16]);
t_zqapi_int corvex_ftp_simple_download_to_buffer_with_md5(const char *url, ts_zqapi_buffer *buffer,
                                                          t_zqapi_uint64 limit, t_zqapi_uint flags,
                                                          unsigned char md5[16]);
t_zqapi_int corvex_ftp_simple_download_to_ini_with_md5(const char *url, ts_zqapi_ini *ini, t_zqapi_uint64 limit,
                                                       t_zqapi_uint flags, unsigned char md5[16]);

// The progress line "%10lu, %3lu.%02lu%sbps, ETA %02lu:%02lu" for the
// current transfer of `size` bytes (0: unknown).  Writes it into text and
// returns it.
const char *corvex_ftp_format_progress(t_zqapi_uint64 bytes, t_zqapi_int64 elapsed_ms, t_zqapi_uint64 size,
                                       char *text, t_zqapi_size text_size);
void corvex_ftp_download_progress_bar(ts_corvex_ftp *ftp, t_zqapi_uint64 size, t_zqapi_int end);
