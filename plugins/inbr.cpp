// Stand-in extra stream source: a byte pattern anyone can check, byte k of
// the stream being k % 251.  The pattern is ZQSTUB_INBR_SIZE bytes long
// (default 1 MiB); a URL option "size=<n>" (inbr://anything?size=1000)
// overrides it for that stream.
//
// Entry 2 is the stream service.  The executable exports nothing a shared
// object could link against, so the caller first hands over the engine's
// entry points (control command def_zqapi_stream_plugin_control_bind); a
// service started without them cannot hand-shake and its start fails.
//
// Faults: ZQSTUB_INBR_FAIL_SERVICE=1 refuses to open the source;
// ZQSTUB_INBR_FAIL_AT=<offset> fails the source once it reaches that offset.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"
#include "source.zqapi/stream_plugin.h"

namespace {

standin::call_log g_log("inbr");
std::atomic<const ts_zqapi_stream_plugin_calls *> g_engine{nullptr};

constexpr std::uint64_t k_default_size = 1 << 20;

struct source {
  std::string url;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

void fill_pattern(unsigned char *out, std::size_t count, std::uint64_t offset) {
  unsigned value = static_cast<unsigned>(offset % 251);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<unsigned char>(value);
    value = value == 250 ? 0 : value + 1;
  }
}

// The value of option `key` after the "?" of the URL, or null.
const char *url_option(const char *url, const char *key, std::string &value) {
  const char *query = url != nullptr ? std::strchr(url, '?') : nullptr;
  if (query == nullptr) return nullptr;
  const std::size_t key_length = std::strlen(key);
  for (const char *item = query + 1; *item != '\0';) {
    const char *end = std::strchr(item, ',');
    if (end == nullptr) end = item + std::strlen(item);
    while (item < end && *item == ' ') ++item;
    if (static_cast<std::size_t>(end - item) > key_length && std::strncmp(item, key, key_length) == 0 &&
        item[key_length] == '=') {
      value.assign(item + key_length + 1, end);
      return value.c_str();
    }
    item = *end == ',' ? end + 1 : end;
  }
  return nullptr;
}

// Size of the pattern for this URL: its "size" option, else the environment.
std::uint64_t pattern_size(const char *url) {
  std::string text;
  if (url_option(url, "size", text) != nullptr) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno == 0 && end != text.c_str() && *end == '\0' && text[0] != '-') return value;
  }
  const long long size = standin::env_number("inbr", "SIZE", static_cast<long long>(k_default_size));
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

ts_zqapi_inbr *open_source(const char *url) {
  standin::json_line line("open");
  g_log.write(line.str("url", url));
  if (standin::env_flag("inbr", "FAIL_INSTANCE")) return nullptr;
  auto *s = new source;
  s->url = url != nullptr ? url : "";
  s->size = pattern_size(url);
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
  const std::uint64_t left = s->size > s->offset ? s->size - s->offset : 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  fill_pattern(static_cast<unsigned char *>(buffer), count, s->offset);
  s->offset += count;
  return static_cast<t_zqapi_ssize>(count);
}

// The service thread: opens the pattern at the stream's offset, queues it in
// packets of the stream's read size, ends, and idles until stopped.
t_zqapi_int service(void *service_record, void *stream) {
  const ts_zqapi_stream_plugin_calls *engine = g_engine.load();
  standin::json_line line("service");
  g_log.write(line.str("url", engine != nullptr ? engine->get_url(stream) : nullptr).num("bound", engine != nullptr));
  if (engine == nullptr) return -1;
  const std::uint64_t size = pattern_size(engine->get_url(stream));
  if (standin::env_flag("inbr", "FAIL_SERVICE")) {
    engine->message(stream, 1, "inbr: [ERROR] can not open source\n");
    engine->error(service_record);
    return -1;
  }
  const long long fail_at = standin::env_number("inbr", "FAIL_AT", -1);
  std::uint64_t position = engine->opened(stream, size);
  const t_zqapi_uint chunk = std::max<t_zqapi_uint>(engine->read_size(stream), 1);
  engine->ack(service_record);
  engine->message(stream, 100000, "inbr: [MESSAGE] pattern source open\n");

  std::vector<unsigned char> buffer(chunk);
  while (engine->stop_requested(service_record) == 0) {
    const bool failed = fail_at >= 0 && position >= static_cast<std::uint64_t>(fail_at);
    if (failed || position >= size) {
      engine->end(stream, failed ? 1 : 0);
      if (engine->idle_after_end(service_record, stream) == 0) break;
      continue;
    }
    std::uint64_t count = std::min<std::uint64_t>(size - position, chunk);
    if (fail_at >= 0 && position < static_cast<std::uint64_t>(fail_at))
      count = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(fail_at) - position);
    fill_pattern(buffer.data(), static_cast<std::size_t>(count), position);
    const t_zqapi_int queued = engine->append(service_record, stream, buffer.data(), static_cast<t_zqapi_uint>(count));
    if (queued == 0) break;
    if (queued < 0) {
      engine->end(stream, 1);
      if (engine->idle_after_end(service_record, stream) == 0) break;
      continue;
    }
    position += count;
  }
  return 0;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_inbr *zqplugin_inbr_open(const char *url) { return open_source(url); }
ZQAPI_PLUGIN_EXPORT ts_zqapi_inbr *zqplugin_inbr_close(ts_zqapi_inbr *s) { return close_source(s); }
// Declared with the engine's own (opaque) record types, so the engine's call
// through its service handler type matches the function exactly.
struct ts_zqapi_stream_service;
struct ts_zqapi_stream;
ZQAPI_PLUGIN_EXPORT t_zqapi_int zqplugin_inbr_service(ts_zqapi_stream_service *service_record,
                                                      ts_zqapi_stream *stream) {
  return service(service_record, stream);
}
ZQAPI_PLUGIN_EXPORT t_zqapi_ssize zqplugin_inbr_read(ts_zqapi_inbr *s, void *buffer, t_zqapi_size size) {
  return read_source(s, buffer, size);
}

ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_inbr) = {"zqplugin_inbr_open", "zqplugin_inbr_close",
                                                    "zqplugin_inbr_service", "zqplugin_inbr_read", nullptr};

ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_open_inbr(void *, t_zqapi_int argument) {
  standin::json_line line("plugin_open");
  g_log.write(line.num("argument", argument));
  return standin::env_flag("inbr", "FAIL_OPEN") ? 0 : 1;
}

ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_close_inbr(void *) {
  standin::json_line line("plugin_close");
  g_log.write(line);
  return 1;
}

// Command 0 answers the version; the bind command takes the engine's entry
// points, refusing a table older (smaller) than the one this plug-in knows.
ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_control_inbr(void *, t_zqapi_int command, va_list args) {
  if (command == def_zqapi_plugin_control_version) return static_cast<t_zqapi_int>(def_zqapi_plugin_version_code);
  if (command == def_zqapi_stream_plugin_control_bind) {
    const auto *calls = va_arg(args, const ts_zqapi_stream_plugin_calls *);
    if (calls == nullptr || calls->size < sizeof(ts_zqapi_stream_plugin_calls)) return 0;
    g_engine.store(calls);
    return 1;
  }
  return -1;
}
