/*
 * Starts the binary under test as a child and gathers what it writes. run builds the argument list
 * (emulator words if any, the binary or a temporary link under another name, then the options'
 * arguments), joins the child's stdin and stdout either to pipes or to one pseudo-terminal, and
 * gives stderr its own pipe. One poll loop then feeds input, types timed keys, sends an optional
 * signal and reads both streams until they close or time runs out; the child is then reaped and
 * its exit status or signal recorded. zavez_path and launcher let shell commands start the same
 * binary, through a wrapper script built once per process under emulation.
 */
#include "tests/harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.h"

namespace harness {
namespace {

// Monotonic milliseconds, so timeouts ignore changes to the wall clock.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Retries on EINTR and returns at the first other error or zero-length write, leaving the rest
// unwritten.
void write_fully(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The binary under test: the host build, or another one (the box's build)
// named by ZAVEZ_TEST_BINARY and started through ZAVEZ_TEST_RUNNER (an
// emulator command line such as "qemu-mipsel-static -L /usr/mipsel-linux-gnu").
std::string target_binary() {
  const char *named = std::getenv("ZAVEZ_TEST_BINARY");
  // An empty variable counts as unset, falling back to ZAVEZ_BIN.
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_BIN);
}

std::vector<std::string> runner() {
  std::vector<std::string> words;
  const char *line = std::getenv("ZAVEZ_TEST_RUNNER");
  if (line == nullptr) return words;
  std::istringstream in(line);
  // Split on whitespace only, with no quoting, so each word becomes one argument; an unset
  // variable gives no words, meaning no emulator.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Shell-quoted, for the wrapper script.
std::string quoted(const std::string &word) {
  std::string q = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Folder of the emulator wrapper, empty until zavez_path first builds it; remove_wrapper deletes
// it at exit.
std::string g_wrapper_dir;

void remove_wrapper() {
  if (g_wrapper_dir.empty()) return;
  unlink((g_wrapper_dir + "/zavez").c_str());
  rmdir(g_wrapper_dir.c_str());
}

}  // namespace

double children_cpu_seconds() {
  rusage u{};
  // Counts only children already reaped, which run_until_signal relies on after run has waited for
  // its child.
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

timed_result run_until_signal(std::vector<std::string> args, int after_ms, int signal) {
  options o;
  o.args = std::move(args);
  o.signal_after_ms = after_ms;
  o.signal = signal;
  o.timeout_ms = 15000;
  // The difference around one run gives that child's user and system CPU seconds.
  const double before = children_cpu_seconds();
  timed_result timed;
  timed.res = run(o);
  timed.cpu_seconds = children_cpu_seconds() - before;
  return timed;
}

bool emulated() { return !runner().empty(); }

std::string launcher() {
  std::string words;
  // Each quoted word is followed by a space so a caller can append a path directly; empty when not
  // emulated.
  for (const auto &word : runner()) words += quoted(word) + " ";
  return words;
}

std::string preload_setting(const std::string &library) {
  // The emulator hands the variable to the target's loader only, so the
  // host's programs in between (shells, env) do not try the foreign library.
  return (emulated() ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + library;
}

std::string clock_shim() {
  const char *named = std::getenv("ZAVEZ_TEST_CLOCK_SHIM");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_CLOCK_SHIM);
}

std::string select_shim() {
  const char *named = std::getenv("ZAVEZ_TEST_SELECT_SHIM");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_SELECT_SHIM);
}

std::string zavez_path() {
  if (!emulated()) return target_binary();
  // Tests that hand the binary to a shell script get one program that runs
  // the target through its emulator.
  if (g_wrapper_dir.empty()) {
    // Built on the first call only; the empty-folder check also keeps the atexit handler from
    // being registered twice.
    g_wrapper_dir = temp_dir();
    std::string script = "#!/bin/sh\nexec";
    for (const auto &word : runner()) script += " " + quoted(word);
    // exec replaces the shell, so signals and the exit status pass between the caller and the
    // emulator directly.
    script += " " + quoted(target_binary()) + " \"$@\"\n";
    const std::string path = g_wrapper_dir + "/zavez";
    write_file(path, script);
    chmod(path.c_str(), 0755);
    std::atexit(remove_wrapper);
  }
  return g_wrapper_dir + "/zavez";
}

std::string temp_dir() { return support::temp_dir(); }

std::string link_as(const std::string &name) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/" + name;
  // A fresh folder holds the one link; run removes both once the child has ended.
  if (symlink(target_binary().c_str(), path.c_str()) != 0) throw std::runtime_error("symlink failed");
  return path;
}

std::string read_file(const std::string &path) { return support::read_file(path); }

void write_file(const std::string &path, const std::string &data) { support::write_file(path, data); }

result run(const options &o) {
  result r;
  // A non-empty program_name starts the binary through a link of that name, so that name reaches
  // it as argv[0].
  const std::string program = o.program_name.empty() ? target_binary() : link_as(o.program_name);
  std::vector<std::string> argv_strings = runner();
  argv_strings.push_back(program);
  for (const auto &a : o.args) argv_strings.push_back(a);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // stderr always gets its own pipe, even on a terminal, keeping r.err apart from r.out; O_CLOEXEC
  // keeps unused ends out of the child, while the dup2 copies lose the flag and survive exec.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int master = -1;
  pid_t pid;
  if (o.pty) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    // The child gets the terminal as its controlling terminal and its standard streams, sized
    // 80x24.
    pid = forkpty(&master, nullptr, nullptr, &ws);
  } else {
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = fork();
  }
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (!o.pty) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
    }
    // On a terminal this moves stderr off the terminal onto its pipe.
    dup2(err_pipe[1], 2);
    // 126 marks a bad working folder and 127 a failed exec.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    for (const auto &e : o.env) putenv(const_cast<char *>(e.c_str()));
    // Ignored dispositions survive exec and the parent ignores SIGPIPE on pipe runs, so the child
    // gets the defaults back.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    std::vector<char *> argv;
    for (auto &a : argv_strings) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  int out_fd, in_fd;
  if (o.pty) {
    out_fd = master;
    in_fd = master;
  } else {
    close(in_pipe[0]);
    close(out_pipe[1]);
    out_fd = out_pipe[0];
    in_fd = in_pipe[1];
    // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    // Input is fed from the loop below as the child takes it: a child that
    // writes while we would block on its full input pipe must not deadlock.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  // On a terminal all input goes in at once with blocking writes, and is counted as fed.
  if (o.pty && !o.input.empty()) write_fully(master, o.input);
  std::size_t input_done = o.pty ? o.input.size() : 0;

  const long long start = now_ms();
  std::size_t next_key = 0;
  long long key_ready_at = -1;
  bool signalled = false;
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    const long long elapsed = now_ms() - start;
    if (elapsed > o.timeout_ms) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Sent once; a negative signal_after_ms means no signal.
    if (!signalled && o.signal_after_ms >= 0 && elapsed >= o.signal_after_ms) {
      kill(pid, o.signal);
      signalled = true;
    }
    if (!o.pty && in_fd >= 0 && input_done < o.input.size()) {
      // A partial write advances input_done; EAGAIN means the pipe is full and is retried on a
      // later turn.
      const ssize_t n = ::write(in_fd, o.input.data() + input_done, o.input.size() - input_done);
      if (n > 0) {
        input_done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_done = o.input.size();  // the child closed its input
      }
    }
    // Closing stdin gives the child EOF, unless the test keeps it open or keys are still to be
    // typed.
    if (!o.pty && in_fd >= 0 && input_done >= o.input.size() && !o.keep_input_open && o.keys.empty()) {
      close(in_fd);
      in_fd = -1;
    }
    if (next_key < o.keys.size() && (o.pty || input_done >= o.input.size())) {
      const key &k = o.keys[next_key];
      // Keys go in order: one is armed when its after_output text has appeared (an empty text arms
      // it at once) and sent delay_ms later, so {"ESC[A", 100, "\t"} types a tab 100 ms after
      // ESC[A shows.
      if (key_ready_at < 0 && (k.after_output.empty() || r.out.find(k.after_output) != std::string::npos)) {
        key_ready_at = now_ms() + k.delay_ms;
      }
      if (key_ready_at >= 0 && now_ms() >= key_ready_at) {
        if (in_fd >= 0) write_fully(in_fd, k.bytes);
        ++next_key;
        key_ready_at = -1;
        // After the last key the pipe is closed for EOF, as for plain input.
        if (next_key == o.keys.size() && !o.pty && !o.keep_input_open && in_fd >= 0) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
    pollfd fds[2];
    int n = 0;
    int out_index = -1, err_index = -1;
    if (out_open) {
      fds[n] = {out_fd, POLLIN, 0};
      out_index = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_index = n++;
    }
    // The 10 ms limit lets the timeout, signal and key timers run while the child is silent.
    const int ready = poll(fds, static_cast<nfds_t>(n), 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (out_index >= 0 && (fds[out_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = read(out_fd, buffer, sizeof buffer);
      if (got > 0) {
        r.out.append(buffer, static_cast<std::size_t>(got));
        // Acts as a reader that goes away: after stdout_limit bytes the read end closes and the
        // child's next write meets a closed pipe.
        if (o.close_stdout_after_bytes && r.out.size() >= o.stdout_limit) {
          out_open = false;
          close(out_fd);
          out_fd = -1;
        }
      } else {
        out_open = false;  // EOF, or EIO once the terminal's last holder closed it
      }
    }
    if (err_index >= 0 && (fds[err_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = read(err_pipe[0], buffer, sizeof buffer);
      if (got > 0) {
        r.err.append(buffer, static_cast<std::size_t>(got));
      } else {
        err_open = false;
      }
    }
  }
  // The streams are closed (or the time is up): reap the child, within limits.
  int status = 0;
  // Reaps without blocking: past the timeout the child gets SIGKILL, and after a further 2 s the
  // wait blocks.
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (now_ms() - start > o.timeout_ms + 2000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    if (now_ms() - start > o.timeout_ms && !r.timed_out) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (out_fd >= 0) close(out_fd);
  // On a terminal in_fd and out_fd are the same descriptor, closed only once.
  if (in_fd >= 0 && in_fd != out_fd) close(in_fd);
  close(err_pipe[0]);
  if (!o.program_name.empty()) {
    unlink(program.c_str());
    // Removes the folder link_as made, now that the link inside it is gone.
    rmdir(program.substr(0, program.rfind('/')).c_str());
  }
  return r;
}

}  // namespace harness
