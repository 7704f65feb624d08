// Shared pieces of the stand-in plug-ins: settings and fault injection from
// the environment, and the JSON-lines call log.
//
// Every stand-in reads, at the moment of the call:
//   ZQSTUB_<NAME>_FAIL_OPEN=1      the plug-in's open handler refuses (returns 0)
//   ZQSTUB_<NAME>_FAIL_INSTANCE=1  entry 0 (open an object) returns null
//   ZQSTUB_<NAME>_FAIL_APPLY=1     apply answers 0
//   ZQSTUB_<NAME>_LOG=<path>       append one JSON object per call to <path>
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace standin {

inline std::string env_name(const char *plugin, const char *setting) {
  std::string name = "ZQSTUB_";
  for (const char *p = plugin; *p != '\0'; ++p) name += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
  name += '_';
  name += setting;
  return name;
}

inline const char *env_text(const char *plugin, const char *setting) {
  return std::getenv(env_name(plugin, setting).c_str());
}

inline long long env_number(const char *plugin, const char *setting, long long fallback) {
  const char *text = env_text(plugin, setting);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' ? value : fallback;
}

inline bool env_flag(const char *plugin, const char *setting) { return env_number(plugin, setting, 0) != 0; }

// Writes everything, over short writes and EINTR.
inline bool write_all(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One call: {"seq":N,"call":"name","arg":value,...}
class json_line {
 public:
  explicit json_line(const char *call) {
    text_ = "{\"call\":";
    quote(call);
  }
  json_line &num(const char *key, long long value) {
    field(key);
    text_ += std::to_string(value);
    return *this;
  }
  json_line &unum(const char *key, unsigned long long value) {
    field(key);
    text_ += std::to_string(value);
    return *this;
  }
  json_line &str(const char *key, const char *value) {
    field(key);
    if (value == nullptr) {
      text_ += "null";
    } else {
      quote(value);
    }
    return *this;
  }
  const std::string &finish() {
    text_ += "}\n";
    return text_;
  }

 private:
  void field(const char *key) {
    text_ += ",";
    quote(key);
    text_ += ":";
  }
  void quote(const char *value) {
    text_ += '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
      if (*p == '"' || *p == '\\') {
        text_ += '\\';
        text_ += static_cast<char>(*p);
      } else if (*p < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", *p);
        text_ += escape;
      } else {
        text_ += static_cast<char>(*p);
      }
    }
    text_ += '"';
  }
  std::string text_;
};

// The log file of one plug-in, opened on each write so tests may move it.
class call_log {
 public:
  explicit call_log(const char *plugin) : plugin_(plugin) {}
  void write(json_line &line) {
    const char *path = env_text(plugin_, "LOG");
    if (path == nullptr || *path == '\0') return;
    std::lock_guard<std::mutex> lock(lock_);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string &text = line.finish();
    write_all(fd, text.data(), text.size());
    ::close(fd);
  }

 private:
  const char *plugin_;
  std::mutex lock_;
};

}  // namespace standin

// The loader-facing handlers every stand-in has: open (which fault injection
// can make refuse), close, and control answering the version.
#define STANDIN_HANDLERS(name, log)                                                                  \
  ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_open_##name(void *, t_zqapi_int argument) {               \
    standin::json_line line("plugin_open");                                                          \
    (log).write(line.num("argument", argument));                                                     \
    return standin::env_flag(#name, "FAIL_OPEN") ? 0 : 1;                                            \
  }                                                                                                  \
  ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_close_##name(void *) {                                    \
    standin::json_line line("plugin_close");                                                         \
    (log).write(line);                                                                               \
    return 1;                                                                                        \
  }                                                                                                  \
  ZQAPI_PLUGIN_EXPORT t_zqapi_int p_zqapi_control_##name(void *, t_zqapi_int command, va_list) {    \
    return command == def_zqapi_plugin_control_version ? static_cast<t_zqapi_int>(def_zqapi_plugin_version_code) \
                                                       : -1;                                         \
  }
