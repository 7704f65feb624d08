#include <unistd.h>

#include "source.zavez/applets.h"

int zqupdate_main(int, char **) {
  static const char line[] = "update: not available in this build\n";
  const ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  return 0;  // 1 would mean "updated"
}
