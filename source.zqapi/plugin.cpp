/*
 * Loads shared objects by spec and hands out handles to their resolved address tables. Each
 * distinct spec gets one record in a global doubly linked list guarded by g_plugin_lock. The
 * record holds the library, the handlers found in it, a use count, and a master address table
 * built from the exported name table. Every open copies that table into a fresh block whose hidden
 * first word points back at the record; the handle is the address just past that word, so handle
 * entry N is table entry N. Closing runs the plug-in's close handler and then drops the count, and
 * the last release unlinks the record and unloads the library.
 */
#include "source.zqapi/plugin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source.zqapi/dynamic_loader.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

// Gives the header constant a single linkable definition.
const t_zqapi_uint g_zqapi_version_code = def_zqapi_plugin_version_code;

// Entries and the hidden record pointer are copied one word at a time with memcpy, which relies on
// function pointers and data pointers being the same size.
static_assert(sizeof(t_zqapi_plugin_address) == sizeof(void *), "an entry is one machine word");

namespace {

// One per distinct spec, shared by every handle opened on it.
struct ts_zqapi_plugin {
  ts_zqapi_plugin *prev = nullptr;
  ts_zqapi_plugin *next = nullptr;
  void *library = nullptr;
  std::string name;
  std::optional<std::string> name_table_symbol, open_symbol, close_symbol, control_symbol;
  // Handles currently open on this record; it changes only while g_plugin_lock is held.
  t_zqapi_int use_count = 0;
  // The argument of the open that loaded the record; later opens of the same spec never overwrite
  // it.
  t_zqapi_int argument = 0;
  // Points into the loaded library, so it is valid only while library stays loaded.
  const char *const *name_table = nullptr;
  t_zqapi_int name_table_count = 0;
  std::vector<t_zqapi_plugin_address> address_table;  // names, then the spare entries
  t_zqapi_plugin_open_handler open_handler = nullptr;
  t_zqapi_plugin_close_handler close_handler = nullptr;
  t_zqapi_plugin_control_handler control_handler = nullptr;
};

// Guards the record list and every use_count. The open and close handlers run outside it.
std::mutex g_plugin_lock;
ts_zqapi_plugin *g_plugin_head = nullptr;

// Size of one table entry, and of the hidden record word in front of each handle.
constexpr std::size_t word = sizeof(void *);

// Turns a null symbol name into an empty optional instead of building a string from null.
std::optional<std::string> copy_symbol(const char *name) {
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// Resolves symbol and turns the loader's untyped address into T by copying its bytes, which avoids
// a direct cast between object and function pointers. A null address gives a null T.
template <class T>
T import_as(void *library, const char *symbol) {
  void *address = zqapi_import_dynamic_loader(library, symbol);
  T out = nullptr;
  static_assert(sizeof out == sizeof address);
  std::memcpy(&out, &address, sizeof out);
  return out;
}

// The hidden word in front of the table leads back to the shared record.
ts_zqapi_plugin *record_of(void *handle) {
  // handle is the block plus one word, as made by new_handle, so the record pointer sits one word
  // below it.
  ts_zqapi_plugin *record = nullptr;
  std::memcpy(&record, static_cast<char *>(handle) - word, sizeof record);
  return record;
}

// Initial value of every entry that is skipped, spare or not yet resolved.
t_zqapi_plugin_address dummy_address() { return reinterpret_cast<t_zqapi_plugin_address>(&zqapi_plugin_dummy_handler); }

// Loads the library and resolves its table; the caller holds the lock.
ts_zqapi_plugin *load_record(const char *spec, t_zqapi_int argument, const char *name_table_symbol,
                             const char *open_symbol, const char *close_symbol, const char *control_symbol) {
  // A library that fails to load returns null before any record exists, so nothing needs undoing.
  void *library = zqapi_open_dynamic_loader(spec);
  if (library == nullptr) return nullptr;
  auto *record = new ts_zqapi_plugin;
  record->library = library;
  record->argument = argument;
  record->name_table_symbol = copy_symbol(name_table_symbol);
  record->open_symbol = copy_symbol(open_symbol);
  record->close_symbol = copy_symbol(close_symbol);
  record->control_symbol = copy_symbol(control_symbol);
  // Handlers are optional. Each is looked up under the caller's name or the default, and a missing
  // one stays null; the open, close and control paths check for null before calling.
  record->open_handler = import_as<t_zqapi_plugin_open_handler>(
      library, open_symbol != nullptr ? open_symbol : def_zqapi_plugin_open_symbol);
  record->close_handler = import_as<t_zqapi_plugin_close_handler>(
      library, close_symbol != nullptr ? close_symbol : def_zqapi_plugin_close_symbol);
  record->control_handler = import_as<t_zqapi_plugin_control_handler>(
      library, control_symbol != nullptr ? control_symbol : def_zqapi_plugin_control_symbol);
  // Lookups of optional handlers leave an error text behind; keep only real failures.
  (void)zqapi_error_message_dynamic_loader();
  const char *table_name = name_table_symbol != nullptr ? name_table_symbol : def_zqapi_plugin_name_table_symbol;
  record->name_table = import_as<const char *const *>(library, table_name);
  // Unlike the handlers, the name table is required. Without it the load fails and the library is
  // closed again.
  bool good = ZQAPI_CHECK(record->name_table != nullptr, "s_temp.name_table != ((__t_zqapi_ptr__)0)");
  if (good) {
    while (record->name_table[record->name_table_count] != nullptr) ++record->name_table_count;
    // Every entry starts as the dummy handler, so skipped names and the spare entries after the
    // names never hold null. For example, a table of 3 names gives 19 entries.
    record->address_table.assign(static_cast<std::size_t>(record->name_table_count) + def_zqapi_plugin_spare_entries,
                                 dummy_address());
    for (t_zqapi_int i = 0; i < record->name_table_count; ++i) {
      const char *import_name = record->name_table[i];
      // An empty name keeps its slot, and with it the dummy handler, so the names after it stay at
      // their positions.
      if (import_name[0] == '\0') continue;
      void *address = zqapi_import_dynamic_loader(library, import_name);
      // One unresolvable name fails the whole load: the library is closed and no record is kept.
      if (address == nullptr) {
        ZQAPI_FAILF("undefined symbol - invalid name table [import_name=%s]", import_name);
        good = false;
        break;
      }
      std::memcpy(&record->address_table[static_cast<std::size_t>(i)], &address, word);
    }
  }
  if (!good) {
    zqapi_close_dynamic_loader(library);
    delete record;
    return nullptr;
  }
  // The record is named and linked at the head only once it is complete, so a failed load never
  // becomes visible to lookups.
  record->name = spec;
  record->next = g_plugin_head;
  if (g_plugin_head != nullptr) g_plugin_head->prev = record;
  g_plugin_head = record;
  return record;
}

// Builds a block of entries + 1 words: word 0 holds the record pointer and the rest hold a copy of
// address_table. For example, 19 entries take 20 words, and the handle is the block's second word.
// Each handle gets its own copy, so writes through one handle do not reach another. The caller
// holds g_plugin_lock for the use count.
void *new_handle(ts_zqapi_plugin *record) {
  const std::size_t entries = record->address_table.size();
  auto *block = static_cast<char *>(std::malloc((entries + 1) * word));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &record, word);
  std::memcpy(block + word, record->address_table.data(), entries * word);
  ++record->use_count;
  return block + word;
}

// Drops one use of the record under the lock; the last one unloads the library.
void release_handle(void *handle) {
  // Read before locking; the record cannot go away meanwhile, because this handle still counts as
  // one of its uses.
  ts_zqapi_plugin *record = record_of(handle);
  {
    std::lock_guard<std::mutex> lock(g_plugin_lock);
    // Reaching zero means this was the last use. The neighbours and the head are relinked before
    // the library is closed and the record deleted.
    if (--record->use_count <= 0) {
      if (record->prev != nullptr) record->prev->next = record->next;
      if (record->next != nullptr) record->next->prev = record->prev;
      if (g_plugin_head == record) g_plugin_head = record->next;
      zqapi_close_dynamic_loader(record->library);
      delete record;
    }
  }
  // The block belongs to this handle alone, so it is freed outside the lock.
  std::free(static_cast<char *>(handle) - word);
}

}  // namespace

