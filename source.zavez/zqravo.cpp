// ravo: keeps clocks in step over UDP; "server" sends the time, "client" follows one sender.
#include <climits>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/ravo.h"
#include "source/break.h"

namespace {

constexpr const char *def_server_usage =
    "Usage: %s [-id <id>] [-interval <msec>] [-debug_level <level>] [-bind <address>] [-target <address> [...]]\n";
constexpr const char *def_client_usage =
    "Usage: %s [-id <id>] [-test] [-interval <msec>] [-sync_time <msec>] [-debug_level <level>] [-bind <address>] "
    "[-target <address> [...]]\n";

// The has_ flags record which options were given, so only those overwrite the values the opened
// ravo already holds.
struct ravo_settings {
  t_zqapi_int debug_level = 1;
  t_zqapi_uint id = 0;
  t_zqapi_uint64 interval_ms = 0;
  bool has_id = false, has_interval = false, has_sync_time = false;
  bool test = false;
  t_zqapi_int64 sync_time_ms = 0;
  const char *bind = nullptr;
  std::vector<const char *> targets;
};

// The client takes -id and -interval too (they change nothing there).
bool read_settings(ts_zqapi_argument *list, t_zqapi_int mode, ravo_settings &s) {
  // The server table is read in both modes, and the client table only in client mode.
  const ts_zqapi_option server[] = {
      zqapi_option_optional_number("debug_level", s.debug_level, INT_MIN, INT_MAX, 1000000),
      zqapi_option_seen(zqapi_option_number("id", s.id, 0, 0xFFFFFFFFU, def_zqapi_option_decimal_or_hex), s.has_id),
      zqapi_option_seen(zqapi_option_number("interval|i", s.interval_ms, 1, INT64_MAX, def_zqapi_option_decimal_or_hex),
                        s.has_interval),
      zqapi_option_text("bind", s.bind),
      zqapi_option_texts("target", s.targets),
  };
  const ts_zqapi_option client[] = {
      zqapi_option_flag("test", s.test),
      zqapi_option_seen(
          zqapi_option_number("sync_time", s.sync_time_ms, 0, (1LL << 62) - 1, def_zqapi_option_decimal_or_hex),
          s.has_sync_time),
  };
  const bool good = zqapi_read_options(list, server, "ravo") == 1;
  if (mode != def_zqapi_ravo_client) return good;
  // The client read comes first in the expression, so it runs even when the server read failed.
  return zqapi_read_options(list, client, "ravo") == 1 && good;
}

// Opens the arguments and the ravo, then reads and applies the options and adds one node per
// target. It then starts the ravo and waits for a break before stopping it. Any failure along the
// way prints the mode's usage and returns 1.
int run(int argc, char **argv, t_zqapi_int mode) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  ravo_settings s;
  ts_zqapi_ravo *ravo = zqapi_open_ravo(mode);
  bool ok = ravo != nullptr && read_settings(list, mode, s);
  if (ok) {
    ravo->debug_level = s.debug_level;
    if (mode == def_zqapi_ravo_server) {
      // Id and interval apply only to a server; a client reads them, but they are dropped here.
      if (s.has_id) ravo->id = s.id;
      if (s.has_interval) ravo->interval_ms = s.interval_ms;
    } else {
      if (s.test) ravo->test = 1;
      if (s.has_sync_time) ravo->sync_threshold_ms = s.sync_time_ms;
    }
    for (const char *target : s.targets) {
      // Each target becomes a node bound to the -bind address. The first node that cannot be added
      // stops the setup.
      if (ravo->add_node(ravo, s.bind, 0, target, -1, -1) != 1) {
        ok = false;
        break;
      }
    }
  }
  // Options that read well but name no target still count as a failure.
  if (ok && s.targets.empty()) {
    ZQAPI_FAIL("need -target option");
    ok = false;
  }
  int status = 1;
  // The ravo runs on its own until the break flag rises, which is polled every 100 ms. Status 0
  // comes only after a start and a stop.
  if (ok && ravo->start(ravo) == 1) {
    while (corvex_get_global_break() == 0) corvex_sleep_ms(100);
    ravo->stop(ravo);
    status = 0;
  } else {
    if (mode == def_zqapi_ravo_server)
      zqapi_printf(def_server_usage, zqapi_argument_program_name(list));
    else
      zqapi_printf(def_client_usage, zqapi_argument_program_name(list));
  }
  if (ravo != nullptr) zqapi_close_ravo(ravo);
  zqapi_close_argument(list);
  return status;
}

int ravo_server_main(int argc, char **argv) { return run(argc, argv, def_zqapi_ravo_server); }
int ravo_client_main(int argc, char **argv) { return run(argc, argv, def_zqapi_ravo_client); }

}  // namespace

// Registers "server" and "client" as sub-commands and runs them through the main-context
// dispatcher. The list is freed after it returns.
int zqravo_main(int argc, char **argv) {
  ts_zqapi_main_context *head = nullptr;
  head = zqapi_add_main_context(head, 0, ravo_server_main, "server", "zq", "", "/usr/bin");
  head = zqapi_add_main_context(head, 0, ravo_client_main, "client", "zq", "", "/usr/bin");
  int status = zqapi_run_main_context(head, "zqravo", argc, argv, 0);
  zqapi_free_main_context(head);
  return status;
}
