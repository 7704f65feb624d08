/*
 * Turns a library spec into dlopen flags and a path, and wraps dlopen, dlsym, dlclose and dlerror
 * around it. A library is opened with zqapi_open_dynamic_loader, its symbols are taken with
 * zqapi_import_dynamic_loader, and it is released with zqapi_close_dynamic_loader.
 */
#include "source.zqapi/dynamic_loader.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <string_view>

#include "source.zqapi/exception.h"

ts_zqapi_dynamic_loader_spec zqapi_parse_dynamic_loader_spec(const char *spec) {
  // A null spec becomes an empty path. A spec without "://" keeps RTLD_LAZY and is handed to the
  // loader whole.
  ts_zqapi_dynamic_loader_spec out{RTLD_LAZY, spec != nullptr ? spec : ""};
  const std::string_view text(out.path);
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return out;
  const std::string_view head = text.substr(0, marker);
  const std::size_t at = head.find('@');
  // With no "@" the whole head is the mode and the scope stays empty, which adds no scope flag; an
  // unknown scope is ignored in the same way.
  const std::string mode(head.substr(0, at));
  const std::string scope(at == std::string_view::npos ? std::string_view() : head.substr(at + 1));
  int flags = strcasecmp(mode.c_str(), "lazy") == 0 ? RTLD_LAZY : RTLD_NOW;
  if (strcasecmp(scope.c_str(), "global") == 0) {
    flags |= RTLD_GLOBAL;
  } else if (strcasecmp(scope.c_str(), "deepbind") == 0) {
    flags |= RTLD_DEEPBIND;
  }
  out.flags = flags;
  out.path = std::string(text.substr(marker + 3));
  return out;
}

void *zqapi_open_dynamic_loader(const char *spec) {
  if (!ZQAPI_CHECK(spec != nullptr, "s_spec != __zqapi_null_string__")) return nullptr;
  const ts_zqapi_dynamic_loader_spec parsed = zqapi_parse_dynamic_loader_spec(spec);
  // On failure dlopen returns null, and the reason is left for zqapi_error_message_dynamic_loader.
  return dlopen(parsed.path.c_str(), parsed.flags);
}

void *zqapi_import_dynamic_loader(void *handle, const char *symbol) {
  if (!ZQAPI_CHECK(handle != nullptr, "s_handle != ((void *)0)")) return nullptr;
  if (!ZQAPI_CHECK(symbol != nullptr, "s_symbol != __zqapi_null_string__")) return nullptr;
  return dlsym(handle, symbol);
}

void *zqapi_close_dynamic_loader(void *handle) {
  if (handle != nullptr) dlclose(handle);
  // Returns null so a caller can clear its handle in the same statement.
  return nullptr;
}

const char *zqapi_error_message_dynamic_loader() { return dlerror(); }
