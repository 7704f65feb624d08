/*
 * Wraps the zqapi argument list in a record of its own and adds a search that takes "|"-separated
 * alternative names and reads a value joined by "=" as the option's first value. The search walks
 * the zqapi items itself and sets the touched bits there, so corvex_notouch_argument_ex skips
 * every word a search has counted. The accessors turn a null list into null or 0.
 */
#include "source/argument.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "source.zqapi/exception.h"
#include "source/puts.h"

namespace {

// Does `name` equal one of the "|"-separated alternatives?  Empty
// alternatives ("h||help") are ignored unless the whole list is empty, which
// keeps the zqapi meaning of the empty name.
bool name_matches(std::string_view names, std::string_view name) {
  // An empty list matches only the empty name; a list of bars alone, such as "|", matches nothing,
  // because each of its alternatives is empty.
  if (names.empty()) return name.empty();
  std::size_t start = 0;
  // The loop runs while start <= size so that the last alternative, which ends at the string's
  // end, is still tried; after it, start becomes size + 1.
  while (start <= names.size()) {
    std::size_t bar = names.find('|', start);
    if (bar == std::string_view::npos) bar = names.size();
    const std::string_view alternative = names.substr(start, bar - start);
    if (!alternative.empty() && alternative == name) return true;
    start = bar + 1;
  }
  return false;
}

}  // namespace

ts_corvex_argument *corvex_open_argument_ex(int argc, char **argv) {
  // calloc leaves base null until the zqapi list opens; when that open fails, the record is freed
  // and null is returned.
  auto *list = static_cast<ts_corvex_argument *>(std::calloc(1, sizeof(ts_corvex_argument)));
  if (list == nullptr) {
    ZQAPI_FAIL("s_argument != ((struct __ts_corvex_argument__ *)0)");
    return nullptr;
  }
  list->base = zqapi_open_argument(argc, argv);
  if (list->base == nullptr) {
    std::free(list);
    return nullptr;
  }
  return list;
}

ts_corvex_argument *corvex_close_argument_ex(ts_corvex_argument *list) {
  if (list == nullptr) return nullptr;
  zqapi_close_argument(list->base);
  std::free(list);
  return nullptr;
}

const char *corvex_search_argument_ex(ts_corvex_argument *list, const char *names, t_zqapi_int index) {
  if (!ZQAPI_CHECK(list != nullptr, "s_handle != __zqapi_null__")) return nullptr;
  if (!ZQAPI_CHECK(index >= 0, "s_index >= ((__t_zqapi_int__)0)")) return nullptr;
  if (names == nullptr) return zqapi_search_argument(list->base, nullptr, index);

  const std::string_view wanted{names};
  // k is the position in the value sequence, where 0 is the first matching option itself. For
  // --interval=500 7 -x 9 -i 3 searched as "i|interval", index 0 gives "--interval=500", 1 gives
  // "500" and 2 gives "7". "-x" stops the collecting, so "9" is passed over, and 3 gives "3".
  // Touched marks stop at the returned item.
  t_zqapi_int k = 0;
  bool collecting = false;
  for (ts_zqapi_argument_item *item = list->base->item_head; item != nullptr; item = item->next) {
    const char *option = zqapi_argument_option_name(item->string);
    if (option != nullptr) {
      const char *equals = std::strchr(option, '=');
      const std::string_view name =
          equals != nullptr ? std::string_view(option, static_cast<std::size_t>(equals - option)) : option;
      if (!name_matches(wanted, name)) {
        collecting = false;
        continue;
      }
      item->flags |= def_zqapi_argument_touched;
      collecting = true;
      if (k == 0) {
        if (index == 0) return item->string;
        k = 1;
      }
      if (equals != nullptr) {
        // The joined value takes its place in the value sequence.
        if (k == index) return equals + 1;
        ++k;
      }
      continue;
    }
    // With empty names and no match yet, a plain word is counted as position 0.
    if (collecting || (k == 0 && wanted.empty())) {
      item->flags |= def_zqapi_argument_touched;
      if (k == index) return item->string;
      ++k;
    }
  }
  return nullptr;
}

const char *corvex_notouch_argument_ex(ts_corvex_argument *list, t_zqapi_int index) {
  if (!ZQAPI_CHECK(list != nullptr, "s_handle != __zqapi_null__")) return nullptr;
  return zqapi_notouch_argument(list->base, index);
}

const char *corvex_argument_program_name_ex(const ts_corvex_argument *list) {
  return list != nullptr ? zqapi_argument_program_name(list->base) : nullptr;
}
const char *corvex_argument_extension_ex(const ts_corvex_argument *list) {
  return list != nullptr ? zqapi_argument_extension(list->base) : nullptr;
}
int corvex_argument_argc_ex(const ts_corvex_argument *list) {
  return list != nullptr ? zqapi_argument_argc(list->base) : 0;
}
char **corvex_argument_argv_ex(const ts_corvex_argument *list) {
  return list != nullptr ? zqapi_argument_argv(list->base) : nullptr;
}

ts_corvex_argument *corvex_open_applet_argument_ex(int argc, char **argv, const char *usage, const char *fallback) {
  ts_corvex_argument *args = corvex_open_argument_ex(argc, argv);
  if (args == nullptr || corvex_search_argument_ex(args, "h|help", 0) == nullptr) return args;
  const char *program = corvex_argument_program_name_ex(args);
  std::string text = usage != nullptr ? usage : "";
  // Only the first "%s" is replaced.
  if (const std::size_t at = text.find("%s"); at != std::string::npos) {
    text.replace(at, 2, program != nullptr ? program : (fallback != nullptr ? fallback : ""));
  }
  corvex_puts(text.c_str());
  return corvex_close_argument_ex(args);
}
