// Stand-in extra stream source: a byte pattern anyone can check, byte k of
// the stream being k % 251, ZQSTUB_INBR_SIZE bytes long (default 1 MiB).
#include <algorithm>
#include <string>

#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace {

standin::call_log g_log("inbr");

struct source {
  std::string url;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

ts_zqapi_inbr *open_source(const char *url) {
  standin::json_line line("open");
  g_log.write(line.str("url", url));
  if (standin::env_flag("inbr", "FAIL_INSTANCE")) return nullptr;
  auto *s = new source;
  s->url = url != nullptr ? url : "";
  const long long size = standin::env_number("inbr", "SIZE", 1 << 20);
  s->size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return reinterpret_cast<ts_zqapi_inbr *>(s);
}

ts_zqapi_inbr *close_source(ts_zqapi_inbr *handle) {
  standin::json_line line("close");
  g_log.write(line);
  delete reinterpret_cast<source *>(handle);
  return nullptr;
}

t_zqapi_ssize read_source(ts_zqapi_inbr *handle, void *buffer, t_zqapi_size size) {
  auto *s = reinterpret_cast<source *>(handle);
  if (s == nullptr || (buffer == nullptr && size != 0)) return -1;
  const std::uint64_t left = s->size - s->offset;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  auto *out = static_cast<unsigned char *>(buffer);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>((s->offset + i) % 251);
  s->offset += count;
  return static_cast<t_zqapi_ssize>(count);
}

// The stream engine's service threads are not reachable from here yet: the
// service answers that it could not start, which the engine reports.
t_zqapi_int service(void *, void *) {
  standin::json_line line("service");
  g_log.write(line);
  return -1;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_inbr *zqplugin_inbr_open(const char *url) { return open_source(url); }
ZQAPI_PLUGIN_EXPORT ts_zqapi_inbr *zqplugin_inbr_close(ts_zqapi_inbr *s) { return close_source(s); }
ZQAPI_PLUGIN_EXPORT t_zqapi_int zqplugin_inbr_service(void *service_record, void *argument) {
  return service(service_record, argument);
}
ZQAPI_PLUGIN_EXPORT t_zqapi_ssize zqplugin_inbr_read(ts_zqapi_inbr *s, void *buffer, t_zqapi_size size) {
  return read_source(s, buffer, size);
}

ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_inbr) = {"zqplugin_inbr_open", "zqplugin_inbr_close",
                                                            "zqplugin_inbr_service", "zqplugin_inbr_read", nullptr};
STANDIN_HANDLERS(inbr, g_log)
