// The scripted MMS server (tests/support/mms_server.py) as a test peer: one
// ASF file served on a free loopback port with the given switches, every
// client command logged.  Stopped (killed) when the object goes.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mms_peer {

class server {
 public:
  server(const std::string &file, const std::string &dir, const std::vector<std::string> &switches)
      : port_file_(dir + "/port"), log_(dir + "/log") {
    ::unlink(port_file_.c_str());
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ZAVEZ_SOURCE_DIR) + "/tests/support/mms_server.py",
                                     file, port_file_, log_};
    args.insert(args.end(), switches.begin(), switches.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 100 && port_ == 0; ++i) {  // up to 10 s for python to start
      std::ifstream in(port_file_);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  int port() const { return port_; }
  std::string url(const std::string &asset = "a.wmv") const {
    return "mms://127.0.0.1:" + std::to_string(port_) + "/" + asset;
  }
  // The commands the client sent, one line each: "<id> seq=<n> p1=.. p2=.. len=.."
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (bounded) until the log holds a line starting with prefix.
  bool wait_log(const std::string &prefix, int ms) const {
    for (int waited = 0; waited <= ms; waited += 50) {
      for (const auto &line : log())
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string port_file_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mms_peer