// Calls the assertion gateway with a false condition, which reports the fatal text, then returns
// 0.
t_zqapi_int64 zqapi_plugin_dummy_handler() {
  zqapi_assert_gateway(0, __FILE__, "__zqapi_plugin_dummy_handler__", __LINE__,
                       "fatal error: invalid plugin map or missing version - please bug report !");
  return 0;
}

// Looks the spec up by exact string match among loaded records, loads it on a miss, and makes the
// handle while holding the lock. The open handler then runs without the lock and receives this
// call's argument.
void *zqapi_open_plugin_ex(const char *spec, t_zqapi_int argument, const char *name_table_symbol,
                           const char *open_symbol, const char *close_symbol, const char *control_symbol) {
  if (spec == nullptr) {
    ZQAPI_FAIL("s_plugin_name != __zqapi_null_string__");
    return nullptr;
  }
  void *handle = nullptr;
  t_zqapi_plugin_open_handler open_handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_plugin_lock);
    ts_zqapi_plugin *record = g_plugin_head;
    while (record != nullptr && record->name != spec) record = record->next;
    if (record == nullptr) {
      record = load_record(spec, argument, name_table_symbol, open_symbol, close_symbol, control_symbol);
      // load_record has already closed the library and deleted the record on failure.
      if (record == nullptr) return nullptr;
    }
    handle = new_handle(record);
    if (handle == nullptr) {
      ZQAPI_FAIL("s_handle != ((void *)0)");
      // A use count of 0 means this call loaded the record and nothing else holds it, since
      // new_handle increments the count only on success.
      if (record->use_count <= 0) {
        // Nobody else holds the fresh record: undo the load.
        if (record->next != nullptr) record->next->prev = record->prev;
        if (record->prev != nullptr) record->prev->next = record->next;
        if (g_plugin_head == record) g_plugin_head = record->next;
        zqapi_close_dynamic_loader(record->library);
        delete record;
      }
      return nullptr;
    }
    open_handler = record->open_handler;
  }
  // The handler runs without g_plugin_lock, so it may call functions in this file that take the
  // lock.
  if (open_handler != nullptr) {
    const t_zqapi_int check = open_handler(handle, argument);
    // A result other than true or false is reported, but the handle is still returned.
    if (check != zqapi_true) {
      ZQAPI_FAIL("s_check_open == __zqapi_true__");
      if (check == zqapi_false) {
        ZQAPI_FAILF("failed open %s plugin handler", spec);
        // The plug-in refused this open, so it gets no close call for it.
        release_handle(handle);
        return nullptr;
      }
    }
  }
  return handle;
}

