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
  // A TCP socket of the requested family. The address below keeps port 0 from its zero
  // initialisation, so bind lets the kernel choose a free port on loopback, and getsockname then
  // reads back which one it chose.
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  // Set to the size of the family's own address struct, so bind and getsockname see an IPv4 or
  // IPv6 address and not the larger sockaddr_storage.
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
  // The port is read from the field of the family that was bound and converted from network byte
  // order, e.g. 0x1F90 on the wire becomes 8080.
  const int port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
  // Closing frees the port again; the caller passes the number to a server's command line and to
  // launch.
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
    // inet_pton accepts only numeric addresses, so host must be a literal and not a name.
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto &a = reinterpret_cast<sockaddr_in &>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  // With no listener on the port, connect fails and ok is false. The socket is closed right away
  // either way, so a successful probe leaves no connection open.
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
  close(fd);
  return ok;
}

// The base of every peer here: it owns one child process and the port that child should listen on.
// Subclasses write a script or config, choose a free port and call launch. The destructor kills
// the child.
class server {
 public:
  server() = default;
  // A copy would hold the same pid, and both destructors would then kill and reap the same
  // process.
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  ~server() { stop(); }
  int port() const { return port_; }
  // pid_ is -1 before launch, after stop, and after a failed launch, so running is true only while
  // a started child has not been stopped.
  bool running() const { return pid_ > 0; }
  // SIGKILL cannot be caught, so the child ends even if it is busy. waitpid then reaps it so no
  // zombie is left. Setting pid_ to -1 makes a second call, such as the one from the destructor,
  // do nothing.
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
    // Stored before the fork, so port() reports the intended port even when the launch fails.
    port_ = port;
    pid_ = fork();
    // The child branch. setpgid puts it in a process group of its own, apart from the test's
    // group.
    if (pid_ == 0) {
      setpgid(0, 0);
      // The "exec" prefix makes the shell replace itself with the command. pid_ is then the server
      // itself, so the SIGKILL in stop reaches the server and not a wrapper shell.
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit leaves without running the parent's atexit handlers or
      // flushing stdio buffers copied from it.
      _exit(127);
    }
    // 200 tries with a 50 ms pause between them gives about 10 s, plus the time the probes
    // themselves take.
    for (int i = 0; i < 200; ++i) {
      if (accepts(host, port)) return true;
      // WNOHANG checks without blocking whether the child has already exited, for example on a bad
      // config or a missing interpreter. That ends the wait at once, and the exited child is
      // reaped by this same call.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The port never opened within the limit, so the child that is still running is killed and
    // reaped before failure is reported.
    stop();
    return false;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// vsftpd serving root anonymously (root must not be writable by "ftp");
// `writable` makes root/up a folder anyone may upload to.
class vsftpd : public server {
 public:
  // Creates the needed folders, writes vsftpd.conf into work, and launches vsftpd on a free port
  // of the chosen family.
  bool start(const std::string &work, const std::string &root, bool ipv6 = false, bool writable = false) {
    const int port = free_port(ipv6);
    // vsftpd's secure_chroot_dir has to name an existing empty folder; this one lives under work.
    const std::string empty = work + "/vsftpd-empty";
    std::system(("mkdir -p '" + empty + "'").c_str());
    // Mode 777 on root/up lets anonymous uploads write there, while root itself keeps whatever
    // permissions the caller gave it.
    if (writable) std::system(("mkdir -p '" + root + "/up' && chmod 777 '" + root + "/up'").c_str());
    const std::string conf = work + "/vsftpd.conf";
    std::ofstream out(conf);
    // vsftpd's listen and listen_ipv6 cannot both be on, so the IPv6 case turns listen off and
    // binds ::1. pasv_address is set only for IPv4.
    if (ipv6)
      out << "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
    else
      out << "listen=YES\nlisten_address=127.0.0.1\npasv_address=127.0.0.1\n";
    // background=NO keeps vsftpd in the foreground, so the forked pid stays the server that stop
    // kills. connect_from_port_20=NO lets active-mode data connections start from a port that
    // needs no privilege.
    out << "listen_port=" << port << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" << root
        << "\nsecure_chroot_dir=" << empty
        << "\nseccomp_sandbox=NO\nport_enable=YES\nconnect_from_port_20=NO\n"
        << (writable ? "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n" : "write_enable=NO\n")
        << "pasv_enable=YES\nxferlog_enable=NO\nuse_localtime=NO\nhide_ids=YES\n";
    // Closing flushes the file before vsftpd is started and reads it.
    out.close();
    // Readiness is probed on the same address that the config told vsftpd to listen on.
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
auth.add_user("admin", "pa/ss@w:rd", root, perm="elr")

class Odd(FTPHandler):
    def handle(self):
        if mode == "banner120":
            self.push("120 service ready in a moment\r\n")
        if mode == "banner421":
            self.push("421 too many users\r\n")
            self.close_when_done()
            return
        if mode == "longline":
            self.push("220-" + "x" * 70000 + "\r\n")
        if mode == "endless":
            self.push("220-start\r\n" + "220-more\r\n" * 5000)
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
        if mode == "sizeshort" and resp.startswith("213"):
            resp = "213 %d" % (int(resp[4:]) - 1000)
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
    # "silent" says nothing at all after its 150.
    def __init__(self, f):
        self.f, self.file, self.sent = f, f, 0
        self.limit = -1 if mode == "silent" else 100000
    def more(self):
        if self.sent > self.limit:
            time.sleep(3600)
        data = self.f.read(65536)
        self.sent += len(data)
        return data

if mode in ("stall", "silent"):
    Odd.use_sendfile = False
    orig = Odd.ftp_RETR
    def retr(self, file):
        f = open(file, "rb")
        self.push_dtp_data(Stall(f), isproducer=True, file=f, cmd="RETR")
    Odd.ftp_RETR = retr

class Trickle:
    # 10000 bytes every 50 ms: a steady 200 kB/s.
    def __init__(self, f):
        self.f, self.file = f, f
    def more(self):
        time.sleep(0.05)
        return self.f.read(10000)

if mode == "trickle":
    Odd.use_sendfile = False
    def trickle_retr(self, file):
        f = open(file, "rb")
        self.push_dtp_data(Trickle(f), isproducer=True, file=f, cmd="RETR")
    Odd.ftp_RETR = trickle_retr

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
    // The temporary stream is flushed and closed at the end of this statement, before the script
    // is run. The script is rewritten into work on each start.
    std::ofstream(script) << k_odd_server;
    const int port = free_port();
    // The script reads its arguments in this order: port, root, mode. mode is passed unquoted, so
    // it has to be a single word such as "nopasv" or "abort426".
    return launch("/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" + root + "' " + mode +
                      " >/dev/null 2>&1",
                  "127.0.0.1", port);
  }
};

// The kvf front: takes the key exchange and the framed, enciphered command
// connection, and forwards the text to a plain server (its replies cut into
// small frames with clear tails); with a fixed data port it relays data
// connections to the port the client names.  Bad modes break one rule.
inline constexpr const char *k_kvf_front = R"PY(
import os, random, socket, struct, sys, threading
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def ecb(key, data, encrypt):
    n = len(data) // 16 * 16
    if n == 0:
        return data
    c = Cipher(algorithms.SEED(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data[:n]) + op.finalize() + data[n:]

# RFC 4269: the zero key enciphers 00..0F to 5EBAC6E0 054E1668 19AFF1CC 6D346CDB.
if ecb(bytes(16), bytes(range(16)), True).hex() != "5ebac6e0054e166819aff1cc6d346cdb":
    sys.exit(3)

port, backend, fixed, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
rng = random.Random(5)

def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b

def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

data_listener = None
if fixed:
    data_listener = socket.socket()
    data_listener.bind(("127.0.0.1", 0))
    data_listener.listen(4)
    def data_loop():
        while True:
            c, _ = data_listener.accept()
            real = struct.unpack("<H", recv_exact(c, 2))[0]
            b = socket.create_connection(("127.0.0.1", real))
            threading.Thread(target=pipe, args=(c, b), daemon=True).start()
            threading.Thread(target=pipe, args=(b, c), daemon=True).start()
    threading.Thread(target=data_loop, daemon=True).start()

def frame(key, text, n=None):
    plain = struct.pack("<H", len(text) if n is None else n) + text + os.urandom(rng.randint(0, 20))
    return struct.pack("<H", len(plain)) + ecb(key, plain, True)

def session(c):
    # Replies go out in many small frames: without this each would wait for
    # the client's delayed acknowledgement.
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hello = recv_exact(c, 8)
    if hello[:4] != b"KVF1":
        c.close()
        return
    key1 = hello[4:8] + bytes(12)
    if mode == "short_handshake":
        c.sendall(b"\x01\x02\x03")
        c.close()
        return
    r2 = os.urandom(4)
    dport = data_listener.getsockname()[1] if fixed else 0
    c.sendall(ecb(key1, r2 + struct.pack("<H", dport) + bytes(10), True))
    key2 = r2 + bytes(12)
    if mode == "short_frame":
        c.sendall(b"\x01\x00x")
    if mode == "bad_size":
        c.sendall(frame(key2, b"220 hi\r\n", 400))
    b = socket.create_connection(("127.0.0.1", backend))
    def up():
        try:
            while True:
                length = struct.unpack("<H", recv_exact(c, 2))[0]
                f = ecb(key2, recv_exact(c, length), False)
                n = struct.unpack("<H", f[:2])[0]
                b.sendall(f[2:2 + n])
        except (EOFError, OSError):
            pass
        try:
            b.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    threading.Thread(target=up, daemon=True).start()
    try:
        while True:
            d = b.recv(65536)
            if not d:
                break
            while d:
                k = rng.randint(1, 20)
                c.sendall(frame(key2, d[:k]))
                d = d[k:]
    except OSError:
        pass
    c.close()

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
while True:
    c, _ = server.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
)PY";

class kvf_front : public server {
 public:
  // The default "normal" matches none of the bad modes the script checks for (short_handshake,
  // short_frame, bad_size), so every rule is followed.
  bool start(const std::string &work, int backend, bool fixed, const std::string &mode = "normal") {
    const std::string script = work + "/kvf_front.py";
    std::ofstream(script) << k_kvf_front;
    const int port = free_port();
    return launch("/usr/bin/python3 '" + script + "' " + std::to_string(port) + " " + std::to_string(backend) + " " +
                      (fixed ? "1 " : "0 ") + mode + " >/dev/null 2>&1",
                  "127.0.0.1", port);
  }
};

// Two checks, each a shell command: that vsftpd is executable at /usr/sbin, and that the system
// python3 can import pyftpdlib (used by odd) and cryptography (used by kvf_front).
#define REQUIRE_FTP_PEERS()                                             \
  do {                                                                  \
    REQUIRE_PEER("test -x /usr/sbin/vsftpd");                           \
    REQUIRE_PEER("/usr/bin/python3 -c 'import pyftpdlib, cryptography'"); \
  } while (0)

}  // namespace ftp_peers
