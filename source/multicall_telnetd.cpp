// The telnet daemon: one single-threaded loop on a select set copies bytes
// between each client and the pseudo-terminal its login program runs on,
// through two fixed halves of one buffer per session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "source.zqapi/argument.h"
#include "source/break.h"
#include "source/multicall.h"
#include "source/puts.h"
#include "source/select.h"
#include "source/telnet_filter.h"
#include "source/telnetd.h"

namespace {

// The %s is the program name and %lu the default buffer size, both filled in by the usage print in
// the entry point.
constexpr const char *k_usage =
    "usage: %s [<options>]\noptions:\n"
    "\t-l, --login=<login>         : exec login program on connect (default: \"/bin/sh\")\n"
    "\t-d, --daemon                : daemonize process\n"
    "\t-p, --port=<listen port>    : listen for connections on port (default: 23)\n"
    "\t-f, --issue=<issue file>    : display issue file (default: \"/etc/issue.net\")\n"
    "\t-i, --interface=<interface> : specify the network interface to listen on\n"
    "\t-b, --buffer=<buffer size>  : rx/tx fixed buffer size (default: %lu bytes x 2)\n"
    "\t-s, --session=<limit count> : session limit count (default: unlimited)\n"
    "\t-6, --inet6                 : use IPv6 (default: IPv4)\n"
    "\t-x, --xinetd                : use xinetd mode (default: standalone)\n"
    "\t--disable-telnet-protocol   : disable telnet protocol (default: use telnet protocol)\n\n";

enum class option_id { help, verbose, daemon, port, login, issue, interface, buffer, session, inet6, xinetd, raw };

// One accepted option: names lists its aliases separated by '|', and value says whether it takes a
// value, from "=..." or from the next argument.
struct option_row {
  const char *names;
  bool value;
  option_id id;
};

// Aliases are distinct across rows, so any name matches at most one row; "6" is the one alias made
// of digits.
constexpr option_row k_options[] = {
    {"?|h|help", false, option_id::help},
    {"v|verbose", false, option_id::verbose},
    {"d|daemon", false, option_id::daemon},
    {"p|port", true, option_id::port},
    {"l|login", true, option_id::login},
    {"f|issue", true, option_id::issue},
    {"i|interface", true, option_id::interface},
    {"b|buffer", true, option_id::buffer},
    {"s|session", true, option_id::session},
    {"6|inet6", false, option_id::inet6},
    {"x|xinetd", false, option_id::xinetd},
    {"disable-telnet-protocol", false, option_id::raw},
};

// Exact match against each '|'-separated alias: "p|port" matches "p" and "port" but not "po".
bool name_in(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const std::size_t bar = names.find('|');
    if (names.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) break;
    names.remove_prefix(bar + 1);
  }
  return false;
}

// Empty text is not digits, so an empty value fails parse_number.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal string no greater than `max`; the whole text must be digits.
bool parse_number(const char *text, unsigned long max, unsigned long *value) {
  if (!is_digits(text)) return false;
  unsigned long long v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // The check after each digit stops long input early: "70000" against 65535 fails on its fifth
    // digit; leading zeros pass, so "0023" gives 23.
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > max) return false;
  }
  *value = static_cast<unsigned long>(v);
  return true;
}

// The option named by an argument, or null for a word.  "-" and a decimal
// number is a value ("-5"), except where an option is named by digits ("-6").
const char *option_name(const char *arg) {
  // A word, or a lone "-", has no option name and makes the whole parse fail.
  if (arg[0] != '-' || arg[1] == '\0') return nullptr;
  // A long option keeps any "=value" attached; the caller splits it off.
  if (arg[1] == '-') return arg + 2;
  if (is_digits(arg + 1)) {
    for (const option_row &row : k_options) {
      if (name_in(row.names, arg + 1)) return arg + 1;
    }
    return nullptr;
  }
  // Short options take no attached value: "-p23" names "p23", which matches nothing, while "-p=23"
  // and "-p 23" both work.
  return arg + 1;
}

// Names in g_zqapi_global_options are skipped by the parser without being acted on.
bool is_global_option(std::string_view name) {
  for (const char *global : g_zqapi_global_options) {
    if (name == global) return true;
  }
  return false;
}

}  // namespace

