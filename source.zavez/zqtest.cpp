// Developer tests, themselves a registry of sub-commands.
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/puts.h"
#include "source/break.h"
#include "source/multicall.h"

namespace {

int not_here(int, char **argv) { return corvex_not_available(argv[0]); }

int test_test(int, char **) {
  zqapi_puts("test: [MESSAGE] \033[1;32mok\033[0m\n");
  return 0;
}

int test_time_stamp(int, char **) {
  zqapi_printf("time_stamp: %lld ms, monotonic %lld ms\n", static_cast<long long>(corvex_time_stamp_ms()),
               static_cast<long long>(corvex_monotonic_ms()));
  return 0;
}

// Crash on purpose, to see the report of a fatal signal.
// An address in the never-mapped first page (not null, so the checkers of a
// debug build let the fault happen).
volatile std::uintptr_t g_fault_address = 16;
volatile int *nowhere() { return reinterpret_cast<volatile int *>(g_fault_address); }

int test_segv_r(int, char **) {
  ZQAPI_SECTION();
  return *nowhere();
}

int test_segv_w(int, char **) {
  ZQAPI_SECTION();
  *nowhere() = 1;
  return 0;
}

// Writes numbered lines to the console until the break flag rises or the
// count is reached (0 = no limit): a reader that goes away must end it.
int test_write(int argc, char **argv) {
  unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  for (unsigned long long i = 0; (count == 0 || i < count) && corvex_get_global_break() == 0; ++i) {
    zqapi_printf("line %llu\n", i);
  }
  return corvex_get_global_break() != 0 ? 1 : 0;
}

// Waits until the break flag rises (Ctrl-C, SIGTERM) or the seconds pass.
int test_loop(int argc, char **argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
  zqapi_puts("loop: [MESSAGE] waiting\n");
  zqapi_puts(nullptr);
  const int whole = corvex_sleep_ms(static_cast<std::int64_t>(seconds) * 1000);
  zqapi_printf("loop: [MESSAGE] %s\n", whole ? "time is up" : "break");
  return whole ? 0 : 2;
}

// Leaves a section open and an assertion counted: the exit report must show both.
int test_test2(int, char **) {
  zqapi_add_exception(__FILE__, __func__, __LINE__);
  ZQAPI_FAIL("test2 != 0");
  return 0;
}

}  // namespace

int zqtest_main(int argc, char **argv) {
  struct row {
    const char *name;
    t_zqapi_main main;
  };
  static const row rows[] = {
      {"test", test_test},         {"test2", test_test2},   {"time_stamp", test_time_stamp},
      {"tv", not_here},            {"tcu_power", not_here}, {"scandir", not_here},
      {"segv_r", test_segv_r},     {"segv_w", test_segv_w}, {"ftpload", not_here},
      {"ratio", not_here},         {"kernel_version", not_here}, {"write", test_write},
      {"loop", test_loop},         {"uri", not_here},       {"service", not_here},
      {"condition", not_here},
  };
  ts_zqapi_main_context *registry = nullptr;
  for (const row &r : rows) registry = zqapi_add_main_context(registry, 0, r.main, r.name, "zq", "", "/usr/bin");
  int result = zqapi_run_main_context(registry, "zqtest", argc, argv, 1);
  zqapi_free_main_context(registry);
  return result;
}
