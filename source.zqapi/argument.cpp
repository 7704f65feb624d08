/*
 * Builds an argument list that copies each argv word into a linked item, with argv[0] and the
 * global options marked touched from the start, and splits the program name and extension off
 * argv[0]. zqapi_search_argument finds an option by name wherever it stands and marks the option
 * and the values it walks past as touched. zqapi_notouch_argument and zqapi_notouch_arguments then
 * return, in order, the words that nothing touched. Searches must therefore run before the
 * positional words are read. Closing frees every copy, the prefix items and the names, but never
 * argv.
 */
#include "source.zqapi/argument.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "source.zqapi/exception.h"

namespace {

// Allocates a zeroed item that holds its own copy of text. If either allocation fails, it frees
// what it already got and returns null.
ts_zqapi_argument_item *new_item(const char *text, t_zqapi_uint flags) {
  auto *item = static_cast<ts_zqapi_argument_item *>(std::calloc(1, sizeof(ts_zqapi_argument_item)));
  if (item == nullptr) return nullptr;
  item->string = strdup(text);
  if (item->string == nullptr) {
    std::free(item);
    return nullptr;
  }
  item->length = std::strlen(text);
  item->flags = flags;
  return item;
}

void free_items(ts_zqapi_argument_item *item) {
  while (item != nullptr) {
    ts_zqapi_argument_item *next = item->next;
    std::free(item->string);
    std::free(item);
    item = next;
  }
}

// Returns true for a non-empty run of digits, '+' and '-', so "-5", "-1-2" and "-+" all count as
// values.
bool is_number_run(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!((*text >= '0' && *text <= '9') || *text == '+' || *text == '-')) return false;
  }
  return true;
}

bool is_global_option(const char *name) {
  for (const char *global : g_zqapi_global_options) {
    if (std::strcmp(name, global) == 0) return true;
  }
  return false;
}

}  // namespace

// A word is an option only if it starts with a dash. "-v" gives "v", "-12" gives null, and a lone
// "-" gives "" because its empty rest is not a number run.
const char *zqapi_argument_option_name(const char *text) {
  if (text == nullptr) return nullptr;
  if (text[0] == '-' && text[1] == '-') return text + 2;  // "--5" is an option named 5
  if (text[0] == '-') {
    if (is_number_run(text + 1)) return nullptr;  // -5, -12: values
    return text + 1;
  }
  return nullptr;
}

ts_zqapi_argument *zqapi_open_argument(int argc, char **argv) {
  auto *list = static_cast<ts_zqapi_argument *>(std::calloc(1, sizeof(ts_zqapi_argument)));
  if (list == nullptr) {
    ZQAPI_FAIL("s_argument != ((struct __ts_zqapi_argument__ *)0)");
    return nullptr;
  }
  list->argc = argc;
  list->argv = argv;
  // The prefix chain is "--" followed by "-", with "-" flagged for number values. If "--" cannot
  // be allocated, the chain starts at "-".
  ts_zqapi_argument_item *dash2 = new_item("--", 0);
  ts_zqapi_argument_item *dash1 = new_item("-", def_zqapi_argument_number_value);
  if (dash2 != nullptr) dash2->next = dash1;
  list->prefix_head = dash2 != nullptr ? dash2 : dash1;

  const char *argv0 = (argc > 0 && argv != nullptr) ? argv[0] : nullptr;
  if (argv0 == nullptr) {
    ZQAPI_FAIL("s_basename != __zqapi_null_string__");
  } else {
    const char *base = argv0;
    // The basename starts after the last '/' or '\\', and the name is cut at the first dot. For
    // example, "/bin/zq.update.x" gives program name "zq" and extension "update.x".
    for (const char *p = argv0; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    const char *dot = std::strchr(base, '.');
    list->program_name = dot != nullptr ? strndup(base, static_cast<std::size_t>(dot - base)) : strdup(base);
    list->extension = dot != nullptr ? strdup(dot + 1) : nullptr;
  }

  // tail always points at the link that receives the next item, which keeps items in argv order. A
  // word that fails is reported and skipped, so the list can end up shorter than argc.
  ts_zqapi_argument_item **tail = &list->item_head;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    if (argv[i] == nullptr) {
      ZQAPI_FAIL("s_argv[s_index] != __zqapi_null_string__");
      continue;
    }
    t_zqapi_uint flags = 0;
    // argv[0] and the global options are touched at once, so they never turn up among the
    // untouched words.
    if (i == 0) {
      flags = def_zqapi_argument_touched;
    } else if (const char *name = zqapi_argument_option_name(argv[i]); name != nullptr && is_global_option(name)) {
      flags = def_zqapi_argument_touched;
    }
    ts_zqapi_argument_item *item = new_item(argv[i], flags);
    if (item == nullptr) {
      ZQAPI_FAIL("s_item != ((struct __ts_zqapi_argument_item__ *)0)");
      continue;
    }
    *tail = item;
    tail = &item->next;
  }
  return list;
}

