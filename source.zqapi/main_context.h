// The applet registry: one entry per applet, matched against a program name.
#pragma once
#include <string>

#include "source.zqapi/types.h"

using t_zqapi_main = int (*)(int argc, char **argv);

struct ts_zqapi_main_context {
  ts_zqapi_main_context *next;
  t_zqapi_uint flags;  // bit 0: hidden from the listing
  char *prefix;
  char *suffix;
  char *name;
  t_zqapi_main main;
  char *install_path;
};

inline constexpr t_zqapi_uint def_zqapi_main_context_hidden = 0x1;

extern ts_zqapi_main_context *g_zqapi_box;

ts_zqapi_main_context *zqapi_add_main_context(ts_zqapi_main_context *head, t_zqapi_uint flags, t_zqapi_main main,
                                              const char *name, const char *prefix, const char *suffix,
                                              const char *install_path);
t_zqapi_int zqapi_compare_main_context(const ts_zqapi_main_context *entry, const char *program_name);
ts_zqapi_main_context *zqapi_search_main_context(ts_zqapi_main_context *head, const char *program_name);
void zqapi_usage_main_context(const char *title, const ts_zqapi_main_context *head);
// A front end of sub-commands: runs the entry argv[1] names with the words
// after it, or prints the usage under title and returns 0 when argv[1] is
// missing and unknown_status when it names no entry.
t_zqapi_int zqapi_run_main_context(ts_zqapi_main_context *head, const char *title, int argc, char **argv,
                                   t_zqapi_int unknown_status);
void zqapi_print_main_context(const ts_zqapi_main_context *head);
ts_zqapi_main_context *zqapi_free_main_context(ts_zqapi_main_context *head);

// The build-information list of the usage listing: " (arch, gcc v4.3, glibc
// v2.8, kernel_headers v2.6.26)" from the raw version codes.
std::string zqapi_format_build_information(const char *architecture, const char *compiler,
                                           t_zqapi_uint compiler_code, const char *libc, t_zqapi_uint libc_code,
                                           t_zqapi_uint kernel_headers_code);
// This build's own list.
std::string zqapi_build_information();
const char *zqapi_version_string();
