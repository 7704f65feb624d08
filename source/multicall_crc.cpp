// crc: CRC-16/ARC, CRC-32/ISO-HDLC or CRC-64/GO-ISO of every input.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "source.zqapi/option.h"
#include "source/argument.h"
#include "source/block_input.h"
#include "source/crc.h"
#include "source/multicall.h"

namespace {

constexpr const char *def_usage =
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

// Shared with the digest applet callbacks through their context: the running CRC, the chosen
// parameter set, the letter case and the --crc values in the order given.
struct crc_job {
  ts_corvex_crc crc;
  const ts_corvex_crc_param *param;
  bool lower;
  std::vector<t_zqapi_uint64> expected;
};

void crc_reset(void *context) {
  auto &j = *static_cast<crc_job *>(context);
  corvex_crc_init(&j.crc, *j.param);
}

t_zqapi_int crc_block(void *context, t_zqapi_uint64, const unsigned char *data, t_zqapi_size size) {
  corvex_crc_update(&static_cast<crc_job *>(context)->crc, data, size);
  return 1;
}

// Writes width / 4 hex digits, zero-filled, so CRC-32 gives 8 and CRC-16 gives 4. Returns 1 when
// the value matches the expected hash at this index, 0 when it does not, and -1 when fewer hashes
// were given.
t_zqapi_int crc_finish(void *context, t_zqapi_size index, char *text) {
  auto &j = *static_cast<crc_job *>(context);
  const std::uint64_t value = corvex_crc_value(&j.crc);
  std::snprintf(text, def_corvex_digest_text_size, j.lower ? "%0*llx" : "%0*llX", static_cast<int>(j.param->width / 4),
                static_cast<unsigned long long>(value));
  if (index >= j.expected.size()) return -1;
  return j.expected[index] == value ? 1 : 0;
}

}  // namespace

int corvex_multicall_crc_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, def_usage, "crc");
  if (args == nullptr) return 1;
  const bool w16 = corvex_search_argument_ex(args, "16|crc16", 0) != nullptr;
  const bool w32 = corvex_search_argument_ex(args, "32|crc32", 0) != nullptr;
  const bool w64 = corvex_search_argument_ex(args, "64|crc64", 0) != nullptr;
  crc_job job{};
  // --16 wins over the others and --64 only counts alone: with no width option, or with both --32
  // and --64, the result is CRC-32.
  job.param = w16 ? &def_corvex_crc16_arc : (w32 || !w64) ? &def_corvex_crc32_iso_hdlc : &def_corvex_crc64_go_iso;
  job.lower = corvex_search_argument_ex(args, "lower", 0) != nullptr;
  // --crc values are read as hexadecimal and may take any 64-bit value.
  const ts_zqapi_option options[] = {
      zqapi_option_numbers("crc", job.expected, 0, UINT64_MAX, def_zqapi_option_hexadecimal),
  };
  // Any result but 1 from reading the options ends the applet with status 1.
  if (corvex_read_options(args, options, "crc", def_usage) != 1) {
    corvex_close_argument_ex(args);
    return 1;
  }

  const int result = corvex_run_digest_applet(args, ts_corvex_digest_applet{&job, crc_reset, crc_block, crc_finish});
  corvex_close_argument_ex(args);
  return result;
}
