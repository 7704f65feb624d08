// md5: the MD5 digest of every input.
#include <strings.h>

#include <vector>

#include "source/argument.h"
#include "source/block_input.h"
#include "source/md5.h"
#include "source/multicall.h"

namespace {

constexpr const char *def_usage =
    "usage: %s [<options>] [<file> [...]]\n"
    "options:\n"
    "\t-h, --help                       : give this help\n"
    "\t-d, --debug                      : debug mode\n"
    "\t-n, --no-progress                : no progress\n"
    "\t--lower                          : lower string\n"
    "\t--md5 <digest> [...]             : compare with digest\n"
    "\n";

// Context shared by the callbacks: the running digest, the case flag for hex output, and the --md5
// values in the order given.
struct md5_job {
  ts_corvex_md5 md5;
  t_zqapi_int lower;
  std::vector<const char *> expected;
};

// Starts a fresh digest, so each use of the context begins empty.
void md5_reset(void *context) { corvex_md5_init(&static_cast<md5_job *>(context)->md5); }

t_zqapi_int md5_block(void *context, t_zqapi_uint64, const unsigned char *data, t_zqapi_size size) {
  corvex_md5_update(&static_cast<md5_job *>(context)->md5, data, size);
  return 1;
}

// Writes the hex digest into text, then compares it, ignoring case so --lower never changes a
// match, with the expected digest at the same index: 1 if equal, 0 if different, -1 when none was
// given.
t_zqapi_int md5_finish(void *context, t_zqapi_size index, char *text) {
  auto &j = *static_cast<md5_job *>(context);
  unsigned char digest[def_corvex_md5_size];
  corvex_md5_final(&j.md5, digest);
  corvex_md5_hex(digest, text, j.lower);
  if (index >= j.expected.size()) return -1;
  return strcasecmp(j.expected[index], text) == 0 ? 1 : 0;
}

}  // namespace

int corvex_multicall_md5_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, def_usage, "md5");
  if (args == nullptr) return 1;
  md5_job job{};
  job.lower = corvex_search_argument_ex(args, "lower", 0) != nullptr ? 1 : 0;
  // Gathers every --md5 value by index 1, 2, ... until the first one missing.
  for (t_zqapi_int i = 1;; ++i) {
    const char *value = corvex_search_argument_ex(args, "md5", i);
    if (value == nullptr) break;
    job.expected.push_back(value);
  }

  const int result = corvex_run_digest_applet(args, ts_corvex_digest_applet{&job, md5_reset, md5_block, md5_finish});
  corvex_close_argument_ex(args);
  return result;
}
