// Plug-in loader.  A plug-in is a shared object exporting a null-terminated
// table of symbol names and optional open, close and control handlers.  Each
// open returns a handle: a private copy of the plug-in's address table (entry N
// is the function named by name N, followed by spare entries), so callers cast
// it to the typed table of plugin_interface.h.  Libraries are shared between
// handles and unloaded with the last one.
#pragma once
#include "source.zqapi/plugin_interface.h"
#include "source.zqapi/types.h"

extern const t_zqapi_uint g_zqapi_version_code;  // 0x05000200: 5.0.2 build 0

inline constexpr const char *def_zqapi_plugin_name_table_symbol = "p_zqapi_name_table";
inline constexpr const char *def_zqapi_plugin_open_symbol = "p_zqapi_open";
inline constexpr const char *def_zqapi_plugin_close_symbol = "p_zqapi_close";
inline constexpr const char *def_zqapi_plugin_control_symbol = "p_zqapi_control";
// File-name prefixes of standard plug-ins, tried in this order.
inline constexpr const char *g_zqapi_plugin_prefixes[] = {"zqapi_plugin_", "zqplugin_"};

// Null symbol names take the defaults above.
void *zqapi_open_plugin_ex(const char *spec, t_zqapi_int argument, const char *name_table_symbol,
                           const char *open_symbol, const char *close_symbol, const char *control_symbol);
// Opens "<prefix><name>.so" (or "<mode>://<prefix><name>.so") through the
// loader's search path with the symbol names suffixed "_<name>".
void *zqapi_open_std_plugin_ex(const char *mode, const char *name, t_zqapi_int argument);
void *zqapi_close_plugin(void *handle);  // always null
t_zqapi_int zqapi_control_plugin(void *handle, t_zqapi_int command, ...);

const char *zqapi_get_plugin_name(void *handle);
t_zqapi_int zqapi_get_plugin_use_count(void *handle);
t_zqapi_int zqapi_get_plugin_argument(void *handle);
// Entries in the handle: name-table entries plus the spare ones.
t_zqapi_int zqapi_get_plugin_entry_count(void *handle);
// Entry `index` of a handle; the dummy handler for any index outside the table.
t_zqapi_plugin_address zqapi_get_plugin_entry(void *handle, t_zqapi_int index);
// The handler every unresolved entry points at: reports and returns 0.
t_zqapi_int64 zqapi_plugin_dummy_handler();

template <class T>
inline T *zqapi_open_std_plugin(const char *mode, const char *name, t_zqapi_int argument) {
  return static_cast<T *>(zqapi_open_std_plugin_ex(mode, name, argument));
}
