// The device library's argument list: the same words, prefixes and touched
// marking as the zqapi list, plus alternative names in one search
// ("i|interval|d|delay") and a value joined to its option by "="
// (--interval=500), which counts as the option's first value.
#pragma once
#include "source.zqapi/argument.h"
#include "source.zqapi/types.h"

struct ts_corvex_argument {
  ts_zqapi_argument *base;  // owns the item copies; touched bits live there
};

// Global options (g_zqapi_global_options) come out of the open already
// touched, so they are never read back as positional words.
ts_corvex_argument *corvex_open_argument_ex(int argc, char **argv);
ts_corvex_argument *corvex_close_argument_ex(ts_corvex_argument *list);

// names null: argv[index].  Otherwise names is one or more option names
// separated by "|"; index 0 returns the first matching option's own text
// (a presence test), index 1, 2, ... its values: a value joined with "="
// first, then the following value words, continuing after every later
// occurrence of any of the names.  Returned pointers live as long as the list.
const char *corvex_search_argument_ex(ts_corvex_argument *list, const char *names, t_zqapi_int index);
// The index-th word (from 0) that no search has consumed, or null.
const char *corvex_notouch_argument_ex(ts_corvex_argument *list, t_zqapi_int index);

const char *corvex_argument_program_name_ex(const ts_corvex_argument *list);
const char *corvex_argument_extension_ex(const ts_corvex_argument *list);
int corvex_argument_argc_ex(const ts_corvex_argument *list);
char **corvex_argument_argv_ex(const ts_corvex_argument *list);

// Opens a multi-call applet's argument list.  When "h|help" is given it prints
// `usage` with its "%s" replaced by the program name (`fallback` when argv[0]
// gives none) and returns null, as it does when the list cannot be made; the
// applet then returns 1.
ts_corvex_argument *corvex_open_applet_argument_ex(int argc, char **argv, const char *usage, const char *fallback);
