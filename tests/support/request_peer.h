// A scripted server on loopback for request/reply protocols (HTTP, RTSP):
// it accepts connections one after another, reads each request head (up to
// the empty line) and asks the handler what to write back.  Everything is
// bounded: 10 s per wait, a fixed number of connections and requests.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace request_peer {

struct reply {
  std::string bytes;      // written at once
  bool close = false;     // close the connection after writing
  bool silent = false;    // write nothing more and hold the connection until the test ends
};

// connection: the connection's number (0 first); request: the head received.
using handler = std::function<reply(int connection, const std::string &request)>;

class server {
 public:
  explicit server(handler h, int max_connections = 16) : handler_(std::move(h)), max_(max_connections) {
    listener_ = loopback::bound_socket(SOCK_STREAM, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~server() {
    stop_ = 1;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  bool wait_readable(int fd) {
    for (int i = 0; i < 100 && stop_ == 0; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void hold() {
    while (stop_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void serve(int fd, int number) {
    std::string pending;
    for (int requests = 0; requests < 64 && stop_ == 0; ++requests) {
      std::size_t end = 0;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
      }
      // Our client's answers to server requests are not requests.
      if (request.rfind("RTSP/", 0) == 0) continue;
      const reply r = handler_(number, request);
      std::size_t sent = 0;
      while (sent < r.bytes.size() && stop_ == 0) {
        const ssize_t n = send(fd, r.bytes.data() + sent, r.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      if (r.silent) {
        hold();
        return;
      }
      if (r.close) return;
    }
  }
  void run() {
    for (int number = 0; number < max_ && stop_ == 0; ++number) {
      if (!wait_readable(listener_)) return;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      serve(fd, number);
      close(fd);
    }
  }

  handler handler_;
  int max_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> stop_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// The value of a header in a request head ("" when absent).
inline std::string header(const std::string &request, const std::string &name) {
  const std::string key = "\r\n" + name + ":";
  const std::size_t at = request.find(key);
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size();
  while (from < request.size() && request[from] == ' ') ++from;
  return request.substr(from, request.find("\r\n", from) - from);
}

// The request line's URL.
inline std::string target(const std::string &request) {
  const std::size_t a = request.find(' ');
  const std::size_t b = request.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : request.substr(a + 1, b - a - 1);
}

}  // namespace request_peer
