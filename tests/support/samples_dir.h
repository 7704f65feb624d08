// Where the committed media samples are: in the source tree the build names
// (ZAVEZ_SOURCE_DIR), else found from the running program's own path (a
// test, benchmark or fuzz binary somewhere below the checkout), so a build
// folder anywhere finds them.
#pragma once
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The "samples" folder holding `marker`: the source tree's, else the first
// one going up from the program's folder; "samples" (relative) when there is
// none.
inline std::string zavez_samples_dir(const char *marker) {
  struct stat st {};
#ifdef ZAVEZ_SOURCE_DIR
  const std::string source = std::string(ZAVEZ_SOURCE_DIR) + "/samples";
  if (stat((source + "/" + marker).c_str(), &st) == 0) return source;
#endif
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  for (int up = 0; up < 8 && !dir.empty(); ++up) {
    dir = dir.substr(0, dir.find_last_of('/'));
    if (stat((dir + "/samples/" + marker).c_str(), &st) == 0) return dir + "/samples";
  }
  return "samples";
}