// Returns 1 with o filled from a default-constructed value plus the options, 0 for usage (help, a
// word, an unknown option, a missing or unwanted value), or -1 with error set for a bad number. A
// later option overrides an earlier one.
int corvex_telnetd_parse_options(int argc, char **argv, ts_corvex_telnetd_options *o, std::string *error) {
  *o = ts_corvex_telnetd_options{};
  for (int i = 1; i < argc; ++i) {
    // "--" ends the options and is accepted only as the last argument.
    if (std::strcmp(argv[i], "--") == 0) return i + 1 == argc ? 1 : 0;  // the daemon takes no words
    const char *option = option_name(argv[i]);
    if (option == nullptr) return 0;
    const char *equals = std::strchr(option, '=');
    const std::string_view name =
        equals != nullptr ? std::string_view(option, static_cast<std::size_t>(equals - option)) : option;
    if (is_global_option(name)) continue;
    const option_row *row = nullptr;
    for (const option_row &r : k_options) {
      if (name_in(r.names, name)) row = &r;
    }
    if (row == nullptr) return 0;
    const char *value = nullptr;
    // A value comes after '=' or is the next argument, which is then consumed; "=" on a flag, such
    // as "--daemon=1", is an error.
    if (row->value) {
      if (equals != nullptr) {
        value = equals + 1;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return 0;
      }
    } else if (equals != nullptr) {
      return 0;
    }
    unsigned long number = 0;
    switch (row->id) {
      case option_id::help:
        // Help is reported like any usage error, through 0.
        return 0;
      case option_id::verbose:
        o->verbose = 1;
        break;
      case option_id::daemon:
        o->daemon = 1;
        break;
      case option_id::port:
        // Port 0 is rejected even though it parses, leaving 1 to 65535.
        if (!parse_number(value, 65535, &number) || number == 0) {
          *error = std::string("telnetd: [ERROR] invalid port \"") + value + "\" (1-65535)\n";
          return -1;
        }
        o->port = static_cast<unsigned>(number);
        break;
      case option_id::login:
        o->login = value;
        break;
      case option_id::issue:
        o->issue = value;
        break;
      case option_id::interface:
        o->interface = value;
        break;
      case option_id::buffer:
        if (!parse_number(value, def_corvex_telnetd_buffer_max, &number)) {
          *error = std::string("telnetd: [ERROR] invalid buffer size \"") + value + "\" (at most " +
                   std::to_string(def_corvex_telnetd_buffer_max) + " bytes)\n";
          return -1;
        }
        // Sizes above the maximum fail; sizes below the minimum are raised to it without a
        // message.
        o->buffer = number < def_corvex_telnetd_buffer_min ? def_corvex_telnetd_buffer_min : number;
        break;
      case option_id::session:
        // 0 is accepted and means no limit, as new_session only checks a nonzero limit.
        if (!parse_number(value, 65535, &number)) {
          *error = std::string("telnetd: [ERROR] invalid session limit \"") + value + "\" (0-65535)\n";
          return -1;
        }
        o->session_limit = static_cast<unsigned>(number);
        break;
      case option_id::inet6:
        o->inet6 = 1;
        break;
      case option_id::xinetd:
        o->xinetd = 1;
        break;
      case option_id::raw:
        o->telnet = 0;
        break;
    }
  }
  return 1;
}

namespace {

// Session flag set once the child's single zero byte has come through the master; until then no
// client input is read.
constexpr unsigned def_session_synchronised = 0x1;
// Longest select wait in milliseconds when no hang-up deadline is nearer.
constexpr int k_wait_ms = 1000;
// Reads from one terminal in one round while its output flows freely.
constexpr int k_helpings = 4;
// How long a shell has to hang up its jobs after SIGHUP before SIGKILL: long
// enough for a busy box to schedule it, short enough not to keep a stuck one.
constexpr std::int64_t k_hangup_grace_ms = 1000;

// Written first to each client in telnet mode and marked verbatim, so its 255 bytes go out
// undoubled ahead of any program output.
constexpr std::uint8_t k_negotiation[15] = {255, 253, 1, 255, 253, 31, 255, 253, 33, 255, 251, 1, 255, 251, 3};

// One client: a node of the daemon's singly linked list, with its pseudo-terminal, login child and
// a malloc'd buffer of twice the configured size.
struct session {
  session *next = nullptr;
  unsigned flags = 0;
  int socket = -1;  // also the id in messages
  int output = -1;  // where the client's bytes go out: the socket, or descriptor 1 under xinetd
  // Chooses send with MSG_NOSIGNAL for a socket and plain write otherwise.
  bool output_is_socket = true;
  // Pseudo-terminal master, -1 once end() has closed it.
  int master = -1;
  // Login child's pid, -1 once end() has handed it to the hang-up list.
  pid_t child = -1;
  std::uint8_t *buffer = nullptr;  // [0, size): to the terminal, [size, 2 size): to the client
  // Bytes waiting in each half, each from 0 to the configured size; each half keeps its bytes
  // packed at its start.
  std::size_t fill[2] = {0, 0};
  // The to-client half holds the program's bytes as they are: their 255s are
  // doubled as they go out, so that a read may fill all the room.  Only the
  // first `verbatim` bytes (the negotiation) go out untouched, and `owed_iac`
  // is a 255 whose doubling half is still to go.
  std::size_t verbatim = 0;
  bool owed_iac = false;
  // Set by end(); the node stays in the list until round() sweeps it after serving.
  bool ended = false;
  // Filter state for client input, kept per session across reads.
  ts_corvex_telnet_filter filter;
};

// A login child sent SIGHUP and not yet reaped; kill_at_ms is the monotonic time at which SIGKILL
// follows, and killed records that it was sent.
struct hanging_up {
  pid_t pid;
  std::int64_t kill_at_ms;
  bool killed;
};

// Written only by the stop handler; volatile sig_atomic_t so the loop sees the change.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
  // Also raises the global break, which the loop conditions check as well.
  g_stop = 1;
  corvex_set_global_break(1);
}