// Frees both item chains, the names and the list, but not the borrowed argv. It returns null for
// the caller to store.
ts_zqapi_argument *zqapi_close_argument(ts_zqapi_argument *list) {
  if (list == nullptr) return nullptr;
  free_items(list->prefix_head);
  free_items(list->item_head);
  std::free(list->program_name);
  std::free(list->extension);
  std::free(list);
  return nullptr;
}

// With no name, walks the items to the index-th one and returns null past the end. With a name, a
// matching option word starts collecting and any other option word stops it, and value words met
// while collecting count from 1. A repeated option resumes the count: in "-o a -x b -o c", index 1
// is a and index 2 is c. Only items up to the returned one get touched.
const char *zqapi_search_argument(ts_zqapi_argument *list, const char *name, t_zqapi_int index) {
  if (!ZQAPI_CHECK(list != nullptr, "s_handle != __zqapi_null__")) return nullptr;
  if (!ZQAPI_CHECK(index >= 0, "s_index >= ((__t_zqapi_int__)0)")) return nullptr;
  if (name == nullptr) {
    if (!ZQAPI_CHECK(list->argc > index, "s_argument->argc > s_index")) return nullptr;
    t_zqapi_int k = 0;
    for (ts_zqapi_argument_item *item = list->item_head; item != nullptr; item = item->next, ++k) {
      if (k == index) return item->string;
    }
    return nullptr;
  }
  t_zqapi_int k = 0;
  bool collecting = false;
  for (ts_zqapi_argument_item *item = list->item_head; item != nullptr; item = item->next) {
    const char *option = zqapi_argument_option_name(item->string);
    if (option != nullptr) {
      if (std::strcmp(option, name) == 0) {
        item->flags |= def_zqapi_argument_touched;
        collecting = true;
        if (k == 0) {
          if (index == 0) return item->string;
          k = 1;
        }
      } else {
        collecting = false;
      }
      continue;
    }
    // With an empty name, the first value word in the list is taken as index 0.
    if (collecting || (k == 0 && name[0] == '\0')) {
      item->flags |= def_zqapi_argument_touched;
      if (k == index) return item->string;
      ++k;
    }
  }
  return nullptr;
}

// Counts only untouched items, so the result depends on which searches ran earlier. For example,
// after a search for "o" on "-o a b", index 0 is b.
const char *zqapi_notouch_argument(ts_zqapi_argument *list, t_zqapi_int index) {
  if (!ZQAPI_CHECK(list != nullptr, "s_handle != __zqapi_null__")) return nullptr;
  t_zqapi_int k = 0;
  for (ts_zqapi_argument_item *item = list->item_head; item != nullptr; item = item->next) {
    if (item->flags & def_zqapi_argument_touched) continue;
    if (k == index) return item->string;
    ++k;
  }
  return nullptr;
}

std::vector<const char *> zqapi_notouch_arguments(ts_zqapi_argument *list) {
  std::vector<const char *> words;
  if (list == nullptr) return words;
  for (ts_zqapi_argument_item *item = list->item_head; item != nullptr; item = item->next)
    if ((item->flags & def_zqapi_argument_touched) == 0) words.push_back(item->string);
  return words;
}

const char *zqapi_argument_program_name(const ts_zqapi_argument *list) {
  return list != nullptr ? list->program_name : nullptr;
}
const char *zqapi_argument_extension(const ts_zqapi_argument *list) {
  return list != nullptr ? list->extension : nullptr;
}
int zqapi_argument_argc(const ts_zqapi_argument *list) { return list != nullptr ? list->argc : 0; }
char **zqapi_argument_argv(const ts_zqapi_argument *list) { return list != nullptr ? list->argv : nullptr; }
