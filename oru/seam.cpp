#include "oru/seam.h"

#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <csignal>

namespace {

int real_settimeofday(const struct timeval *tv, const struct timezone *tz) { return ::settimeofday(tv, tz); }
int real_clock_settime(clockid_t clock, const struct timespec *tp) { return ::clock_settime(clock, tp); }
int real_reboot(int command) { return ::reboot(command); }
int real_kill(pid_t pid, int signal) { return ::kill(pid, signal); }
void real_sync() { ::sync(); }
int real_mount(const char *source, const char *target, const char *type, unsigned long flags, const void *data) {
  return ::mount(source, target, type, flags, data);
}
int real_umount2(const char *target, int flags) { return ::umount2(target, flags); }
int real_klogctl(int type, char *buffer, int length) { return ::klogctl(type, buffer, length); }
int real_ioctl(int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); }
int real_execv(const char *path, char *const argv[]) { return ::execv(path, argv); }

constexpr ts_oru_seams k_real = {real_settimeofday, real_clock_settime, real_reboot, real_kill, real_sync,
                                 real_mount,        real_umount2,       real_klogctl, real_ioctl, real_execv};

}  // namespace

ts_oru_seams g_oru_seams = k_real;

void oru_xapi_reset_seams() { g_oru_seams = k_real; }
