// tsindexer: builds, checks or removes the index of recorded transport
// stream files.
#include <climits>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/tsindexer.h"
#include "source/break.h"

namespace {

// Printed both when an option cannot be read and when no file name follows the options; either way
// the exit status is 1.
constexpr const char *def_usage =
    "Usage: %s <filename> [<filename>...] [-check_only] [-force] [-remove] [-debug_level <level>]\n";

}  // namespace

// Exit status: 0 when every named file was handled and no break came; 1 for bad options, no file
// name, any build not returning 1, or a break. A list that cannot be opened returns 0.
int zqtsindexer_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (!ZQAPI_CHECK(list != nullptr, "s_argument != ((void *)0)")) return 0;
  ts_zqapi_tsindexer_build_options options;
  bool check_only = false, force = false, remove = false;
  const ts_zqapi_option rows[] = {
      zqapi_option_flag("check_only", check_only),
      zqapi_option_flag("force", force),
      zqapi_option_flag("remove", remove),
      zqapi_option_number("debug_level", options.verbosity, INT_MIN, INT_MAX),
  };
  const bool valid = zqapi_read_options(list, rows, "tsindexer") == 1;
  // The flags are copied before the parse result is checked; they only matter once both checks
  // below pass.
  options.check_only = check_only ? 1 : 0;
  options.force = force ? 1 : 0;
  options.remove = remove ? 1 : 0;
  if (!valid) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  if (zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  int status = 0;
  // Files go in argument order; a failed build marks the status but does not stop the rest, while
  // a break stops before the next file.
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *name = zqapi_notouch_argument(list, index);
    if (name == nullptr) break;
    if (zqapi_tsindexer_build(name, options) != 1) status = 1;
  }
  // A break after the last file still makes the status 1.
  if (corvex_get_global_break() != 0) status = 1;
  zqapi_close_argument(list);
  return status;
}
