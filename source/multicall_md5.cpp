// md5: the MD5 digest of every input.
#include <cstring>
#include <strings.h>
#include <vector>

#include "source/argument.h"
#include "source/block_input.h"
#include "source/break.h"
#include "source/md5.h"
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
    "\t--md5 <digest> [...]             : compare with digest\n"
    "\n";

t_zqapi_int md5_block(void *context, t_zqapi_uint64, const unsigned char *data, t_zqapi_size size) {
  corvex_md5_update(static_cast<ts_corvex_md5 *>(context), data, size);
  return 1;
}

}  // namespace

int corvex_multicall_md5_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, k_usage, "md5");
  if (args == nullptr) return 1;
  const t_zqapi_int debug = corvex_search_argument_ex(args, "d|debug", 0) != nullptr ? 1 : 0;
  const t_zqapi_int progress = corvex_search_argument_ex(args, "n|no-progress|noprogress", 0) == nullptr ? 1 : 0;
  const t_zqapi_int lower = corvex_search_argument_ex(args, "lower", 0) != nullptr ? 1 : 0;

  std::vector<const char *> expected;
  for (t_zqapi_int i = 1;; ++i) {
    const char *value = corvex_search_argument_ex(args, "md5", i);
    if (value == nullptr) break;
    expected.push_back(value);
  }
  std::vector<const char *> inputs;
  for (t_zqapi_int i = 0;; ++i) {
    const char *name = corvex_notouch_argument_ex(args, i);
    if (name == nullptr) break;
    inputs.push_back(name);
  }
  if (inputs.empty()) inputs.push_back(nullptr);

  int result = 0;
  zqapi_open_network();
  for (std::size_t i = 0; i < inputs.size() && corvex_get_global_break() == 0; ++i) {
    ts_corvex_md5 md5;
    corvex_md5_init(&md5);
    ts_corvex_block_job job{};
    job.name = inputs[i];
    job.debug = debug;
    job.progress = progress;
    job.context = &md5;
    job.block = md5_block;
    const ts_corvex_block_result r = corvex_read_blocks(&job);
    const char *name = corvex_block_input_name(inputs[i]);
    if (r.status != def_corvex_block_done) {
      corvex_report_block_failure(r, inputs[i]);
      result = 1;
      continue;
    }
    unsigned char digest[def_corvex_md5_size];
    char text[2 * def_corvex_md5_size + 1];
    corvex_md5_final(&md5, digest);
    corvex_md5_hex(digest, text, lower);
    char mark = '-';
    if (i < expected.size()) {
      mark = strcasecmp(expected[i], text) == 0 ? 'O' : 'X';
      if (mark == 'X') result = 1;
    }
    corvex_printf("\33[0m%s \33[1;32m%s\33[0m [\33[1;33m%c\33[0m]\n", text, name, mark);
  }
  if (corvex_get_global_break() != 0) result = 1;
  zqapi_close_network();
  corvex_close_argument_ex(args);
  return result;
}