// Their previous actions go to saved_[0] to saved_[3]; saved_[4] keeps SIGPIPE's.
constexpr int k_stop_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Owns the listener, select set, session list and hang-up list; run() drives rounds until a stop,
// and the destructor ends every session and restores the signal setup.
class daemon_state {
 public:
  explicit daemon_state(const ts_corvex_telnetd_options &o) : o_(o) {}
  ~daemon_state();

  int run();

 private:
  void say(const char *format, ...) ZQAPI_PRINTF(2, 3);
  void complain(const char *text);
  void error(const char *what);
  bool open_listener();
  bool bind_interface(int fd);
  void round();
  void accept_client();
  void new_session(int fd, int output, const sockaddr *peer);
  [[noreturn]] void child(session *s, const char *slave, int slave_fd);
  void serve(session *s);
  bool to_terminal(session *s);
  bool to_client(session *s);
  void end(session *s);
  void reap(bool final);
  int wait_ms() const;
  static void on_window(void *context, std::uint16_t columns, std::uint16_t rows);

  ts_corvex_telnetd_options o_;
  ts_corvex_select *set_ = nullptr;
  int listener_ = -1;
  session *head_ = nullptr;
  unsigned count_ = 0;
  // Children hung up by end(), waited for by reap() and by the destructor.
  std::vector<hanging_up> hanging_;
  bool quiet_stdout_ = false;  // under xinetd standard output is the client
  bool to_syslog_ = false;     // ... and so may standard error be
  struct sigaction saved_[5] = {};
  bool signals_installed_ = false;
  // The stop signals are blocked except while the loop waits, so one that
  // comes ends the wait at once and the loop sleeps while it is idle.
  sigset_t saved_mask_{};
  sigset_t wait_mask_{};
};

// Output longer than 511 characters is cut; it goes to syslog, to standard error under xinetd, or
// else to standard output.
void daemon_state::say(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (to_syslog_) {
    corvex_log_puts("telnetd", 0, text);
  } else if (quiet_stdout_) {
    corvex_error_puts(text);
    corvex_error_puts(nullptr);
  } else {
    corvex_puts(text);
    corvex_puts(nullptr);
  }
}

// Reads errno, so it must come straight after the failing call.
void daemon_state::error(const char *what) {
  char text[512];
  std::snprintf(text, sizeof text, "%s: %s\n", what, std::strerror(errno));
  complain(text);
}

void daemon_state::complain(const char *text) {
  if (to_syslog_) {
    corvex_log_puts("telnetd", 0, text);
  } else {
    corvex_error_puts(text);
    corvex_error_puts(nullptr);
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Numeric text of an IPv4 or IPv6 address, with its port in host order; any other family gives "?"
// and port 0.
std::string address_text(const sockaddr *a, unsigned *port) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (a->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = ntohs(in6->sin6_port);
  } else {
    *port = 0;
  }
  return text;
}

// Binds fd to the first address of the chosen family on the named interface, skipping the wildcard
// address, with the configured port.
bool daemon_state::bind_interface(int fd) {
  ifaddrs *list = nullptr;
  // A failed listing counts as no interfaces, ending in "not found interface".
  if (getifaddrs(&list) != 0) list = nullptr;
  sockaddr_storage chosen{};
  bool found = false;
  for (ifaddrs *a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || o_.interface != a->ifa_name) continue;
    if (!o_.inet6 && a->ifa_addr->sa_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
      if (in->sin_addr.s_addr == 0) continue;
      std::memcpy(&chosen, in, sizeof *in);
      found = true;
    } else if (o_.inet6 && a->ifa_addr->sa_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) continue;
      std::memcpy(&chosen, in6, sizeof *in6);
      found = true;
    }
  }
  if (list != nullptr) freeifaddrs(list);
  if (!found) {
    complain("not found interface\n");
    return false;
  }
  // The bind length must match the family copied into chosen.
  socklen_t length = sizeof(sockaddr_in);
  if (o_.inet6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&chosen);
    in6->sin6_port = htons(static_cast<std::uint16_t>(o_.port));
    // A link-local address means nothing without its link.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&in6->sin6_addr)) {
      in6->sin6_scope_id = if_nametoindex(o_.interface.c_str());
    }
    length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in *>(&chosen)->sin_port = htons(static_cast<std::uint16_t>(o_.port));
  }
  unsigned port = 0;
  const std::string text = address_text(reinterpret_cast<sockaddr *>(&chosen), &port);
  say("interface %s binding (%s:%u)\n", o_.interface.c_str(), text.c_str(), port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&chosen), length) != 0) {
    error("bind");
    return false;
  }
  return true;
}

