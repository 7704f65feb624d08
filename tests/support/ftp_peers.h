// FTP servers for tests: vsftpd (the real thing, anonymous, passive and
// active, IPv4 or ::1) and a pyftpdlib server that behaves oddly on request
// (one mode per odd behaviour, see k_odd_server).  Each runs until the
// object goes; every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/peer_tools.h"

namespace ftp_peers {

// A port nothing listens on right now (bound and released).
inline int free_port(bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto &a = reinterpret_cast<sockaddr_in6 &>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    length = sizeof a;
  } else {
    auto &a = reinterpret_cast<sockaddr_in &>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a;
  }
  bind(fd, reinterpret_cast<sockaddr *>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  const int port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
  close(fd);
  return port;
}

inline bool accepts(const std::string &host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto &a = reinterpret_cast<sockaddr_in6 &>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto &a = reinterpret_cast<sockaddr_in &>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
  close(fd);
  return ok;
}

class server {
 public:
  server() = default;
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  ~server() { stop(); }
  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 protected:
  // Starts argv[0] with the arguments and waits (at most 10 s) for the port.
  bool launch(const std::string &command, const std::string &host, int port) {
    port_ = port;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (accepts(host, port)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return false;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// vsftpd serving root anonymously (root must not be writable by "ftp").
class vsftpd : public server {
 public:
  bool start(const std::string &work, const std::string &root, bool ipv6 = false) {
    const int port = free_port(ipv6);
    const std::string empty = work + "/vsftpd-empty";
    std::system(("mkdir -p '" + empty + "'").c_str());
    const std::string conf = work + "/vsftpd.conf";
    std::ofstream out(conf);
    if (ipv6)
      out << "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
    else
      out << "listen=YES\nlisten_address=127.0.0.1\npasv_address=127.0.0.1\n";
    out << "listen_port=" << port << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" << root
        << "\nsecure_chroot_dir=" << empty
        << "\nseccomp_sandbox=NO\nport_enable=YES\nconnect_from_port_20=NO\nwrite_enable=NO\n"
           "pasv_enable=YES\nxferlog_enable=NO\nuse_localtime=NO\nhide_ids=YES\n";
    out.close();
    return launch("vsftpd '" + conf + "'", ipv6 ? "::1" : "127.0.0.1", port);
  }
};

// The odd server: pyftpdlib with one behaviour changed per mode.
inline constexpr const char *k_odd_server = R"PY(
import sys, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

port, root, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = DummyAuthorizer()
auth.add_anonymous(root)
auth.add_user("zqupdate", "942731", root, perm="elr")

class Odd(FTPHandler):
    def handle(self):
        if mode == "banner120":
            self.push("120 service ready in a moment\r\n")
        if mode == "banner421":
            self.push("421 too many users\r\n")
            self.close_when_done()
            return
        if mode == "multiline":
            self.push("220-Welcome\r\n230 this line is still the welcome\r\n 123 and so is this\r\n")
        FTPHandler.handle(self)

    def respond(self, resp, logfun=None):
        if mode == "bare226" and resp.startswith("226"):
            resp = "226"
        if mode == "abort426" and resp.startswith("226") and getattr(self, "odd_retr", False):
            resp = "426 Connection closed; transfer aborted."
        if mode == "nopasv" and (resp.startswith("227") or resp.startswith("229")):
            resp = "425 passive mode refused"
        if mode == "sizejunk" and resp.startswith("213"):
            resp = "213 -5"
        if mode == "sizelong" and resp.startswith("213"):
            resp = "213 %d" % (int(resp[4:]) + 1000)
        return FTPHandler.respond(self, resp)

    def ftp_PASV(self, line):
        if mode == "nopasv":
            return self.respond("425 passive mode refused")
        return FTPHandler.ftp_PASV(self, line)

    def ftp_EPSV(self, line):
        if mode == "nopasv":
            return self.respond("425 passive mode refused")
        return FTPHandler.ftp_EPSV(self, line)

class Stall:
    def __init__(self, f):
        self.f, self.file, self.sent = f, f, 0
    def more(self):
        if self.sent > 100000:
            time.sleep(3600)
        data = self.f.read(65536)
        self.sent += len(data)
        return data

if mode == "stall":
    Odd.use_sendfile = False
    orig = Odd.ftp_RETR
    def retr(self, file):
        f = open(file, "rb")
        self.push_dtp_data(Stall(f), isproducer=True, file=f, cmd="RETR")
    Odd.ftp_RETR = retr

if mode == "abort426":
    plain_retr_426 = Odd.ftp_RETR
    def mark_retr(self, file):
        self.odd_retr = True
        return plain_retr_426(self, file)
    Odd.ftp_RETR = mark_retr

if mode == "retr425":
    plain_retr = Odd.ftp_RETR
    tries = []
    def refuse_first(self, file):
        tries.append(file)
        if len(tries) == 1:
            self._restart_position = 0
            return self.respond("425 Can't open data connection.")
        return plain_retr(self, file)
    Odd.ftp_RETR = refuse_first

if mode == "foreign227":
    Odd.masquerade_address = "127.0.0.2"
if mode == "throttled":
    ThrottledDTPHandler.read_limit = 0
    ThrottledDTPHandler.write_limit = 200000
    Odd.dtp_handler = ThrottledDTPHandler
Odd.authorizer = auth
Odd.banner = "odd server ready"
Odd.passive_ports = None
server = FTPServer(("127.0.0.1", port), Odd)
server.serve_forever()
)PY";

class odd : public server {
 public:
  bool start(const std::string &work, const std::string &root, const std::string &mode) {
    const std::string script = work + "/odd_ftp.py";
    std::ofstream(script) << k_odd_server;
    const int port = free_port();
    return launch("/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" + root + "' " + mode +
                      " >/dev/null 2>&1",
                  "127.0.0.1", port);
  }
};

#define REQUIRE_FTP_PEERS()                                             \
  do {                                                                  \
    REQUIRE_PEER("test -x /usr/sbin/vsftpd");                           \
    REQUIRE_PEER("/usr/bin/python3 -c 'import pyftpdlib'");             \
  } while (0)

}  // namespace ftp_peers
