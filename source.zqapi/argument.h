// Argument lists: options found by name anywhere on the command line, with
// the words a search consumed marked, so the rest can be read as positional.
#pragma once
#include <vector>
#include "source.zqapi/types.h"

struct ts_zqapi_argument_item {
  ts_zqapi_argument_item *next;
  t_zqapi_size length;
  char *string;
  t_zqapi_uint flags;  // 0x1 touched; 0x2 (prefixes) a number after it is a value
};

struct ts_zqapi_argument {
  int argc;
  char **argv;  // borrowed
  ts_zqapi_argument_item *prefix_head;
  ts_zqapi_argument_item *item_head;
  char *program_name;
  char *extension;
};

inline constexpr t_zqapi_uint def_zqapi_argument_touched = 0x1;
inline constexpr t_zqapi_uint def_zqapi_argument_number_value = 0x2;

ts_zqapi_argument *zqapi_open_argument(int argc, char **argv);
ts_zqapi_argument *zqapi_close_argument(ts_zqapi_argument *list);
// name null: argv[index]; otherwise the index-th value of option `name`
// (index 0 is the option itself).
const char *zqapi_search_argument(ts_zqapi_argument *list, const char *name, t_zqapi_int index);
const char *zqapi_notouch_argument(ts_zqapi_argument *list, t_zqapi_int index);
// Every word no option took, in order (the inputs of most applets).
std::vector<const char *> zqapi_notouch_arguments(ts_zqapi_argument *list);
const char *zqapi_argument_program_name(const ts_zqapi_argument *list);
const char *zqapi_argument_extension(const ts_zqapi_argument *list);
int zqapi_argument_argc(const ts_zqapi_argument *list);
char **zqapi_argument_argv(const ts_zqapi_argument *list);

// The global options every applet accepts; an argument list marks them touched
// when it opens, so they never come back as positional words.
inline constexpr const char *g_zqapi_global_options[] = {
    "exception_check", "update",         "enable_ansi",     "disable_ansi",
    "enable_console",  "disable_console", "sync_console",   "use_interrupt_tty",
};

// Shared with the corvex list: classifies one word against the prefixes "--"
// and "-".  Returns the option name (after its dashes), or null for a value.
const char *zqapi_argument_option_name(const char *text);
