// dump: hexadecimal dump of every input, with the MD5 digest of what was shown.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "source.zqapi/option.h"
#include "source/argument.h"
#include "source/block_input.h"
#include "source/break.h"
#include "source/md5.h"
#include "source/multicall.h"
#include "source/puts.h"
#include "source.zqapi/network.h"
#include "source.zqapi/puts.h"

namespace {

// Help text handed to the argument and option readers; -o and -s are read below as decimal or
// hexadecimal numbers.
constexpr const char *def_usage =
    "usage: %s [<options>] [<file> [...]]\n"
    "options:\n"
    "\t-h, --help                       : give this help\n"
    "\t-d, --debug                      : debug mode\n"
    "\t-o, --offset                     : offset\n"
    "\t-s, --size                       : size\n"
    "\n";

// Indexed by a nibble 0 to 15, so byte 0xAB prints as the uppercase pair "AB".
constexpr char def_hex[] = "0123456789ABCDEF";

// Per-input state: the digest, a partial line carried between blocks, and output text gathered
// until flush writes it.
struct dump_state {
  ts_corvex_md5 md5;
  unsigned char line[16];  // bytes of a line not yet complete
  // Bytes held in line, 0 to 15 between calls, since a full 16 is formatted at once.
  t_zqapi_size used = 0;
  t_zqapi_uint64 line_offset = 0;  // absolute offset of line[0]
  std::string text;
  // Sticky: once a write falls short, every later flush reports failure.
  bool write_failed = false;
};

// One line: "  OFFSET" then each byte as " XX" (" | XX" for the ninth), blanks
// for missing bytes, and the printable characters between brackets.
void format_line(std::string &out, t_zqapi_uint64 offset, const unsigned char *bytes, t_zqapi_size count) {
  // The widest line is 88 characters: 2 + 16 offset digits + 15 * 3 + 5 byte columns + 2 + 16 + 2.
  char buffer[128];
  char *p = buffer;
  *p++ = ' ';
  *p++ = ' ';
  // At least 8 hex digits, one more per nonzero higher nibble: offset 0x123456789 has a nonzero
  // ninth nibble, so it prints with 9 digits; the cap of 16 keeps the shift below 64 bits.
  int digits = 8;
  while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) *p++ = def_hex[(offset >> (4 * i)) & 0xF];
  for (t_zqapi_size i = 0; i < 16; ++i) {
    if (i >= count) {  // blanks as wide as what a byte would take
      const t_zqapi_size blanks = i == 8 ? 5 : 3;
      std::memset(p, ' ', blanks);
      p += blanks;
      continue;
    }
    if (i == 8) {
      std::memcpy(p, " | ", 3);
      p += 3;
    } else {
      *p++ = ' ';
    }
    *p++ = def_hex[bytes[i] >> 4];
    *p++ = def_hex[bytes[i] & 0xF];
  }
  *p++ = ' ';
  *p++ = '[';
  // Printable ASCII 32 to 126 shows as itself, other bytes as '.', and columns past count as
  // blanks.
  for (t_zqapi_size i = 0; i < 16; ++i)
    *p++ = i < count ? (bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.') : ' ';
  *p++ = ']';
  *p++ = '\n';
  out.append(buffer, static_cast<t_zqapi_size>(p - buffer));
}

// Writes the gathered text in one call and clears it even when the write fails, so text never
// grows after a failure.
bool flush(dump_state &s) {
  if (s.text.empty()) return !s.write_failed;
  const t_zqapi_ssize n = zqapi_write_all(STDOUT_FILENO, s.text.data(), s.text.size());
  if (n < 0 || static_cast<t_zqapi_size>(n) != s.text.size()) s.write_failed = true;
  s.text.clear();
  return !s.write_failed;
}

t_zqapi_int dump_opened(void *context, const ts_corvex_block_input_info *info) {
  auto &s = *static_cast<dump_state *>(context);
  // Named inputs get their name as a heading line; standard input gets none.
  if (info->standard_input == 0) {
    s.text.append(info->name);
    s.text.push_back('\n');
  }
  return 1;
}

// Digests every byte, completes a pending partial line, formats whole lines straight from data,
// then keeps the rest: with 10 pending and 20 new bytes, 6 finish the line and 14 stay pending.
t_zqapi_int dump_block(void *context, t_zqapi_uint64 offset, const unsigned char *data, t_zqapi_size size) {
  auto &s = *static_cast<dump_state *>(context);
  corvex_md5_update(&s.md5, data, size);
  // A new offset is taken only at a line start; a pending line keeps its own, so lines run in
  // 16-byte steps across blocks.
  if (s.used == 0) s.line_offset = offset;
  s.text.reserve(s.text.size() + (size / 16 + 2) * 96);
  if (s.used != 0) {
    const t_zqapi_size take = size < 16 - s.used ? size : 16 - s.used;
    std::memcpy(s.line + s.used, data, take);
    s.used += take;
    data += take;
    size -= take;
    if (s.used < 16) return 1;
    format_line(s.text, s.line_offset, s.line, 16);
    s.line_offset += 16;
    s.used = 0;
  }
  while (size >= 16) {
    format_line(s.text, s.line_offset, data, 16);
    s.line_offset += 16;
    data += 16;
    size -= 16;
  }
  std::memcpy(s.line, data, size);
  s.used = size;
  return flush(s) ? 1 : 0;
}

}  // namespace