// Builds the four symbol names with the plug-in name as a suffix and tries each prefix in order,
// returning the first handle that opens. For example, mode null and name png try
// zqapi_plugin_png.so and then zqplugin_png.so, looking up p_zqapi_open_png and the other suffixed
// names.
void *zqapi_open_std_plugin_ex(const char *mode, const char *name, t_zqapi_int argument) {
  if (name == nullptr) {
    ZQAPI_FAIL("s_plugin_name != __zqapi_null_string__");
    return nullptr;
  }
  const std::string name_table = zqapi_format("%s_%s", def_zqapi_plugin_name_table_symbol, name);
  const std::string open = zqapi_format("%s_%s", def_zqapi_plugin_open_symbol, name);
  const std::string close = zqapi_format("%s_%s", def_zqapi_plugin_close_symbol, name);
  const std::string control = zqapi_format("%s_%s", def_zqapi_plugin_control_symbol, name);
  for (const char *prefix : g_zqapi_plugin_prefixes) {
    const std::string spec = mode != nullptr ? zqapi_format("%s://%s%s.so", mode, prefix, name)
                                             : zqapi_format("%s%s.so", prefix, name);
    void *handle = zqapi_open_plugin_ex(spec.c_str(), argument, name_table.c_str(), open.c_str(), close.c_str(),
                                        control.c_str());
    if (handle != nullptr) return handle;
  }
  return nullptr;
}

// The close handler runs first, while the library is still loaded, and the handle is released
// afterwards. A failing handler is reported, but the release still happens.
void *zqapi_close_plugin(void *handle) {
  if (handle == nullptr) {
    ZQAPI_FAIL("s_handle != ((void *)0)");
    return nullptr;
  }
  ts_zqapi_plugin *record = record_of(handle);
  if (record->close_handler != nullptr) {
    const t_zqapi_int check = record->close_handler(handle);
    if (check != zqapi_true) {
      ZQAPI_FAIL("s_check_close == __zqapi_true__");
      if (check == zqapi_false) ZQAPI_FAILF("failed close %s plugin handler", record->name.c_str());
    }
  }
  release_handle(handle);
  return nullptr;
}

// Forwards the variable arguments as a va_list to the plug-in's control handler. Returns -1 when
// the handle is null or the plug-in has no control handler.
t_zqapi_int zqapi_control_plugin(void *handle, t_zqapi_int command, ...) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return -1;
  const ts_zqapi_plugin *record = record_of(handle);
  if (!ZQAPI_CHECK(record->control_handler != nullptr, "s_plugin->control_handler != ((void *)0)")) return -1;
  va_list args;
  va_start(args, command);
  const t_zqapi_int result = record->control_handler(handle, command, args);
  va_end(args);
  return result;
}

// The text lives in the shared record and stays valid only until the last handle on that library
// is closed.
const char *zqapi_get_plugin_name(void *handle) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return nullptr;
  return record_of(handle)->name.c_str();
}

// Counts every open handle on the same library, not just this one.
t_zqapi_int zqapi_get_plugin_use_count(void *handle) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return 0;
  std::lock_guard<std::mutex> lock(g_plugin_lock);
  return record_of(handle)->use_count;
}

// The argument of the open that loaded the library, whichever handle is asked.
t_zqapi_int zqapi_get_plugin_argument(void *handle) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return 0;
  return record_of(handle)->argument;
}

// Read from the shared table, whose size equals each handle's entry count.
t_zqapi_int zqapi_get_plugin_entry_count(void *handle) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return 0;
  return static_cast<t_zqapi_int>(record_of(handle)->address_table.size());
}

// Reads from the handle's own copy rather than the shared table. A null handle or any index
// outside 0..count-1 gives the dummy handler instead of failing.
t_zqapi_plugin_address zqapi_get_plugin_entry(void *handle, t_zqapi_int index) {
  if (handle == nullptr || index < 0 || index >= zqapi_get_plugin_entry_count(handle)) return dummy_address();
  t_zqapi_plugin_address entry = nullptr;
  std::memcpy(&entry, static_cast<char *>(handle) + static_cast<std::size_t>(index) * word, word);
  return entry;
}
