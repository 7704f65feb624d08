// The telnet daemon end to end: bad options from outside, everything else in
// a private user, network, mount and pid namespace (loopback only; shells
// left behind end with it).  The namespace tests re-run this binary inside
// `unshare` and talk to the daemon with a scripted client that checks bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/peer_tools.h"

extern char **environ;

namespace {

constexpr const char *k_inside = "ZAVEZ_TELNETD_NAMESPACE";
const std::string k_negotiation = "\xff\xfd\x01\xff\xfd\x1f\xff\xfd\x21\xff\xfb\x01\xff\xfb\x03";

bool inside() { return std::getenv(k_inside) != nullptr; }

std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  ioctl(fd, SIOCGIFFLAGS, &r);
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ioctl(fd, SIOCSIFFLAGS, &r);
  close(fd);
}

// zavez telnetd (or any command) as a child with its output in files.
class process {
 public:
  process(std::vector<std::string> argv, const std::string &dir, std::vector<std::string> env = {}) : dir_(dir) {
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    std::vector<char *> e;
    for (auto &x : env) e.push_back(x.data());
    for (char **x = environ; *x != nullptr; ++x) e.push_back(*x);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, v[0], &actions, nullptr, v.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status once it ends within ms, -1 on a signal, -2 if still running.
  int wait(int ms) {
    const std::int64_t end = now_ms() + ms;
    while (now_ms() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::string out() const { return harness::read_file(dir_ + "/out"); }
  std::string err() const { return harness::read_file(dir_ + "/err"); }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

class client {
 public:
  // Connects, retrying while the daemon comes up.
  explicit client(unsigned port) {
    const std::int64_t end = now_ms() + 5000;
    while (now_ms() < end) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~client() { reset(); }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads until `want` has arrived (or exactly `count` bytes), the peer
  // closes, or ms pass; returns all read so far and keeps it.
  std::string until(const std::string &want, int ms = 5000, std::size_t count = 0) {
    const std::int64_t end = now_ms() + ms;
    for (;;) {
      if (count != 0 ? seen_.size() >= count : seen_.find(want) != std::string::npos) break;
      const std::int64_t left = end - now_ms();
      if (left <= 0 || closed_) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
      char buffer[4096];
      const std::size_t room = count != 0 ? std::min(sizeof buffer, count - seen_.size()) : sizeof buffer;
      const ssize_t n = recv(fd_, buffer, room, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }
  std::string take() {
    std::string s;
    s.swap(seen_);
    return s;
  }
  bool saw(const std::string &want, int ms = 5000) { return until(want, ms).find(want) != std::string::npos; }
  bool closed() const { return closed_; }
  // Drops the connection with a reset, as a client that vanishes does.
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string seen_;
  bool closed_ = false;
};

class Telnetd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs inside TelnetdNamespace.All";
    loopback_up();
    dir_ = harness::temp_dir();
    harness::write_file(dir_ + "/issue", "hello\nworld\n");
  }
  std::unique_ptr<process> start(std::vector<std::string> args, const std::string &name = "d",
                                 std::vector<std::string> env = {}) {
    mkdir((dir_ + "/" + name).c_str(), 0700);
    args.insert(args.begin(), {harness::zavez_path(), "telnetd"});
    return std::make_unique<process>(args, dir_ + "/" + name, env);
  }
  // A logged-in session: negotiation, issue and the first prompt read.
  std::unique_ptr<client> login(unsigned port) {
    auto c = std::make_unique<client>(port);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->until("", 5000, 15), k_negotiation);
    c->until("# ");
    c->take();
    return c;
  }
  std::string dir_;
};

TEST_F(Telnetd, NegotiationFirstThenIssueThenShell) {
  auto d = start({"-v", "-p", "2301", "-f", dir_ + "/issue"});
  client c(2301);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.until("", 5000, 15), k_negotiation);
  c.take();
  // LF line ends reach the client as CR LF, not CR CR LF.
  EXPECT_EQ(c.until("world\r\n").substr(0, 14), "hello\r\nworld\r\n");
  c.send("echo $((6*7))\r");
  c.send(std::string("\0", 1));
  EXPECT_TRUE(c.saw("42\r\n"));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5000), 0);
  const std::string out = d->out();
  EXPECT_NE(out.find("verbose mode (inet4,standalong)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pt sync (id="), std::string::npos) << out;
  EXPECT_NE(out.find("connection from 127.0.0.1:"), std::string::npos) << out;
}

// 255 is doubled towards the client and undoubled from it; commands inside
// text take only their own bytes; Enter as CR NUL or CR LF is one newline.
TEST_F(Telnetd, BytesBothWays) {
  auto d = start({"-p", "2302", "-f", ""});
  auto c = login(2302);
  c->send("printf '\\377x\\n'\r\n");
  EXPECT_TRUE(c->saw("\xff\xffx\r\n"));
  c->take();
  c->send("ec\xff\xf1ho o\xff\xf6k\r\n");
  EXPECT_TRUE(c->saw("\nok\r\n"));
  c->take();
  struct enter_case {
    const char *name;
    std::string typed;
    const char *terminal;
  };
  const std::vector<enter_case> cases = {
      {"doubled 255", std::string("\xff\xff" "ab\r\0", 5), "ff 61 62 0a"},
      {"CR NUL", std::string("a\r\0b\r\0", 6), "61 0a 62 0a"},
      {"CR LF", "a\r\nb\r\n", "61 0a 62 0a"},
  };
  for (const auto &e : cases) {
    c->send("head -c 4 | od -An -tx1 | tr -s ' '\r\n");
    c->until("tr -s ' '\r\n");
    c->take();
    c->send(e.typed);
    const std::string seen = c->until(std::string(e.terminal) + "\r\n# ");
    EXPECT_NE(seen.find(std::string(" ") + e.terminal + "\r\n"), std::string::npos) << e.name << ": " << seen;
    c->take();
  }
}

TEST_F(Telnetd, WindowSizeSplitAndEscaped) {
  auto d = start({"-p", "2303", "-f", ""});
  auto c = login(2303);
  c->send(std::string("\xff\xfa\x1f\x00\x64", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c->send(std::string("\x00\x28\xff\xf0stty size\r\0", 16));
  EXPECT_TRUE(c->saw("40 100\r\n"));
  c->take();
  c->send(std::string("\xff\xfa\x1f\x00\xff\xff\x00\x32\xff\xf0stty size\r\n", 21));
  EXPECT_TRUE(c->saw("50 255\r\n"));
}

// The second connection over the limit is closed at once; the first serves on.
TEST_F(Telnetd, SessionLimit) {
  auto d = start({"-v", "-s", "1", "-p", "2304", "-f", ""});
  auto first = login(2304);
  client second(2304);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.until("never", 3000), "");
  EXPECT_TRUE(second.closed());
  first->send("echo still\r\n");
  EXPECT_TRUE(first->saw("still\r\n# "));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5000), 0);
  EXPECT_NE(d->out().find("limited session: refuse connection (127.0.0.1:"), std::string::npos) << d->out();
}

