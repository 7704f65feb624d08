// Capturing what the code under test says: the reports of the assertion
// gateway and the text of the console writer, from any thread, for the
// lifetime of one object; and the bytes a file descriptor receives.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

namespace support {

// Failed checks reported through the gateway while the object lives; they
// are not printed. Nested recorders hand the reports back when they end.
class report_recorder {
 public:
  report_recorder() : previous_(g_zqapi_assert_gateway_handler), outer_(current()) {
    current() = this;
    g_zqapi_assert_gateway_handler = &handler;
  }
  ~report_recorder() {
    g_zqapi_assert_gateway_handler = previous_;
    current() = outer_;
  }
  report_recorder(const report_recorder &) = delete;
  report_recorder &operator=(const report_recorder &) = delete;

  bool saw(const std::string &part) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &r : reports_)
      if (r.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.clear();
  }

 private:
  static report_recorder *&current() {
    static report_recorder *instance = nullptr;
    return instance;
  }
  static t_zqapi_int handler(const void *pointer, const char *, const char *, unsigned long,
                             const char *expression) {
    report_recorder *self = current();
    if (pointer == nullptr && self != nullptr) {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->reports_.emplace_back(expression != nullptr ? expression : "");
    }
    return 0;  // taken here: nothing is printed
  }
  mutable std::mutex lock_;
  std::vector<std::string> reports_;
  t_zqapi_assert_handler previous_;
  report_recorder *outer_;
};

// Text of the console writer (zqapi_puts, zqapi_printf) while the object
// lives, as the writer hands it on: colour sequences stripped when
// `strip_ansi` turns the writer's filter on.
class console_capture {
 public:
  explicit console_capture(bool strip_ansi = false)
      : previous_(g_zqapi_puts_handler), previous_filter_(g_zqapi_ansi_filter), outer_(current()) {
    zqapi_puts("");  // the once-per-process terminal probe happens now, not while capturing
    current() = this;
    g_zqapi_ansi_filter = strip_ansi ? 1 : 0;
    g_zqapi_puts_handler = &handler;
  }
  ~console_capture() {
    g_zqapi_puts_handler = previous_;
    g_zqapi_ansi_filter = previous_filter_;
    current() = outer_;
  }
  console_capture(const console_capture &) = delete;
  console_capture &operator=(const console_capture &) = delete;

  std::string text() const {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }
  // Each write as it was made, a flush as "<flush>".
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
  }
  bool has(const std::string &part) const { return text().find(part) != std::string::npos; }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    text_.clear();
    writes_.clear();
  }

 private:
  static console_capture *&current() {
    static console_capture *instance = nullptr;
    return instance;
  }
  static t_zqapi_int handler(const char *text) {
    console_capture *self = current();
    if (self == nullptr) return 0;
    std::lock_guard<std::mutex> guard(self->lock_);
    if (text == nullptr) {
      self->writes_.emplace_back("<flush>");
      return 0;
    }
    self->text_ += text;
    self->writes_.emplace_back(text);
    return static_cast<t_zqapi_int>(std::strlen(text));
  }
  mutable std::mutex lock_;
  std::string text_;
  std::vector<std::string> writes_;
  t_zqapi_puts_handler previous_;
  t_zqapi_int previous_filter_;
  console_capture *outer_;
};

// What the process writes to one of its descriptors (1 or 2) while the
// object lives: the descriptor points at a pipe (not a terminal) whose other
// end a thread drains, so the test sees exactly the bytes written.
class fd_capture {
 public:
  explicit fd_capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    saved_ = dup(fd_);
    dup2(ends[1], fd_);
    close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes_.append(buffer, static_cast<std::size_t>(n));
      }
      close(in);
    });
  }
  ~fd_capture() { take(); }
  fd_capture(const fd_capture &) = delete;
  fd_capture &operator=(const fd_capture &) = delete;

  // Puts the descriptor back and returns everything written to it.
  std::string take() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, fd_);  // the last writer closes: the reader sees the end
      close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return bytes_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::thread reader_;
  std::string bytes_;
};

}  // namespace support
