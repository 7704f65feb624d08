/*
 * Prints a one-line not-available notice for a named applet to standard error and returns the
 * failing exit status 1.
 */
#include "source/multicall.h"

#include <unistd.h>

#include <string>

int corvex_not_available(const char *name) {
  const std::string line = std::string(name != nullptr ? name : "") + ": not available in this build\n";
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  return 1;
}
