// Stand-in conditional-access client: keeps its settings, is ready once it
// knows a server, and "decrypts" with a keystream drawn from the settings, so
// applying the transform twice gives the bytes back.  Counts its calls.
#include <atomic>
#include <string>

#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace {

// Writes only while ZQSTUB_VERIMATRIX_LOG names a file.
standin::call_log g_log("verimatrix");
// Totals shared by all clients and never reset. They are atomic so increments from different
// threads all count, and zqplugin_verimatrix_count reads them.
std::atomic<int> g_applies{0};
std::atomic<int> g_transforms{0};

// Only server and port decide apply, and only company and server seed transform. The other fields
// are stored and logged.
struct client : ts_zqapi_verimatrix {
  client() : ts_zqapi_verimatrix{} {}
  int use_ini = 0, port = 0, use_ipv6 = 0, use_logging = 0, timeout = 0, error_level = 0;
  std::string ini_path, company, server, store_path, root_cert, key_server;
};
client *of(ts_zqapi_verimatrix *c) { return static_cast<client *>(c); }

// Stores any value without checking it and always answers 1.
t_zqapi_int set_int(const char *what, int client::*field, ts_zqapi_verimatrix *c, t_zqapi_int value) {
  of(c)->*field = value;
  standin::json_line line(what);
  g_log.write(line.num("value", value));
  return 1;
}
// A null value is stored as empty but logged as JSON null.
t_zqapi_int set_text(const char *what, std::string client::*field, ts_zqapi_verimatrix *c, const char *value) {
  of(c)->*field = value != nullptr ? value : "";
  standin::json_line line(what);
  g_log.write(line.str("value", value));
  return 1;
}

// Counted even when it fails. It is ready only without FAIL_APPLY, with a non-empty server and a
// port above 0. Example: server set but port 0 gives 0.
t_zqapi_int apply(ts_zqapi_verimatrix *c) {
  ++g_applies;
  const bool ready = !standin::env_flag("verimatrix", "FAIL_APPLY") && !of(c)->server.empty() && of(c)->port > 0;
  standin::json_line line("apply");
  g_log.write(line.num("result", ready ? 1 : 0));
  return ready ? 1 : 0;
}

// A keystream from the company and server names: an xorshift generator.
t_zqapi_int transform(ts_zqapi_verimatrix *c, void *data, t_zqapi_uint size) {
  // Counted before the argument check, so refused calls count too.
  ++g_transforms;
  // Null data with size 0 is accepted: the loop does nothing and the answer is 1.
  if (data == nullptr && size != 0) return 0;
  // FNV-1a hash of "company/server" seeds the generator. The seed is recomputed on every call, so
  // the same settings give the same keystream and a second pass restores the bytes.
  std::uint32_t state = 2166136261u;
  for (char ch : of(c)->company + "/" + of(c)->server) state = (state ^ static_cast<unsigned char>(ch)) * 16777619u;
  // An xorshift state of 0 would stay 0 and leave the data unchanged.
  if (state == 0) state = 1;
  auto *bytes = static_cast<unsigned char *>(data);
  for (t_zqapi_uint i = 0; i < size; ++i) {
    // Xorshift32 step; the low byte of each new state is XORed into one data byte.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] ^= static_cast<unsigned char>(state);
  }
  // Nothing here requires a successful apply first.
  standin::json_line line("transform");
  g_log.write(line.unum("size", size));
  return 1;
}

// Logged before fault injection, so refused opens still appear in the log.
ts_zqapi_verimatrix *open_client() {
  standin::json_line line("open");
  g_log.write(line);
  if (standin::env_flag("verimatrix", "FAIL_INSTANCE")) return nullptr;
  auto *c = new client;
  c->debug_level = 100000;
  c->apply = apply;
  c->set_use_ini = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_use_ini", &client::use_ini, v, x); };
  c->set_ini_path = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_ini_path", &client::ini_path, v, x); };
  c->set_company = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_company", &client::company, v, x); };
  c->set_server = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_server", &client::server, v, x); };
  c->set_port = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_port", &client::port, v, x); };
  c->set_use_ipv6 = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_use_ipv6", &client::use_ipv6, v, x); };
  c->set_use_logging = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_use_logging", &client::use_logging, v, x); };
  c->set_timeout = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_timeout", &client::timeout, v, x); };
  c->set_store_path = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_store_path", &client::store_path, v, x); };
  c->set_root_cert = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_root_cert", &client::root_cert, v, x); };
  c->set_error_level = [](ts_zqapi_verimatrix *v, t_zqapi_int x) { return set_int("set_error_level", &client::error_level, v, x); };
  c->set_key_server = [](ts_zqapi_verimatrix *v, const char *x) { return set_text("set_key_server", &client::key_server, v, x); };
  c->transform = transform;
  return c;
}

// A null handle is only logged and deleted harmlessly. Returns null for the caller to store.
ts_zqapi_verimatrix *close_client(ts_zqapi_verimatrix *c) {
  standin::json_line line("close");
  g_log.write(line);
  delete of(c);
  return nullptr;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_verimatrix *zqplugin_verimatrix_open() { return open_client(); }
ZQAPI_PLUGIN_EXPORT ts_zqapi_verimatrix *zqplugin_verimatrix_close(ts_zqapi_verimatrix *c) { return close_client(c); }
// Calls so far: apply, then transform.
ZQAPI_PLUGIN_EXPORT int zqplugin_verimatrix_count(int which) { return which == 0 ? g_applies.load() : g_transforms.load(); }

// Lists open, close and count; count takes 0 for applies and any other value for transforms.
ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_verimatrix) = {
    "zqplugin_verimatrix_open", "zqplugin_verimatrix_close", "zqplugin_verimatrix_count", nullptr};
// Open refuses when ZQSTUB_VERIMATRIX_FAIL_OPEN is set.
STANDIN_HANDLERS(verimatrix, g_log)