// Creates, binds and listens on the listening socket; on failure the descriptor stays open for the
// destructor to close.
bool daemon_state::open_listener() {
  listener_ = socket(o_.inet6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    error("socket");
    return false;
  }
  const int on = 1;
  // Failing to set SO_REUSEADDR is reported but not fatal.
  if (setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) error("reuse socket");
  if (!o_.interface.empty()) {
    if (!bind_interface(listener_)) return false;
  } else if (o_.inet6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(o_.port));
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      error("bind");
      return false;
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      error("bind");
      return false;
    }
  }
  // Backlog 1; each round accepts at most one connection.
  if (listen(listener_, 1) != 0) {
    error("listen");
    return false;
  }
  // Non-blocking, so accept in a round returns EAGAIN instead of waiting when the connection is
  // already gone.
  set_nonblocking(listener_);
  return true;
}

// Callback given to the telnet filter with the session as context; sets the pseudo-terminal's
// window to the columns and rows it passes.
void daemon_state::on_window(void *context, std::uint16_t columns, std::uint16_t rows) {
  winsize w{};
  w.ws_col = columns;
  w.ws_row = rows;
  ioctl(static_cast<session *>(context)->master, TIOCSWINSZ, &w);
}

// Refuses past the limit, then sets up the buffer, pseudo-terminal and forked login child; every
// failure closes fd, which under xinetd is descriptor 0, and adds no session.
void daemon_state::new_session(int fd, int output, const sockaddr *peer) {
  unsigned port = 0;
  const std::string from = peer != nullptr ? address_text(peer, &port) : std::string("stdin");
  // The limit counts sessions in the list; 0 means none.
  if (o_.session_limit != 0 && count_ >= o_.session_limit) {
    if (o_.verbose) say("limited session: refuse connection (%s:%u)\n", from.c_str(), port);
    close(fd);
    return;
  }
  const int on = 1;
  // Urgent data arrives inline with the normal stream; the result is not checked.
  setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  auto *s = new (std::nothrow) session;
  if (s != nullptr) s->buffer = static_cast<std::uint8_t *>(std::malloc(2 * o_.buffer));
  if (s == nullptr || s->buffer == nullptr) {
    complain("session buffer: not enough memory\n");
    delete s;
    close(fd);
    return;
  }
  s->socket = fd;
  s->output = output;
  int type = 0;
  socklen_t type_length = sizeof type;
  // SO_TYPE succeeds only on a socket, so this tells a socket from a pipe or terminal on
  // descriptor 1 under xinetd.
  s->output_is_socket = getsockopt(output, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0;
  set_nonblocking(fd);
  if (output != fd) set_nonblocking(output);
  if (o_.telnet) {
    // The negotiation goes at the start of the to-client half, so the first send carries it.
    std::memcpy(s->buffer + o_.buffer, k_negotiation, sizeof k_negotiation);
    s->fill[1] = sizeof k_negotiation;
    s->verbatim = sizeof k_negotiation;
  }
  // Undoes whatever was set up so far; used only before the session joins the list.
  auto drop = [&](const char *what) {
    if (what != nullptr) error(what);
    if (s->master >= 0) close(s->master);
    close(fd);
    std::free(s->buffer);
    delete s;
  };
  s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->master < 0) return drop("getpt");
  set_cloexec(s->master);
  if (grantpt(s->master) != 0) return drop("grantpt");
  if (unlockpt(s->master) != 0) return drop("unlockpt");
  char slave[128];
  if (ptsname_r(s->master, slave, sizeof slave) != 0) {
    complain("pts name: not enough memory\n");
    return drop(nullptr);
  }
  if (o_.verbose) say("new pts name: \"%s\"\n", slave);
  // Held open across the fork so that the master never sees a slave that is
  // not open yet (which reads as a hang-up) before the child has it.
  const int slave_fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd < 0) return drop("open pts");
  s->child = fork();
  if (s->child == 0) child(s, slave, slave_fd);
  // The parent's copy goes once the child holds its own.
  close(slave_fd);
  if (s->child < 0) return drop("fork");
  set_nonblocking(s->master);
  // New sessions go at the head, so serve visits the newest first.
  s->next = head_;
  head_ = s;
  ++count_;
  if (o_.verbose) say("connection from %s:%u (id=%d, sessions=%u/%u)\n", from.c_str(), port, fd, count_, o_.session_limit);
}

