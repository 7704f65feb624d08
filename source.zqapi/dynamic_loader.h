// Thin layer over the platform's dynamic loader.  A library is named either by
// a plain path or by "mode[@scope]://path": mode "lazy" (any case) binds
// lazily, any other mode binds at once; scope "global" makes the library's
// symbols visible to later loads, "deepbind" prefers its own symbols.
#pragma once
#include <string>

#include "source.zqapi/types.h"

// Splits a spec into dlopen flags and the path handed to the loader.
struct ts_zqapi_dynamic_loader_spec {
  int flags;
  std::string path;
};
ts_zqapi_dynamic_loader_spec zqapi_parse_dynamic_loader_spec(const char *spec);

void *zqapi_open_dynamic_loader(const char *spec);
void *zqapi_import_dynamic_loader(void *handle, const char *symbol);
void *zqapi_close_dynamic_loader(void *handle);  // returns null
// The loader's last error text, or null when there is none (reading clears it).
const char *zqapi_error_message_dynamic_loader();
