// Calls that change the machine, gathered in one table whose defaults are the
// real calls: tests replace an entry, and nothing in a test run can move the
// clock, reboot or unmount by accident.
#pragma once
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

struct ts_oru_seams {
  int (*settimeofday)(const struct timeval *tv, const struct timezone *tz);
  int (*clock_settime)(clockid_t clock, const struct timespec *tp);
  int (*reboot)(int command);
  int (*kill)(pid_t pid, int signal);
  void (*sync)();
  int (*mount)(const char *source, const char *target, const char *type, unsigned long flags, const void *data);
  int (*umount2)(const char *target, int flags);
  int (*klogctl)(int type, char *buffer, int length);
  // RTC, mixer and eject requests.
  int (*ioctl)(int fd, unsigned long request, void *argument);
  // Starting a downloaded update: the descriptor of the file just written,
  // or (where the kernel cannot run a descriptor) its path searched as execvp does.
  int (*fexecve)(int fd, char *const argv[], char *const envp[]);
  int (*execvp)(const char *file, char *const argv[]);
};

extern ts_oru_seams g_oru_seams;
// Puts every entry back to the real call.
void oru_xapi_reset_seams();
