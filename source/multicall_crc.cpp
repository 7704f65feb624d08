// crc: CRC-16/ARC, CRC-32/ISO-HDLC or CRC-64/GO-ISO of every input.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/argument.h"
#include "source/block_input.h"
#include "source/break.h"
#include "source/crc.h"
#include "source/multicall.h"
#include "source/puts.h"
#include "source.zqapi/network.h"

namespace {

constexpr const char *k_usage =
    "usage: %s [<options>] [<file> [...]]\n"
    "options:\n"
    "\t-h, --help                       : give this help\n"
    "\t-d, --debug                      : debug mode\n"
    "\t-n, --no-progress                : no progress\n"
    "\t--lower                          : lower string\n"
    "\t--16, --crc16                    : crc16\n"
    "\t--32, --crc32                    : crc32 (default)\n"
    "\t--64, --crc64                    : crc64\n"
    "\t--crc <hash> [...]               : compare with hash\n"
    "\n";

// Hexadecimal, with or without "0x"; false for anything else or an overflow.
bool parse_hex(const char *text, std::uint64_t &value) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (*text == '\0') return false;
  value = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (value >> 60 != 0) return false;
    value = (value << 4) | digit;
  }
  return true;
}

t_zqapi_int crc_block(void *context, t_zqapi_uint64, const unsigned char *data, t_zqapi_size size) {
  corvex_crc_update(static_cast<ts_corvex_crc *>(context), data, size);
  return 1;
}

}  // namespace

int corvex_multicall_crc_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, k_usage, "crc");
  if (args == nullptr) return 1;
  const t_zqapi_int debug = corvex_search_argument_ex(args, "d|debug", 0) != nullptr ? 1 : 0;
  const t_zqapi_int progress = corvex_search_argument_ex(args, "n|no-progress|noprogress", 0) == nullptr ? 1 : 0;
  const bool lower = corvex_search_argument_ex(args, "lower", 0) != nullptr;
  const bool w16 = corvex_search_argument_ex(args, "16|crc16", 0) != nullptr;
  const bool w32 = corvex_search_argument_ex(args, "32|crc32", 0) != nullptr;
  const bool w64 = corvex_search_argument_ex(args, "64|crc64", 0) != nullptr;
  const ts_corvex_crc_param &param = w16 ? def_corvex_crc16_arc
                                     : (w32 || !w64) ? def_corvex_crc32_iso_hdlc
                                                     : def_corvex_crc64_go_iso;
  const int digits = param.width / 4;

  int result = 0;
  std::vector<std::uint64_t> expected;
  for (t_zqapi_int i = 1;; ++i) {
    const char *value = corvex_search_argument_ex(args, "crc", i);
    if (value == nullptr) break;
    std::uint64_t v;
    if (!parse_hex(value, v)) {
      corvex_error_printf("crc: [ERROR] invalid hash \"%s\" (hexadecimal expected)\n", value);
      corvex_close_argument_ex(args);
      return 1;
    }
    expected.push_back(v);
  }

  std::vector<const char *> inputs;
  for (t_zqapi_int i = 0;; ++i) {
    const char *name = corvex_notouch_argument_ex(args, i);
    if (name == nullptr) break;
    inputs.push_back(name);
  }
  if (inputs.empty()) inputs.push_back(nullptr);

  zqapi_open_network();
  for (std::size_t i = 0; i < inputs.size() && corvex_get_global_break() == 0; ++i) {
    ts_corvex_crc crc;
    corvex_crc_init(&crc, param);
    ts_corvex_block_job job{};
    job.name = inputs[i];
    job.debug = debug;
    job.progress = progress;
    job.context = &crc;
    job.block = crc_block;
    const ts_corvex_block_result r = corvex_read_blocks(&job);
    const char *name = corvex_block_input_name(inputs[i]);
    if (r.status != def_corvex_block_done) {
      corvex_report_block_failure(r, inputs[i]);
      result = 1;
      continue;
    }
    const std::uint64_t value = corvex_crc_value(&crc);
    char mark = '-';
    if (i < expected.size()) {
      mark = expected[i] == value ? 'O' : 'X';
      if (mark == 'X') result = 1;
    }
    corvex_printf(lower ? "\33[0m%0*llx \33[1;32m%s\33[0m [\33[1;33m%c\33[0m]\n"
                        : "\33[0m%0*llX \33[1;32m%s\33[0m [\33[1;33m%c\33[0m]\n",
                  digits, static_cast<unsigned long long>(value), name, mark);
  }
  if (corvex_get_global_break() != 0) result = 1;
  zqapi_close_network();
  corvex_close_argument_ex(args);
  return result;
}
