// tsindexer: builds, checks or removes the index of recorded transport
// stream files.
#include <cstdlib>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/tsindexer.h"
#include "source/break.h"

namespace {

constexpr const char *k_usage =
    "Usage: %s <filename> [<filename>...] [-check_only] [-force] [-remove] [-debug_level <level>]\n";

}  // namespace

int zqtsindexer_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (!ZQAPI_CHECK(list != nullptr, "s_argument != ((void *)0)")) return 0;
  ts_zqapi_tsindexer_build_options options;
  options.check_only = zqapi_search_argument(list, "check_only", 0) != nullptr ? 1 : 0;
  options.force = zqapi_search_argument(list, "force", 0) != nullptr ? 1 : 0;
  options.remove = zqapi_search_argument(list, "remove", 0) != nullptr ? 1 : 0;
  if (zqapi_search_argument(list, "debug_level", 0) != nullptr) {
    const char *value = zqapi_search_argument(list, "debug_level", 1);
    char *rest = nullptr;
    const long level = value != nullptr ? std::strtol(value, &rest, 10) : 0;
    if (value == nullptr || *value == '\0' || *rest != '\0') {
      zqapi_printf("tsindexer: [ERROR] invalid debug level\n");
      zqapi_close_argument(list);
      return 1;
    }
    options.verbosity = static_cast<t_zqapi_int>(level);
  }
  if (zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(k_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  int status = 0;
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *name = zqapi_notouch_argument(list, index);
    if (name == nullptr) break;
    if (zqapi_tsindexer_build(name, options) != 1) status = 1;
  }
  if (corvex_get_global_break() != 0) status = 1;
  zqapi_close_argument(list);
  return status;
}
