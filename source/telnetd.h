// The telnet daemon's command line, read apart from the daemon so that its
// rules can be tried without a listening socket.
#pragma once
#include <cstddef>
#include <string>

inline constexpr std::size_t def_corvex_telnetd_buffer = 2048;
inline constexpr std::size_t def_corvex_telnetd_buffer_min = 256;
// Two of these per session: on the 32-bit box 2 x buffer must stay far from
// the address space, and no terminal needs more.
inline constexpr std::size_t def_corvex_telnetd_buffer_max = 1024 * 1024;

struct ts_corvex_telnetd_options {
  int verbose = 0;
  int daemon = 0;
  unsigned port = 23;
  std::string login = "/bin/sh";
  std::string issue = "/etc/issue.net";
  std::string interface;
  std::size_t buffer = def_corvex_telnetd_buffer;
  unsigned session_limit = 0;
  int inet6 = 0;
  int xinetd = 0;
  int telnet = 1;
};

// 1: options read; 0: print the usage and exit with 1 (help, a stray word,
// an option without its value); -1: a bad value, `error` says which.
int corvex_telnetd_parse_options(int argc, char **argv, ts_corvex_telnetd_options *options, std::string *error);
