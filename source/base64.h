// Base64 (RFC 4648) with the standard or the URL- and file-name-safe
// alphabet, as streaming encoder and decoder records: bytes are pushed in
// pieces of any size and the text (or bytes) come out as soon as complete.
#pragma once
#include <string>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_int def_corvex_base64_standard = 0;  // "+" and "/"
inline constexpr t_zqapi_int def_corvex_base64_url = 1;       // "-" and "_"

struct ts_corvex_base64_encoder {
  t_zqapi_int alphabet;
  t_zqapi_size wrap;        // characters per line, 0 = one line without a break
  t_zqapi_int extension;    // a backslash before every line break
  t_zqapi_size column;      // characters on the current line
  unsigned char carry[2];   // bytes waiting for a whole group of three
  t_zqapi_size carry_size;
};

void corvex_base64_encoder_init(ts_corvex_base64_encoder *e, t_zqapi_int alphabet, t_zqapi_size wrap,
                                t_zqapi_int extension);
// Appends the text of the whole groups so far to out.
void corvex_base64_encode_update(ts_corvex_base64_encoder *e, const void *data, t_zqapi_size size, std::string &out);
// Appends the padded last group and, when wrapping, the closing line break.
void corvex_base64_encode_final(ts_corvex_base64_encoder *e, std::string &out);

struct ts_corvex_base64_decoder {
  t_zqapi_int alphabet;
  t_zqapi_int ignore_garbage;  // skip characters outside the alphabet instead of failing
  unsigned char group[4];      // characters of the group being collected
  t_zqapi_size group_size;
  t_zqapi_int failed;          // 1 once bad input was met: later pushes do nothing
  t_zqapi_uint64 position;     // characters consumed, for the error report
};

void corvex_base64_decoder_init(ts_corvex_base64_decoder *d, t_zqapi_int alphabet, t_zqapi_int ignore_garbage);
// Appends decoded bytes to out.  CR and LF are skipped.  Returns 1, or -1 at
// a character outside the alphabet (unless ignored) or a malformed group;
// the bytes before it are in out, and position tells where it was.
t_zqapi_int corvex_base64_decode_update(ts_corvex_base64_decoder *d, const void *text, t_zqapi_size size,
                                        std::string &out);
// Decodes an unpadded last group of two or three characters.  Returns 1, or
// -1 when a single character is left (or decoding had failed).
t_zqapi_int corvex_base64_decode_final(ts_corvex_base64_decoder *d, std::string &out);

// Whole-buffer forms.
std::string corvex_base64_encode(const void *data, t_zqapi_size size, t_zqapi_int alphabet = def_corvex_base64_standard);
// Returns 1 and the bytes, or -1 on malformed text.
t_zqapi_int corvex_base64_decode(const void *text, t_zqapi_size size, std::string &out,
                                 t_zqapi_int alphabet = def_corvex_base64_standard);
