/*
 * Supplies the real calls behind the global table g_oru_seams and keeps a constant copy of them so
 * tests can restore the table. Each wrapper only forwards its arguments, matching the
 * function-pointer types of the table.
 */
#include "oru/seam.h"

#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <csignal>

namespace {

int oru_seam_settimeofday(const struct timeval *tv, const struct timezone *tz) { return ::settimeofday(tv, tz); }
int oru_seam_clock_settime(clockid_t clock, const struct timespec *tp) { return ::clock_settime(clock, tp); }
int oru_seam_reboot(int command) { return ::reboot(command); }
int oru_seam_kill(pid_t pid, int signal) { return ::kill(pid, signal); }
void oru_seam_sync() { ::sync(); }
int oru_seam_mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data) {
  return ::mount(source, target, type, flags, data);
}
int oru_seam_umount2(const char *target, int flags) { return ::umount2(target, flags); }
int oru_seam_klogctl(int type, char *buffer, int length) { return ::klogctl(type, buffer, length); }
int oru_seam_ioctl(int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); }
int oru_seam_fexecve(int fd, char *const argv[], char *const envp[]) { return ::fexecve(fd, argv, envp); }
int oru_seam_execvp(const char *file, char *const argv[]) { return ::execvp(file, argv); }

// Entries are positional, so this order must follow the fields of ts_oru_seams. No two fields
// share a type, so a misplaced entry fails to compile.
constexpr ts_oru_seams def_real_seams = {oru_seam_settimeofday, oru_seam_clock_settime, oru_seam_reboot,
                                         oru_seam_kill,         oru_seam_sync,          oru_seam_mount,
                                         oru_seam_umount2,      oru_seam_klogctl,       oru_seam_ioctl,
                                         oru_seam_fexecve,      oru_seam_execvp};

}  // namespace

// Copying a constexpr table makes this constant initialization, so the real calls are in place
// before any dynamic initializer can use them.
ts_oru_seams g_oru_seams = def_real_seams;

// One struct assignment restores all eleven entries together.
void oru_xapi_reset_seams() { g_oru_seams = def_real_seams; }