// Writes all of it to a blocking descriptor; false on failure.
bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 counts as failure, so the loop cannot spin.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void daemon_state::child(session *s, const char *slave, int slave_fd) {
  // Nothing of the daemon survives into the login program: not the other
  // sessions, not the listener, not a signal it ignores or blocks.
  for (session *other = head_; other != nullptr; other = other->next) {
    close(other->master);
    close(other->socket);
  }
  if (listener_ >= 0) close(listener_);
  close(s->master);
  if (s->socket > 2) close(s->socket);
  // Moves the slave to descriptor 3 or above so that closing 0 to 2 below cannot close it before
  // the terminal is reopened.
  const int held = fcntl(slave_fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) _exit(1);
  close(slave_fd);
  // Ignored dispositions and the blocked mask survive exec, so the daemon's ignored SIGPIPE and
  // blocked stop signals are reset here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  // A new session with no controlling terminal, so the slave opened next without O_NOCTTY can
  // become one.
  if (setsid() < 0) _exit(1);
  const int tty = open(slave, O_RDWR);
  if (tty < 0) _exit(1);
  if (tty != 0 && dup2(tty, 0) < 0) _exit(1);
  // Descriptors 0, 1 and 2 all refer to the slave.
  if (dup2(0, 1) < 0 || dup2(0, 2) < 0) _exit(1);
  if (tty > 2) close(tty);
  // The held copy can go now that the terminal is open.
  close(held);
  // Makes the slave the controlling terminal and the child its foreground process group.
  ioctl(0, TIOCSCTTY, 0);
  tcsetpgrp(0, getpid());
  termios t{};
  if (tcgetattr(0, &t) != 0) _exit(1);
  // Telnet mode: CR becomes NL on input, NL becomes CR LF on output, echo is on, and XON/XOFF flow
  // control is off so ^S and ^Q reach the program.
  if (o_.telnet) {
    t.c_iflag |= ICRNL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO;
  } else {
    // Raw mode: no translation, signals, echo or line editing; 8-bit characters pass unchanged.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
  }
  if (tcsetattr(0, TCSANOW, &t) != 0) _exit(1);
  // The single zero byte is the sync that serve() waits for; it comes after the terminal settings,
  // so client input is only forwarded once they are in place.
  if (!write_all(1, "", 1)) _exit(1);
  // A missing or unreadable issue file is skipped without a message.
  if (!o_.issue.empty()) {
    const int issue = open(o_.issue.c_str(), O_RDONLY | O_CLOEXEC);
    if (issue >= 0) {
      // The terminal turns "\n" into CR LF itself; only a raw one needs the CR.
      char in[512];
      std::string out;
      ssize_t n;
      // EINTR retries the read; the copy loop then runs zero times.
      while ((n = read(issue, in, sizeof in)) > 0 || (n < 0 && errno == EINTR)) {
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
          if (in[i] == '\n' && !o_.telnet) out.push_back('\r');
          out.push_back(in[i]);
        }
        if (!write_all(1, out.data(), out.size())) _exit(1);
      }
      close(issue);
    }
  }
  // The login program gets only its path as argv[0] and inherits the environment.
  char *const argv[] = {const_cast<char *>(o_.login.c_str()), nullptr};
  execv(o_.login.c_str(), argv);
  // _exit skips atexit handlers and buffered output inherited from the daemon.
  _exit(1);
}

// Errors that mean try again in a later round rather than end the session.
bool retry_later(ssize_t n) { return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK); }

// Writes what waits for the terminal; false when that ended the session.
bool daemon_state::to_terminal(session *s) {
  std::uint8_t *data = s->buffer;
  // Writes as much as the master takes; 0, or an error other than a retry, ends the session.
  const ssize_t n = write(s->master, data, s->fill[0]);
  if (retry_later(n)) return true;
  if (n <= 0) {
    if (o_.verbose) say("terminated login (id=%d, tx=%d)\n", s->socket, static_cast<int>(n));
    end(s);
    return false;
  }
  s->fill[0] -= static_cast<std::size_t>(n);
  // Keeps the half packed at its start: with fill 100 and 60 written, 40 move to the front.
  std::memmove(data, data + n, s->fill[0]);
  return true;
}

