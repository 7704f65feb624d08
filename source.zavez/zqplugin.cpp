// plugin: loads each named plug-in the way the players do and shows what it
// answers: file, name, use count and version.
#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/dynamic_loader.h"
#include "source.zqapi/option.h"
#include "source.zqapi/plugin.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// The plug-in paths come first; the sleep option gives whole seconds that keep each plug-in loaded
// after it is shown.
constexpr const char *def_usage = "Usage: %s <plugin> [<plugin>...] [-sleep <sec>]\n";
// The short name of a standard plug-in file ("zqapi_plugin_mrua.so" -> "mrua"), or "".
std::string short_name_of(const char *path) {
  // Only the part after the last '/' is matched, so a directory name never hides a prefix.
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  // Prefixes are tried in order and compared without case, and the first match wins. With a prefix
  // "zqapi_plugin_", "/lib/ZQAPI_PLUGIN_mrua.so" leaves "mrua.so", and strcspn stops at the dot,
  // giving "mrua".
  for (const char *prefix : g_zqapi_plugin_prefixes) {
    const std::size_t length = std::strlen(prefix);
    if (strncasecmp(base, prefix, length) != 0) continue;
    const char *name = base + length;
    return std::string(name, std::strcspn(name, "."));
  }
  return {};
}

// Tries the per-plug-in symbol names first, each standard symbol name with "_<short name>"
// appended. When that load fails or there is no short name, it loads the file again with no symbol
// names.
void *open_by_path(const char *path, const std::string &short_name) {
  if (!short_name.empty()) {
    const char *n = short_name.c_str();
    const std::string table = zqapi_format("%s_%s", def_zqapi_plugin_name_table_symbol, n);
    const std::string open = zqapi_format("%s_%s", def_zqapi_plugin_open_symbol, n);
    const std::string close = zqapi_format("%s_%s", def_zqapi_plugin_close_symbol, n);
    const std::string control = zqapi_format("%s_%s", def_zqapi_plugin_control_symbol, n);
    void *handle = zqapi_open_plugin_ex(path, 0, table.c_str(), open.c_str(), close.c_str(), control.c_str());
    if (handle != nullptr) return handle;
  }
  return zqapi_open_plugin_ex(path, 0, nullptr, nullptr, nullptr, nullptr);
}

void show_plugin(const char *path, int seconds) {
  zqapi_printf("plugin file name : \"\33[1;32m%s\33[0m\"\n", path);
  const std::string short_name = short_name_of(path);
  (void)zqapi_error_message_dynamic_loader();
  // The loader message is read and dropped just before, so the one read after a failed open
  // belongs to this open.
  void *handle = open_by_path(path, short_name);
  if (handle == nullptr) {
    // When the loader gives no message, a generic line names the path instead.
    const char *error = zqapi_error_message_dynamic_loader();
    if (error != nullptr) {
      zqapi_printf("%s\n", error);
    } else {
      zqapi_printf("can not open plugin \"%s\"\n", path);
    }
    return;
  }
  // The control call's answer is taken as the packed version code.
  const auto version = static_cast<t_zqapi_uint>(zqapi_control_plugin(handle, def_zqapi_plugin_control_version));
  zqapi_printf("  - file name : \"%s\"\n", zqapi_get_plugin_name(handle));
  if (!short_name.empty()) {
    zqapi_printf("  - name      : \"%s\" (\33[1;37m%s\33[0m)\n", path, short_name.c_str());
  } else {
    zqapi_printf("  - name      : \"%s\"\n", path);
  }
  zqapi_printf("  - use count : %d\n", zqapi_get_plugin_use_count(handle));
  // One byte per field, high byte first: 0x01020304 shows as 1.2.3 build 4.
  const unsigned long major = (version >> 24) & 0xFFu, minor = (version >> 16) & 0xFFu;
  const unsigned long patch = (version >> 8) & 0xFFu, build = version & 0xFFu;
  // A version equal to the program's own code prints plainly, and any other is highlighted.
  if (version == g_zqapi_version_code) {
    zqapi_printf("  - version   : %lu.%lu.%lu build %lu\n", major, minor, patch, build);
  } else {
    zqapi_printf("  - version   : \33[1;31m%lu.%lu.%lu build %lu\33[0m\n", major, minor, patch, build);
  }
  // Keeps the plug-in loaded for up to the given seconds. The break flag or a sleep that returns 0
  // ends the wait early, and 0 seconds skips it.
  for (int second = 1; second <= seconds && corvex_get_global_break() == 0; ++second) {
    zqapi_printf("wait %d/%d\n", second, seconds);
    if (corvex_sleep_ms(1000) == 0) break;
  }
  handle = zqapi_close_plugin(handle);
  zqapi_puts("\n");
}

}  // namespace

// Returns 0 for a call with no plug-in and 1 for a bad option. Otherwise it returns 1 when at
// least one plug-in was shown.
int zqplugin_main(int argc, char **argv) {
  ts_zqapi_argument *args = zqapi_open_argument(argc, argv);
  if (args == nullptr) return 0;
  int seconds = 0;
  const ts_zqapi_option options[] = {
      zqapi_option_number("delay|sleep|wait", seconds, 0, INT_MAX, def_zqapi_option_decimal_or_hex),
  };
  // Options are read before the plug-in names, so one sleep value applies to every plug-in.
  const bool valid = zqapi_read_options(args, options, "plugin") == 1;
  const char *first = zqapi_notouch_argument(args, 0);
  if (first == nullptr || !valid) {
    // The program name falls back to "plugin" when argv has none.
    zqapi_printf(def_usage, argc > 0 && argv[0] != nullptr ? argv[0] : "plugin");
    zqapi_close_argument(args);
    // A bad number is a usage error; a bare call only shows the usage.
    return valid ? 0 : 1;
  }
  int processed = 0;
  // Every remaining argument is a plug-in path. The break flag is checked after each one, so a
  // break stops between plug-ins.
  for (t_zqapi_int index = 0;; ++index) {
    const char *path = zqapi_notouch_argument(args, index);
    if (path == nullptr) break;
    show_plugin(path, seconds);
    ++processed;
    if (corvex_get_global_break() != 0) break;
  }
  zqapi_close_argument(args);
  return processed > 0 ? 1 : 0;
}
