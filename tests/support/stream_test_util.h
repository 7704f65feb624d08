// Shared pieces of the stream tests: captured assertion texts and console
// output, and a bounded collector of a stream's packets.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source/break.h"
#include "tests/support/pattern.h"

namespace stream_test {

inline std::mutex g_lock;
inline std::vector<std::string> g_asserts;
inline std::vector<std::string> g_assert_sites;  // "function: expression" of each report
inline std::string g_console;

inline t_zqapi_int capture_assert(const void *, const char *, const char *function, unsigned long,
                                  const char *expression) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_asserts.emplace_back(expression != nullptr ? expression : "");
  g_assert_sites.push_back(std::string(function != nullptr ? function : "") + ": " + g_asserts.back());
  return 0;
}
inline t_zqapi_int capture_console(const char *text) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (text != nullptr) g_console += text;
  return text != nullptr ? static_cast<t_zqapi_int>(std::char_traits<char>::length(text)) : 0;
}

class captured : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(g_lock);
    g_asserts.clear();
    g_assert_sites.clear();
    g_console.clear();
    g_zqapi_assert_gateway_handler = capture_assert;
    zqapi_puts("");  // the once-per-process terminal test happens now, not inside a test
    g_zqapi_puts_handler = capture_console;
    saved_filter_ = g_zqapi_ansi_filter;
    g_zqapi_ansi_filter = 0;
  }
  void TearDown() override {
    g_zqapi_assert_gateway_handler = nullptr;
    g_zqapi_puts_handler = nullptr;
    g_zqapi_ansi_filter = saved_filter_;
    corvex_set_global_break(0);
  }
  t_zqapi_int saved_filter_ = 0;
  static bool asserted(const std::string &part) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const std::string &a : g_asserts)
      if (a.find(part) != std::string::npos) return true;
    return false;
  }
  // A report whose expression holds part, made in the named function.
  static bool asserted_in(const std::string &function, const std::string &part) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const std::string &a : g_assert_sites)
      if (a.compare(0, function.size() + 2, function + ": ") == 0 && a.find(part, function.size() + 2) != std::string::npos)
        return true;
    return false;
  }
  static std::string console() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_console;
  }
};

struct collected {
  std::string bytes;
  std::vector<ts_zqapi_stream_packet> packets;  // copies of the headers (data cleared)
  bool ended = false;
};

// Takes packets until the end or until deadline_ms passed; each packet's
// offset must continue the bytes collected so far.
inline collected drain(ts_zqapi_stream *s, int deadline_ms = 5000, std::size_t max_bytes = SIZE_MAX) {
  collected c;
  const std::int64_t end = corvex_monotonic_ms() + deadline_ms;
  while (corvex_monotonic_ms() < end && c.bytes.size() < max_bytes) {
    if (s->check_eos(s) == 1) {
      c.ended = true;
      break;
    }
    ts_zqapi_stream_packet *p = s->get_packet(s);
    if (p == nullptr) {
      zqapi_wait_stream(s, 50);
      continue;
    }
    c.bytes.append(reinterpret_cast<const char *>(p->data), p->size);
    ts_zqapi_stream_packet copy = *p;
    copy.data = nullptr;
    c.packets.push_back(copy);
    s->free_packet(s, p);
  }
  return c;
}

using harness::pattern;

}  // namespace stream_test
