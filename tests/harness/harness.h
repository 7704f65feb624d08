// Runs the built zavez as a subprocess: through a pipe or a pseudo-terminal,
// under any program name, with keys fed on cue and a hard time limit.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct key {
  std::string after_output;  // send once this text has appeared on the output ("" = at once)
  int delay_ms = 0;          // then wait this long
  std::string bytes;         // and type these bytes
};

struct options {
  std::vector<std::string> args;      // arguments after the program name
  std::string program_name;           // "" runs zavez itself; else a symlink of that name
  std::string input;                  // standard input (pipe mode), closed after it is written
  bool keep_input_open = false;       // leave stdin open (an applet that waits for keys)
  bool pty = false;                   // standard input and output on a pseudo-terminal
  std::vector<key> keys;              // typed into the terminal (pty) or the stdin pipe
  std::vector<std::string> env;       // extra NAME=VALUE entries
  std::string cwd;                    // working directory ("" = inherit)
  int timeout_ms = 20000;             // then SIGKILL
  int signal_after_ms = -1;           // send `signal` this long after start
  int signal = 0;
  bool close_stdout_after_bytes = false;  // reader goes away (a closed pipe) ...
  std::size_t stdout_limit = 0;           // ... after this many bytes
};

struct result {
  std::string out;  // standard output (and, with a pty, everything the terminal showed)
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
};

result run(const options &o);
inline result run(std::vector<std::string> args) {
  options o;
  o.args = std::move(args);
  return run(o);
}

// A fresh directory under the test's temporary area, removed by the caller.
std::string temp_dir();
// The program that runs zavez: the binary itself, or, when the tests are
// pointed at a foreign build (ZAVEZ_TEST_BINARY started through
// ZAVEZ_TEST_RUNNER), a script that starts it through its emulator.
std::string zavez_path();
// Whether zavez runs under an emulator (whose limits some tests must skip).
bool emulated();
// Processor seconds (user and system) of every child waited for so far: the
// difference around a run is what that run cost.
double children_cpu_seconds();
// Runs zavez with args and sends it `signal` after_ms after the start (a
// time-out of 15 s kills it): the result, and the processor seconds it took.
struct timed_result {
  result res;
  double cpu_seconds = 0;
};
timed_result run_until_signal(std::vector<std::string> args, int after_ms, int signal);
// What a shell command puts in front of a program made from zavez (a link
// to it) to start it: the emulator and its options, or nothing.
std::string launcher();
// The clock shim to preload into zavez (ZAVEZ_TEST_CLOCK_SHIM names the one
// built for a foreign target).
std::string clock_shim();
// The select fault shim (ZAVEZ_TEST_SELECT_SHIM names another build's).
std::string select_shim();
// The NAME=VALUE environment entry that preloads `library` into zavez.
std::string preload_setting(const std::string &library);
// A link named `name` to the zavez binary, in its own directory; returns its path.
std::string link_as(const std::string &name);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

}  // namespace harness
