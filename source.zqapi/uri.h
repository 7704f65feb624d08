// Stream URLs: scheme["@"sub_type]"://"[user[":"password]"@"]host[":"port]/path["?"options]
#pragma once
#include "source.zqapi/types.h"

struct ts_zqapi_uri_option {
  ts_zqapi_uri_option *next;
  char *item;   // the whole item, trimmed
  char *key;    // before the first "=", null when empty
  char *value;  // after the first "=", null when empty or absent
};

struct ts_zqapi_uri {
  char *uri;
  char *scheme;
  char *user;
  char *password;
  char *host;
  char *port_text;
  t_zqapi_int port;  // 0 when absent or negative
  char *path;
  char *type;
  char *sub_type;
  char *alt_path;
  char *plain_path;
  ts_zqapi_uri_option *option_head;
};

ts_zqapi_uri *zqapi_open_uri(const char *text);
ts_zqapi_uri *zqapi_close_uri(ts_zqapi_uri *uri);

// Value of the last option whose key equals key ignoring case; null when none
// (or when it has no value).  found (optional) is set to 1 when a key matched.
const char *zqapi_get_uri_option(const ts_zqapi_uri *uri, const char *key, t_zqapi_int *found = nullptr);
// The port text read as a number: -1 when absent, 65536 when it does not fit
// a port (callers refuse it), otherwise the value.
t_zqapi_int64 zqapi_get_uri_port64(const ts_zqapi_uri *uri);
