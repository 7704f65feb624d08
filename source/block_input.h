// The per-input loop shared by the byte-stream applets (crc, md5, base64,
// dump): open an input by name, read it in 64 KiB blocks, hand every block to
// the applet, draw the progress line on a terminal, close.
#pragma once
#include <vector>

#include "source.zqapi/types.h"

struct ts_corvex_argument;

inline constexpr t_zqapi_size def_corvex_block_size = 65536;

// What the applet learns about an input once it is open.
struct ts_corvex_block_input_info {
  const char *name;              // as printed: the name given, or "stdin"
  t_zqapi_uint64 total_size;     // 0 = unknown (pipes, and files under /proc that say 0)
  t_zqapi_int standard_input;    // 1 when reading standard input
};

struct ts_corvex_block_job {
  const char *name;          // file name, URL, or null / "-" for standard input
  t_zqapi_int debug;         // report what is opened
  t_zqapi_uint64 offset;     // start here; a failed seek starts at 0 and sets seek_failed
  t_zqapi_uint64 limit;      // bytes at most, when has_limit
  t_zqapi_int has_limit;
  t_zqapi_int progress;      // progress line wanted (drawn only when stdout is a terminal)
  void *context;
  // After the open (and the seek), before any data; a result <= 0 stops.
  t_zqapi_int (*opened)(void *context, const ts_corvex_block_input_info *info);
  // Every block in order, with its absolute offset; a result <= 0 stops.
  t_zqapi_int (*block)(void *context, t_zqapi_uint64 offset, const unsigned char *data, t_zqapi_size size);
};

inline constexpr t_zqapi_int def_corvex_block_done = 1;
inline constexpr t_zqapi_int def_corvex_block_open_failed = -1;  // not opened
inline constexpr t_zqapi_int def_corvex_block_url_failed = -2;   // a URL: no stream engine in this build
inline constexpr t_zqapi_int def_corvex_block_read_failed = -3;
inline constexpr t_zqapi_int def_corvex_block_stopped = -4;      // a callback said stop
inline constexpr t_zqapi_int def_corvex_block_break = -5;        // the global break flag rose
inline constexpr t_zqapi_int def_corvex_block_short = -6;        // ended before the range asked (reported)

struct ts_corvex_block_result {
  t_zqapi_int status;        // one of def_corvex_block_*
  t_zqapi_int seek_failed;
  t_zqapi_uint64 bytes;      // bytes handed to the block callback
  int error;                 // errno of an open or read failure
};

// Returns true for a name that is a URL ("scheme://...").
t_zqapi_int corvex_block_is_url(const char *name);

// Opens job->name, reads it to its end (or the limit) and closes it.
ts_corvex_block_result corvex_read_blocks(const ts_corvex_block_job *job);

// The name an input is printed under.
const char *corvex_block_input_name(const char *name);
// Says on stderr why an input was not read ("Read failed" or "Can not open",
// with the system's reason); a URL that did not start was reported already.
void corvex_report_block_failure(const ts_corvex_block_result &result, const char *input);

// The inputs named on the command line, in order, "-" given as null
// (standard input); standard input alone when none is named.
std::vector<const char *> corvex_block_inputs(ts_corvex_argument *args);

// A digest applet (crc, md5): every input read whole and its digest printed
// as "<digest> <name> [<mark>]", the mark O or X when a digest to compare
// with was given for that input, - when none was.
struct ts_corvex_digest_applet {
  void *context;
  // Before each input.
  void (*reset)(void *context);
  t_zqapi_int (*block)(void *context, t_zqapi_uint64 offset, const unsigned char *data, t_zqapi_size size);
  // After an input read whole: its digest as text (at most
  // def_corvex_digest_text_size bytes with the NUL), and 1 when it equals the
  // digest given for input `index`, 0 when it differs, -1 when none was given.
  t_zqapi_int (*finish)(void *context, t_zqapi_size index, char *text);
};

inline constexpr t_zqapi_size def_corvex_digest_text_size = 65;

// Reads every input of the command line (with its -d/--debug and
// -n/--no-progress options) through `applet`; the exit status: 1 when an
// input failed, a digest differed or the break flag rose, else 0.
int corvex_run_digest_applet(ts_corvex_argument *args, const ts_corvex_digest_applet &applet);