int corvex_multicall_dump_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, def_usage, "dump");
  if (args == nullptr) return 1;
  const t_zqapi_int debug = corvex_search_argument_ex(args, "d|debug", 0) != nullptr ? 1 : 0;
  t_zqapi_uint64 offset = 0, size = 0;
  bool has_size = false;
  const ts_zqapi_option options[] = {
      zqapi_option_number("o|offset", offset, 0, UINT64_MAX, def_zqapi_option_decimal_or_hex),
      zqapi_option_seen(zqapi_option_number("s|size", size, 0, UINT64_MAX, def_zqapi_option_decimal_or_hex), has_size),
  };
  if (corvex_read_options(args, options, "dump", def_usage) != 1) {
    corvex_close_argument_ex(args);
    return 1;
  }

  const std::vector<const char *> inputs = corvex_block_inputs(args);

  int result = 0;
  zqapi_open_network();
  corvex_puts(nullptr);  // text printed before goes first
  for (const char *input : inputs) {
    // Checked before each input, so an interrupt stops the loop with status 1.
    if (corvex_get_global_break() != 0) {
      result = 1;
      break;
    }
    dump_state s;
    corvex_md5_init(&s.md5);
    ts_corvex_block_job job{};
    job.name = input;
    job.debug = debug;
    job.offset = offset;
    // has_limit tells an -s of 0 apart from no -s at all.
    job.limit = size;
    job.has_limit = has_size ? 1 : 0;
    job.context = &s;
    job.opened = dump_opened;
    job.block = dump_block;
    const ts_corvex_block_result r = corvex_read_blocks(&job);
    // An input that could not be opened prints no dump or digest; the remaining inputs still run.
    if (r.status == def_corvex_block_open_failed || r.status == def_corvex_block_url_failed) {
      corvex_error_printf("Can not open \"%s\" !\n", corvex_block_input_name(input));
      result = 1;
      continue;
    }
    // A failed seek or an unfinished read sets status 1 but still prints the pending line and the
    // digest of what was read.
    if (r.seek_failed != 0) result = 1;
    if (r.status != def_corvex_block_done) result = 1;
    if (r.status == def_corvex_block_read_failed)
      corvex_error_printf("Read failed \"%s\" !\n", corvex_block_input_name(input));
    if (s.used != 0) format_line(s.text, s.line_offset, s.line, s.used);
    unsigned char digest[def_corvex_md5_size];
    char hex[2 * def_corvex_md5_size + 1];
    corvex_md5_final(&s.md5, digest);
    s.text += "  MD5SUM: ";
    s.text += corvex_md5_hex(digest, hex, 0);
    s.text += "\n\n";
    // Output that can no longer be written stops all later inputs.
    if (!flush(s)) {
      result = 1;
      break;
    }
  }
  zqapi_close_network();
  corvex_close_argument_ex(args);
  return result;
}