// Sends what waits for the client; false when that ended the session.  A
// client gone mid-send ends its own session, never the daemon.
bool daemon_state::to_client(session *s) {
  std::uint8_t *data = s->buffer + o_.buffer;
  // send with MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; write is used where output is
  // not a socket.
  auto send_out = [s](const std::uint8_t *bytes, std::size_t n) -> ssize_t {
    return s->output_is_socket ? send(s->output, bytes, n, MSG_NOSIGNAL) : write(s->output, bytes, n);
  };
  ssize_t n = 0;
  std::size_t done = 0;
  // owed is only committed after a send that did not need a retry.
  bool owed = s->owed_iac;
  // Unescaped path: raw mode, negotiation still pending, or no 255 byte and no owed half; while
  // verbatim is positive only that prefix is sent, so program bytes after it are escaped later.
  if (!o_.telnet || s->verbatim > 0 ||
      (!s->owed_iac && std::memchr(data, def_corvex_telnet_iac, s->fill[1]) == nullptr)) {
    n = send_out(data, s->verbatim > 0 ? s->verbatim : s->fill[1]);
    done = n > 0 ? static_cast<std::size_t>(n) : 0;
    // verbatim 15 with 10 sent leaves 5 for the next send.
    s->verbatim -= std::min(s->verbatim, done);
  } else {
    // Telnet mode with 255s: an escaped copy of a prefix goes into chunk, and escape_sent maps the
    // n sent bytes back to the raw bytes they finished, with owed set if only the first 255 of a
    // pair went out.
    std::uint8_t chunk[4096];
    std::size_t taken = 0;
    const std::size_t made = corvex_telnet_escape_into(data, s->fill[1], s->owed_iac, chunk, sizeof chunk, &taken);
    n = send_out(chunk, made);
    if (n > 0) done = corvex_telnet_escape_sent(data, s->fill[1], s->owed_iac, static_cast<std::size_t>(n), &owed);
  }
  if (retry_later(n)) return true;
  if (n <= 0) {
    if (o_.verbose) say("disconnected from client (id=%d, tx=%d)\n", s->socket, static_cast<int>(n));
    end(s);
    return false;
  }
  // Only now are the sent raw bytes dropped and the rest moved to the front of the half.
  s->owed_iac = owed;
  s->fill[1] -= done;
  std::memmove(data, data + done, s->fill[1]);
  return true;
}

// Runs one round for a session in a fixed order: flush to the terminal, flush to the client, read
// the client, read the program. Each step checks readiness from this round's select; after end()
// it returns, so no closed descriptor is used.
void daemon_state::serve(session *s) {
  const std::size_t size = o_.buffer;
  // Before sync only the program read below runs, to take the sync byte.
  const bool synchronised = (s->flags & def_session_synchronised) != 0;

  if (synchronised && s->fill[0] > 0 && corvex_is_select(set_, s->master, def_corvex_select_write) > 0 &&
      !to_terminal(s))
    return;
  if (synchronised && (s->fill[1] > 0 || s->owed_iac) &&
      corvex_is_select(set_, s->output, def_corvex_select_write) > 0 && !to_client(s))
    return;
  // Client input is read only while the to-terminal half has room.
  if (synchronised && s->fill[0] < size && corvex_is_select(set_, s->socket, def_corvex_select_read) > 0) {
    std::uint8_t *at = s->buffer + s->fill[0];
    const ssize_t n = read(s->socket, at, size - s->fill[0]);
    if (!retry_later(n)) {
      if (n <= 0) {
        if (o_.verbose) say("disconnected from client (id=%d, rx=%d)\n", s->socket, static_cast<int>(n));
        return end(s);
      }
      // The filter works in place and returns how many bytes remain once telnet commands are
      // removed; only those count.
      s->fill[0] += o_.telnet ? corvex_telnet_filter_push(&s->filter, at, static_cast<std::size_t>(n), at, on_window, s)
                              : static_cast<std::size_t>(n);
      // The descriptors do not block: pass it on now rather than a round
      // later, which halves the delay of a keystroke.
      if (s->fill[0] > 0 && !to_terminal(s)) return;
    }
  }
  const std::size_t room = size - s->fill[1];
  if (room > 0 && corvex_is_select(set_, s->master, def_corvex_select_read) > 0) {
    std::uint8_t *at = s->buffer + size + s->fill[1];
    if (!synchronised) {
      // Exactly one byte, so nothing after the sync is read into the half early.
      const ssize_t n = read(s->master, at, 1);
      if (retry_later(n)) return;
      if (o_.verbose && n == 1 && *at == 0) say("pt sync (id=%d, rx=%d)\n", s->socket, static_cast<int>(n));
      // End of file, an error or any byte but zero ends the session.
      if (n != 1 || *at != 0) {
        if (o_.verbose) say("terminated login by sync (id=%d, rx=%d)\n", s->socket, static_cast<int>(n));
        return end(s);
      }
      // Synchronised for good; the flag is never cleared.
      s->flags |= def_session_synchronised;
      return;
    }
    // A read that filled the room and went out whole leaves more waiting,
    // most likely: take a few more helpings in this round rather than a wait
    // each, but not so many that the other sessions wait on this one.
    for (int helping = 0; helping < k_helpings; ++helping) {
      const std::size_t space = size - s->fill[1];
      const ssize_t n = read(s->master, s->buffer + size + s->fill[1], space);
      if (retry_later(n)) return;
      if (n <= 0) {
        if (o_.verbose) say("terminated login (id=%d, rx=%d)\n", s->socket, static_cast<int>(n));
        return end(s);
      }
      s->fill[1] += static_cast<std::size_t>(n);
      // Another helping only after a read that filled the room and went out whole; a short read, a
      // slow client or an ended session stops it. With size 4096: 4096 read, all sent, fill 0,
      // read again, up to 4 times.
      if (!to_client(s) || static_cast<std::size_t>(n) < space || s->fill[1] != 0) return;
    }
  }
}

