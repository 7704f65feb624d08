// ravo: keeps clocks in step over UDP; "server" sends the time, "client" follows one sender.
#include <cstdlib>
#include <cstring>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/ravo.h"
#include "source/break.h"

namespace {

constexpr const char *k_server_usage =
    "Usage: %s [-id <id>] [-interval <msec>] [-debug_level <level>] [-bind <address>] [-target <address> [...]]\n";
constexpr const char *k_client_usage =
    "Usage: %s [-id <id>] [-test] [-interval <msec>] [-sync_time <msec>] [-debug_level <level>] [-bind <address>] "
    "[-target <address> [...]]\n";

bool number(const char *text, t_zqapi_uint64 *out) {
  if (text == nullptr || *text == 0) return false;
  char *end = nullptr;
  *out = std::strtoull(text, &end, 0);
  return *end == 0 && text[0] != '-';
}

int run(int argc, char **argv, t_zqapi_int mode) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  ts_zqapi_ravo *ravo = zqapi_open_ravo(mode);
  int status = 1;
  bool ok = ravo != nullptr;
  t_zqapi_uint64 value = 0;
  if (ok) {
    ravo->debug_level = 1;
    if (zqapi_search_argument(list, "debug_level", 0) != nullptr) {
      const char *text = zqapi_search_argument(list, "debug_level", 1);
      ravo->debug_level = text == nullptr ? 1000000 : static_cast<t_zqapi_int>(std::strtol(text, nullptr, 10));
    }
    if (const char *text = zqapi_search_argument(list, "id", 1)) {
      if (number(text, &value) && value <= 0xFFFFFFFFULL) {
        if (mode == def_zqapi_ravo_server) ravo->id = static_cast<t_zqapi_uint>(value);
      } else {
        zqapi_printf("invalid id \"%s\"\n", text);
        ok = false;
      }
    }
    const char *interval = zqapi_search_argument(list, "interval", 1);
    if (interval == nullptr) interval = zqapi_search_argument(list, "i", 1);
    if (interval != nullptr) {
      if (number(interval, &value) && value > 0) {
        if (mode == def_zqapi_ravo_server) ravo->interval_ms = value;
      } else {
        zqapi_printf("invalid interval \"%s\"\n", interval);
        ok = false;
      }
    }
    if (mode == def_zqapi_ravo_client) {
      if (zqapi_search_argument(list, "test", 0) != nullptr) ravo->test = 1;
      if (const char *text = zqapi_search_argument(list, "sync_time", 1)) {
        if (number(text, &value) && value < (1ULL << 62)) {
          ravo->sync_threshold_ms = static_cast<t_zqapi_int64>(value);
        } else {
          zqapi_printf("invalid sync_time \"%s\"\n", text);
          ok = false;
        }
      }
    }
  }
  const char *bind = ok ? zqapi_search_argument(list, "bind", 1) : nullptr;
  t_zqapi_int targets = 0;
  for (t_zqapi_int index = 1; ok; ++index) {
    const char *target = zqapi_search_argument(list, "target", index);
    if (target == nullptr) break;
    if (ravo->add_node(ravo, bind, 0, target, -1, -1) != 1) {
      ok = false;
      break;
    }
    ++targets;
  }
  if (ok && targets == 0) {
    ZQAPI_FAIL("need -target option");
    ok = false;
  }
  if (ok && ravo->start(ravo) == 1) {
    while (corvex_get_global_break() == 0) corvex_sleep_ms(100);
    ravo->stop(ravo);
    status = 0;
  } else {
    if (mode == def_zqapi_ravo_server)
      zqapi_printf(k_server_usage, zqapi_argument_program_name(list));
    else
      zqapi_printf(k_client_usage, zqapi_argument_program_name(list));
  }
  zqapi_close_ravo(ravo);
  zqapi_close_argument(list);
  return status;
}

int ravo_server_main(int argc, char **argv) { return run(argc, argv, def_zqapi_ravo_server); }
int ravo_client_main(int argc, char **argv) { return run(argc, argv, def_zqapi_ravo_client); }

}  // namespace

int zqravo_main(int argc, char **argv) {
  ts_zqapi_main_context *head = nullptr;
  head = zqapi_add_main_context(head, 0, ravo_server_main, "server", "zq", "", "/usr/bin");
  head = zqapi_add_main_context(head, 0, ravo_client_main, "client", "zq", "", "/usr/bin");
  int status = zqapi_run_main_context(head, "zqravo", argc, argv, 0);
  zqapi_free_main_context(head);
  return status;
}