// A login program sees only its terminal: not the listener, not another
// session's socket or master.
TEST_F(Telnetd, NothingInheritedBySessions) {
  auto d = start({"-p", "2305", "-f", ""});
  auto a = login(2305);
  auto b = login(2305);
  b->send("ls -l /proc/$$/fd | grep -c -e socket -e ptmx\r\n");
  const std::string seen = b->until("\r\n# ");
  EXPECT_NE(seen.find("\r\n0\r\n# "), std::string::npos) << seen;
}

// A client that vanishes while its shell floods it ends only its session.
TEST_F(Telnetd, ClientGoneMidOutputEndsOnlyItsSession) {
  auto d = start({"-p", "2306", "-f", ""});
  auto keep = login(2306);
  for (int i = 0; i < 3; ++i) {
    auto gone = login(2306);
    gone->send("while :; do echo 0123456789abcdef0123456789abcdef; done\r\n");
    gone->until("abcdef\r\n0123");
    gone->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A broken pipe is a failed send of one session, never a reason to stop.
  d->signal(SIGPIPE);
  keep->send("echo alive\r\n");
  EXPECT_TRUE(keep->saw("alive\r\n# "));
  EXPECT_EQ(d->wait(0), -2);
}

TEST_F(Telnetd, StopSignalsEndInOrder) {
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  for (int sig : signals) {
    auto d = start({"-p", "2312", "-f", ""});
    auto c = login(2312);
    d->signal(sig);
    EXPECT_EQ(d->wait(5000), 0) << strsignal(sig);
    c->until("never", 2000);
    EXPECT_TRUE(c->closed()) << strsignal(sig);
  }
}

// A session that ends hangs up its shell, which passes SIGHUP on to its
// background jobs; so does SIGTERM to the daemon, which then exits 0.
TEST_F(Telnetd, HangUpReachesBackgroundJobs) {
  REQUIRE_PEER("test -x /bin/bash");
  harness::write_file(dir_ + "/login", "#!/bin/sh\nPS1='# ' exec /bin/bash --norc --noprofile\n");
  chmod((dir_ + "/login").c_str(), 0755);
  auto d = start({"-p", "2307", "-f", "", "-l", dir_ + "/login"});
  auto a = login(2307);
  auto b = login(2307);
  // Bounded generously: under qemu with other tests beside it the daemon
  // may take seconds to see the reset.
  auto appears = [&](const std::string &name) {
    const std::int64_t end = now_ms() + 10000;
    while (now_ms() < end && access((dir_ + "/" + name).c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return access((dir_ + "/" + name).c_str(), F_OK) == 0;
  };
  auto hung_up = [&](const char *name) { return appears(name); };
  // The prompt comes back before the job has set its trap; on a loaded
  // machine a hang-up sent then kills it without a word.  The job says when
  // it is ready.
  auto job = [&](client &c, const char *name) {
    const std::string file = dir_ + "/" + name;
    c.send("sh -c 'trap \"echo hup > " + file + "; exit\" HUP; : > " + file +
           ".ready; while :; do sleep 0.05; done' &\r\n");
    c.until("# ");
    ASSERT_TRUE(appears(std::string(name) + ".ready")) << name;
  };
  job(*a, "hup-a");
  job(*b, "hup-b");
  a->reset();
  EXPECT_TRUE(hung_up("hup-a"));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5000), 0);
  EXPECT_TRUE(hung_up("hup-b"));
}

TEST_F(Telnetd, WithoutProtocolRawBytesAndNothingFirst) {
  auto d = start({"--disable-telnet-protocol", "-p", "2308", "-f", dir_ + "/issue"});
  client c(2308);
  ASSERT_TRUE(c.connected());
  // Raw terminal: the issue file carries its own CR, and nothing comes before it.
  EXPECT_EQ(c.until("world\r\n").substr(0, 14), "hello\r\nworld\r\n");
  c.until("# ");
  c.take();
  c.send("head -c 2 | od -An -tu1 | tr -s ' '\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.send("\xff" "A");
  EXPECT_TRUE(c.saw(" 255 65\n"));
}

// Under xinetd the connection is standard input and output: verbose text
// must stay out of it.
TEST_F(Telnetd, XinetdBehindSocat) {
  REQUIRE_PEER("socat -V");
  mkdir((dir_ + "/socat").c_str(), 0700);
  process s({"/usr/bin/socat", "TCP-LISTEN:2309,bind=127.0.0.1,reuseaddr",
             "EXEC:" + harness::zavez_path() + " telnetd -x -v -f " + dir_ + "/issue,nofork"},
            dir_ + "/socat");
  client c(2309);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.until("", 5000, 15), k_negotiation);
  c.take();
  EXPECT_EQ(c.until("world\r\n").substr(0, 14), "hello\r\nworld\r\n");
  c.send("echo via-xinetd\r\n");
  const std::string seen = c.until("via-xinetd\r\n# ");
  EXPECT_NE(seen.find("via-xinetd\r\n# "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("verbose"), std::string::npos);
  c.send("exit\r\n");
  c.until("never", 3000);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(s.wait(5000), 0);
  EXPECT_NE(s.err().find("verbose mode (inet4,xinetd)\n"), std::string::npos) << s.err();
}

// xinetd itself starts the daemon for every connection.  The namespace's
// root may not drop its supplementary groups (setgroups is denied in a user
// namespace), which xinetd does as root before it starts a server; so it
// runs as the user its service names, mapped in a nested user namespace, and
// then changes no credentials.
TEST_F(Telnetd, XinetdService) {
  REQUIRE_PEER("test -x /usr/sbin/xinetd && unshare --map-user=65534 --map-group=65534 true");
  const std::string x = dir_ + "/xinetd";
  mkdir(x.c_str(), 0700);
  harness::write_file(x + "/conf", "defaults\n{\n\tlog_type = FILE " + x + "/service.log\n}\n"
                                   "service zqtelnet\n{\n\ttype = UNLISTED\n\tsocket_type = stream\n"
                                   "\tprotocol = tcp\n\tport = 2315\n\tbind = 127.0.0.1\n\twait = no\n"
                                   "\tuser = nobody\n\tserver = " + harness::zavez_path() + "\n"
                                   "\tserver_args = telnetd -x -f " + dir_ + "/issue\n}\n");
  process server({"/usr/bin/unshare", "--map-user=65534", "--map-group=65534", "/usr/sbin/xinetd", "-dontfork",
                  "-f", x + "/conf", "-filelog", x + "/xinetd.log"},
                 x);
  for (int round = 0; round < 2; ++round) {  // a new daemon for each connection
    client c(2315);
    ASSERT_TRUE(c.connected()) << harness::read_file(x + "/xinetd.log");
    EXPECT_EQ(c.until("", 5000, 15), k_negotiation) << harness::read_file(x + "/xinetd.log");
    c.take();
    EXPECT_EQ(c.until("world\r\n").substr(0, 14), "hello\r\nworld\r\n");
    c.send("echo via-$((6*7))-xinetd\r\n");
    EXPECT_TRUE(c.saw("via-42-xinetd\r\n")) << c.until("", 0);
    c.send("exit\r\n");
    c.until("never", 3000);
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(server.wait(0), -2) << harness::read_file(x + "/xinetd.log");
}

// With -d the started process returns 0 once the daemon has detached; the
// daemon serves from the root directory and stops on SIGTERM.
TEST_F(Telnetd, DaemonModeDetaches) {
  auto d = start({"-d", "-p", "2316", "-f", ""});
  EXPECT_EQ(d->wait(5000), 0) << d->err();
  auto c = login(2316);
  c->send("echo daemon=$PPID; readlink /proc/$PPID/cwd\r\n");
  const std::string seen = c->until("\r\n/\r\n# ");
  ASSERT_NE(seen.find("\r\n/\r\n# "), std::string::npos) << seen;
  const std::size_t at = seen.find("daemon=", seen.find("daemon=") + 1);  // the echo's output, not the typed line
  ASSERT_NE(at, std::string::npos) << seen;
  const pid_t daemon_pid = static_cast<pid_t>(std::atoi(seen.c_str() + at + 7));
  ASSERT_GT(daemon_pid, 1) << seen;
  ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
  c->until("never", 3000);
  EXPECT_TRUE(c->closed());
  // This test program is the namespace's init, so the detached daemon is its child now.
  int status = -1;
  const std::int64_t end = now_ms() + 5000;
  while (now_ms() < end && waitpid(daemon_pid, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A wait that fails is reported and tried again after a pause: the daemon
// neither spins through its failures nor gives up serving.
TEST_F(Telnetd, FailingWaitBacksOff) {
  const int failures = 8;
  const std::int64_t started = now_ms();
  auto d = start({"-p", "2317", "-f", ""}, "d",
                 {harness::preload_setting(harness::select_shim()),
                  "ZAVEZ_SELECT_SHIM_FAILS=" + std::to_string(failures),
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  auto c = login(2317);
  const std::int64_t served = now_ms() - started;
  EXPECT_GE(served, (failures - 1) * 90) << "the failed waits were retried at once";
  c->send("echo served\r\n");
  EXPECT_TRUE(c->saw("served\r\n# "));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5000), 0);
  const std::string err = d->err();
  EXPECT_NE(err.find("select: Cannot allocate memory\n"), std::string::npos) << err;
}

// tshark reads the wire as Telnet: the server's first segment carries the
// five negotiations and nothing else is a command, so the 255 a program
// prints went out doubled, as data.
TEST_F(Telnetd, WireAsTsharkReadsIt) {
  REQUIRE_PEER("command -v tshark");
  const std::string capture = dir_ + "/wire.pcap";
  mkdir((dir_ + "/tshark").c_str(), 0700);
  process tshark({"/usr/bin/tshark", "-i", "lo", "-f", "tcp port 2318", "-w", capture, "-q"}, dir_ + "/tshark");
  const std::int64_t end = now_ms() + 10000;
  while (now_ms() < end && tshark.err().find("Capture started") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(tshark.err().find("Capture started"), std::string::npos) << tshark.err();
  auto d = start({"-p", "2318", "-f", ""});
  {
    auto c = login(2318);
    c->send("printf '<\\377>\\n'\r\n");
    EXPECT_TRUE(c->saw("<\xff\xff>\r\n# "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tshark.signal(SIGINT);
  EXPECT_EQ(tshark.wait(10000), 0) << tshark.err();
  const std::string fields = peer_tools::shell(
      "tshark -r '" + capture + "' -d tcp.port==2318,telnet -Y 'telnet && tcp.srcport==2318' "
      "-T fields -e telnet.cmd -e telnet.subcmd 2>/dev/null | grep -v '^\\s*$'");
  EXPECT_EQ(fields, "253,253,253,251,251\t1,31,33,1,3\n");
}

// Hostile and broken clients: resets before the terminal is even synchronised,
// window sizes at both ends of the range, random bytes, a lone IAC ending a
// receive, a sub-negotiation that never ends.  The daemon serves on.
TEST_F(Telnetd, HostileClientsLeaveItServing) {
  auto d = start({"-p", "2319", "-f", ""});
  for (int i = 0; i < 5; ++i) {
    client gone(2319);
    ASSERT_TRUE(gone.connected());
    gone.reset();
  }
  auto c = login(2319);
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {std::string("\xff\xfa\x1f\x00\x00\x00\x00\xff\xf0", 9), "0 0\r\n"},
      {std::string("\xff\xfa\x1f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xf0", 13), "65535 65535\r\n"},
  };
  for (const auto &[naws, want] : sizes) {
    c->send(naws + "stty size\r\n");
    EXPECT_TRUE(c->saw(want)) << want;
    c->take();
  }
  // Random bytes reach a raw terminal with cat on it, which cannot run them.
  harness::write_file(dir_ + "/cat", "#!/bin/sh\nstty raw -echo\necho raw-ready\nexec cat\n");
  chmod((dir_ + "/cat").c_str(), 0755);
  auto raw = start({"-p", "2320", "-f", "", "-l", dir_ + "/cat"}, "raw");
  client r(2320);
  ASSERT_TRUE(r.connected());
  ASSERT_TRUE(r.saw("raw-ready"));
  r.send(peer_tools::random_bytes(65536, 18));
  r.send("\xff");  // a receive that ends inside a command
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.send("\xff\xf0");  // ends a sub-negotiation the random bytes may have opened
  r.send("\xff\xfa\x18" + std::string(10000, 's'));  // one that goes on and on
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.send("\xff\xf0" "after-sb\r\n");
  EXPECT_TRUE(r.saw("after-sb", 10000));
  EXPECT_EQ(r.take().find(std::string(100, 's')), std::string::npos);  // the endless one was dropped
  // The first daemon still serves its session and new ones.
  c->send("echo still-serving\r\n");
  EXPECT_TRUE(c->saw("still-serving\r\n# "));
  auto late = login(2319);
  late->send("echo late\r\n");
  EXPECT_TRUE(late->saw("late\r\n# "));
  EXPECT_EQ(d->wait(0), -2);
  EXPECT_EQ(raw->wait(0), -2);
}

TEST_F(Telnetd, InterfaceBinding) {
  auto d = start({"-v", "-i", "lo", "-p", "2310", "-f", ""});
  auto c = login(2310);
  c->send("echo on-lo\r\n");
  EXPECT_TRUE(c->saw("on-lo\r\n# "));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5000), 0);
  EXPECT_NE(d->out().find("interface lo binding (127.0.0.1:2310)\n"), std::string::npos) << d->out();
}

// An IPv6 link-local address binds only with its link's scope.
TEST_F(Telnetd, Inet6LinkLocalInterface) {
  REQUIRE_PEER("ip -V");
  ASSERT_EQ(std::system("ip link add tz0 type veth peer name tz1 && ip link set tz1 up && ip link set tz0 up && "
                        "ip -6 addr add fe80::7/64 dev tz0 nodad"),
            0);
  auto d = start({"-6", "-v", "-i", "tz0", "-p", "2311", "-f", ""});
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(2311);
  inet_pton(AF_INET6, "fe80::7", &a.sin6_addr);
  a.sin6_scope_id = if_nametoindex("tz0");
  bool connected = false;
  for (int i = 0; i < 100 && !connected && d->wait(0) == -2; ++i) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(connected) << d->err();
  EXPECT_NE(d->out().find("interface tz0 binding (fe80::7:2311)\n"), std::string::npos) << d->out();
  std::system("ip link del tz0");
}

// A paste far larger than both buffers arrives whole through partial
// writes, and the other sessions are served meanwhile.
TEST_F(Telnetd, PasteFasterThanTheShellReads) {
  auto d = start({"-p", "2314", "-f", "", "-b", "1048576"});
  auto paste = login(2314);
  auto other = login(2314);
  // The paste may start only once the terminal has left line mode: a line
  // discipline still in canonical mode drops everything past 4095 bytes.
  paste->send("stty -icanon -echo; echo paste-now; sleep 3; head -c 300000 | wc -c\r\n");
  paste->until("paste-now\r\n");
  std::thread typist([&] { paste->send(std::string(300000, 'x')); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  other->send("echo other-alive\r\n");
  EXPECT_TRUE(other->saw("other-alive\r\n# ", 1000));
  typist.join();
  EXPECT_TRUE(paste->saw("300000\r\n", 20000));
}

// Debian's telnet as a real client: window size at connect and on resize,
// Enter as CR NUL, 255 from the shell.
TEST_F(Telnetd, RealTelnetClient) {
  REQUIRE_PEER("command -v telnet > /dev/null && /usr/bin/python3 -c 'import pexpect'");
  auto d = start({"-p", "2313", "-f", dir_ + "/issue"});
  harness::write_file(dir_ + "/client.py", R"(import pexpect, sys
c = pexpect.spawn('telnet', ['127.0.0.1', sys.argv[1]], dimensions=(30, 90), timeout=5)
c.expect('world')
c.expect('# ')
c.sendline('stty size')
c.expect('30 90\r\n')
c.setwinsize(40, 120)
c.sendline('stty size')
c.expect('40 120\r\n')
c.sendline('printf "a\\377b\\n" | od -An -tx1')
c.expect('61 ff 62 0a')
c.sendline('printf "<\\377>\\n"')
c.expect(b'<\xff>')
c.sendline('exit')
c.expect(pexpect.EOF)
print('client done')
)");
  client probe(2313);  // waits for the listener
  ASSERT_TRUE(probe.connected());
  probe.reset();
  const std::string out = peer_tools::shell("timeout 30 /usr/bin/python3 " + dir_ + "/client.py 2313 2>&1");
  EXPECT_NE(out.find("client done"), std::string::npos) << out;
}

TEST(TelnetdNamespace, All) {
  if (inside()) GTEST_SKIP();
  REQUIRE_PEER("unshare -rnmpf --mount-proc true");
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string dir = harness::temp_dir();
  const std::string cmd = std::string(k_inside) + "=1 timeout 180 unshare -rnmpf --mount-proc '" + self +
                          "' --gtest_filter='Telnetd.*' > '" + dir + "/log' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string log = harness::read_file(dir + "/log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
}

// Bad options and set-up failures: a message, exit 1, nothing served.
TEST(TelnetdOptions, RefusedWithExitOne) {
  struct refused {
    std::vector<std::string> args;
    const char *says;  // on standard error, or standard output for the usage
  };
  const std::vector<refused> cases = {
      {{"-p", "70000"}, "invalid port \"70000\""},
      {{"--port=23x"}, "invalid port \"23x\""},
      {{"-p", "0"}, "invalid port \"0\""},
      {{"-b", "2000000"}, "invalid buffer size \"2000000\""},
      {{"-b", "99999999999999999999999"}, "invalid buffer size"},
      {{"-s", "many"}, "invalid session limit \"many\""},
      {{"-l", "/nonexistent/login"}, "executable login program check: No such file or directory\n"},
      {{"-i", "no-such-if0", "-p", "2399"}, "not found interface\n"},
      {{"stray"}, "usage: telnetd [<options>]\n"},
      {{"-5"}, "usage: telnetd [<options>]\n"},
      {{"--no-such-option"}, "usage: telnetd [<options>]\n"},
      {{"-p"}, "usage: telnetd [<options>]\n"},
      {{"--", "word"}, "usage: telnetd [<options>]\n"},
      {{"--verbose=1"}, "usage: telnetd [<options>]\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"telnetd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    harness::options o;
    o.args = args;
    o.timeout_ms = 5000;
    const harness::result r = harness::run(o);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << c.args[0] << ": " << r.out << r.err;
  }
}

TEST(TelnetdOptions, HelpPrintsTheUsage) {
  for (const char *help : {"-h", "--help", "-?"}) {
    const harness::result r = harness::run({"telnetd", help});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "usage: telnetd [<options>]\noptions:\n"
              "\t-l, --login=<login>         : exec login program on connect (default: \"/bin/sh\")\n"
              "\t-d, --daemon                : daemonize process\n"
              "\t-p, --port=<listen port>    : listen for connections on port (default: 23)\n"
              "\t-f, --issue=<issue file>    : display issue file (default: \"/etc/issue.net\")\n"
              "\t-i, --interface=<interface> : specify the network interface to listen on\n"
              "\t-b, --buffer=<buffer size>  : rx/tx fixed buffer size (default: 2048 bytes x 2)\n"
              "\t-s, --session=<limit count> : session limit count (default: unlimited)\n"
              "\t-6, --inet6                 : use IPv6 (default: IPv4)\n"
              "\t-x, --xinetd                : use xinetd mode (default: standalone)\n"
              "\t--disable-telnet-protocol   : disable telnet protocol (default: use telnet protocol)\n\n")
        << help;
  }
}

}  // namespace