// Hangs up like a modem would: the terminal goes, the shell gets SIGHUP and
// can pass it to its jobs; SIGKILL follows only if it lingers.
void daemon_state::end(session *s) {
  // Runs once per session; later calls return at once.
  if (s->ended) return;
  s->ended = true;
  close(s->master);
  s->master = -1;
  // Under xinetd socket is 0 and output is 1, so both close.
  if (s->output != s->socket) close(s->output);
  close(s->socket);
  // The child is not waited for here; reap() follows it, with SIGKILL after k_hangup_grace_ms.
  if (s->child > 0) {
    if (kill(s->child, SIGHUP) != 0 && errno != ESRCH) error("kill");
    hanging_.push_back({s->child, corvex_monotonic_ms() + k_hangup_grace_ms, false});
    s->child = -1;
  }
}

// Waits without blocking for each hung-up child; a child that exited or no longer exists leaves
// the list. SIGKILL goes once, when its deadline passes or when final asks for it at once.
void daemon_state::reap(bool final) {
  const std::int64_t now = corvex_monotonic_ms();
  for (std::size_t i = 0; i < hanging_.size();) {
    hanging_up &h = hanging_[i];
    const pid_t r = waitpid(h.pid, nullptr, WNOHANG);
    if (r == h.pid || (r < 0 && errno == ECHILD)) {
      // Erasing shifts the next entry into i, so i is not advanced.
      hanging_.erase(hanging_.begin() + static_cast<long>(i));
      continue;
    }
    if (r < 0 && errno != EINTR) error("waitpid");
    if (!h.killed && (final || now >= h.kill_at_ms)) {
      if (kill(h.pid, SIGKILL) != 0 && errno != ESRCH) error("kill");
      h.killed = true;
    }
    ++i;
  }
}

// Select timeout: k_wait_ms, cut to the nearest SIGKILL deadline but at least 1 ms, or to 100 ms
// while a killed child awaits reaping. A deadline 250 ms away gives 250; an overdue one gives 1.
int daemon_state::wait_ms() const {
  std::int64_t wait = k_wait_ms;
  const std::int64_t now = corvex_monotonic_ms();
  for (const hanging_up &h : hanging_) {
    // A killed child is reaped on the next rounds; look again soon.
    const std::int64_t until = h.killed ? 100 : h.kill_at_ms - now;
    if (until < wait) wait = until < 1 ? 1 : until;
  }
  return static_cast<int>(wait);
}

// Accepts one connection per ready round; retry and abort errors are silent, and a peer that is
// not IPv4 or IPv6 is closed.
void daemon_state::accept_client() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) error("accept");
    return;
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
    close(fd);
    return;
  }
  // The socket is also the output.
  new_session(fd, fd, reinterpret_cast<sockaddr *>(&peer));
}

// One loop pass: build the select set from each session's state, reap, wait, accept, serve every
// session, then free the ended ones.
void daemon_state::round() {
  corvex_clear_select(set_);
  if (listener_ >= 0) corvex_add_select(set_, listener_, def_corvex_select_read);
  for (session *s = head_; s != nullptr; s = s->next) {
    if ((s->flags & def_session_synchronised) != 0) {
      // Write interest only with bytes waiting and read interest only with room, so a full half
      // stops reading on its other side until it drains.
      if (s->fill[0] > 0) corvex_add_select(set_, s->master, def_corvex_select_write);
      if (s->fill[1] > 0 || s->owed_iac) corvex_add_select(set_, s->output, def_corvex_select_write);
      if (s->fill[0] < o_.buffer) corvex_add_select(set_, s->socket, def_corvex_select_read);
    }
    // The program is read even before sync, to catch the sync byte.
    if (s->fill[1] < o_.buffer) corvex_add_select(set_, s->master, def_corvex_select_read);
  }
  // Reaping before the wait lets wait_ms see the updated list.
  reap(false);
  if (corvex_is_select(set_, -1, def_corvex_select_any) == 0) return;
  const t_zqapi_int ready = corvex_select_dispatch_signals(set_, wait_ms(), &wait_mask_);
  if (ready < 0) {
    // A stop signal ends the wait with EINTR; run's loop then sees g_stop.
    if (errno == EINTR) return;
    error("select");
    corvex_sleep_ms(100);  // a failing wait must not turn into a spin
    return;
  }
  if (ready == 0) return;
  if (listener_ >= 0 && corvex_is_select(set_, listener_, def_corvex_select_read) > 0) accept_client();
  // Every session is served; each checks its own descriptors' readiness.
  for (session *s = head_; s != nullptr; s = s->next) serve(s);
  // Unlinks ended sessions through a pointer to the link, so the head needs no special case;
  // count_ falls only here.
  for (session **link = &head_; *link != nullptr;) {
    session *s = *link;
    if (!s->ended) {
      link = &s->next;
      continue;
    }
    *link = s->next;
    std::free(s->buffer);
    delete s;
    --count_;
  }
}

// Checks the login program, opens the select set and, standalone, the listener, daemonises if
// asked, installs signals, then loops until a stop signal or global break, or under xinetd until
// the single session is gone.
int daemon_state::run() {
  if (o_.xinetd) {
    quiet_stdout_ = true;
    struct stat st {};
    // Standard error that is a socket sends messages to syslog instead.
    to_syslog_ = fstat(2, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  if (o_.verbose) say("verbose mode (inet%d,%s)\n", o_.inet6 ? 6 : 4, o_.xinetd ? "xinetd" : "standalong");
  if (access(o_.login.c_str(), X_OK) != 0) {
    error("executable login program check");
    return 1;
  }
  set_ = corvex_open_select();
  if (set_ == nullptr) {
    complain("corvex_open_select failed !\n");
    return 1;
  }
  if (!o_.xinetd && !open_listener()) return 1;
  // daemon(0, 1) moves to the root directory and keeps the standard descriptors open.
  if (o_.daemon && daemon(0, 1) != 0) {
    error("daemon");
    return 1;
  }
  // The stop signals end the loop; a client gone mid-send is a failed send.
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  for (std::size_t i = 0; i < 4; ++i) sigaction(k_stop_signals[i], &stop, &saved_[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved_[4]);
  sigset_t stop_set;
  sigemptyset(&stop_set);
  for (int sig : k_stop_signals) sigaddset(&stop_set, sig);
  // Blocked from here on except during the wait; saved_mask_ keeps the mask to restore.
  sigprocmask(SIG_BLOCK, &stop_set, &saved_mask_);
  wait_mask_ = saved_mask_;
  for (int sig : k_stop_signals) sigdelset(&wait_mask_, sig);
  signals_installed_ = true;
  g_stop = 0;
  if (o_.xinetd) {
    set_cloexec(0);
    set_cloexec(1);
    // If this fails no session exists, and the loop below never runs.
    new_session(0, 1, nullptr);
    while (head_ != nullptr && g_stop == 0 && corvex_get_global_break() == 0) round();
  } else {
    while (g_stop == 0 && corvex_get_global_break() == 0) round();
  }
  return 0;
}

// Ends and frees every session, then polls every 20 ms for the hung-up children: once
// k_hangup_grace_ms has passed, reap SIGKILLs any that remain, and 2000 ms more are given to reap
// them.
daemon_state::~daemon_state() {
  for (session *s = head_; s != nullptr;) {
    session *next = s->next;
    end(s);
    std::free(s->buffer);
    delete s;
    s = next;
  }
  head_ = nullptr;
  // Give the shells their grace, then make sure none is left behind.
  const std::int64_t deadline = corvex_monotonic_ms() + k_hangup_grace_ms + 2000;
  while (!hanging_.empty() && corvex_monotonic_ms() < deadline) {
    reap(corvex_monotonic_ms() >= deadline - 2000);
    if (hanging_.empty()) break;
    const timespec slice{0, 20 * 1000 * 1000};
    nanosleep(&slice, nullptr);
  }
  if (listener_ >= 0) close(listener_);
  set_ = corvex_close_select(set_);
  if (signals_installed_) {
    // A stop signal still pending meets the daemon's own handler first.
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (std::size_t i = 0; i < 4; ++i) sigaction(k_stop_signals[i], &saved_[i], nullptr);
    sigaction(SIGPIPE, &saved_[4], nullptr);
  }
}

}  // namespace

// Parses options, printing the error for -1 or the usage with argv[0]'s base name for 0, both
// returning 1; otherwise runs the daemon, whose destructor cleans up before the result is
// returned.
int corvex_multicall_telnetd_main(int argc, char **argv) {
  ts_corvex_telnetd_options options;
  std::string error;
  const int parsed = corvex_telnetd_parse_options(argc, argv, &options, &error);
  if (parsed <= 0) {
    if (parsed < 0) {
      corvex_error_puts(error.c_str());
    } else {
      // Base name of argv[0]: "/usr/bin/telnetd" gives "telnetd"; with no argv[0] the name is
      // "telnetd".
      const char *name = argc > 0 && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
      name = name != nullptr ? name + 1 : (argc > 0 && argv[0] != nullptr ? argv[0] : "telnetd");
      corvex_printf(k_usage, name, static_cast<unsigned long>(def_corvex_telnetd_buffer));
    }
    return 1;
  }
  daemon_state state(options);
  return state.run();
}
