// The update's last step seen through the exec seam: what it hands to the
// kernel is the descriptor of the very file written, with the process's own
// arguments; where a descriptor cannot be run, the name is run only while it
// still holds that file.  Runs in a private mount and network namespace (a
// tmpfs on /tmp), each update in a child process as it would replace itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "oru/seam.h"
#include "source.zavez/applets.h"
#include "tests/support/files.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/netns.h"

namespace {

constexpr const char *k_marker = "ZQ_UPDATE_SEAM_NS";
constexpr const char *k_record = "/tmp/exec-record";
const std::string k_program = "#!/bin/sh\necho the program\n";

void record(const std::string &text) { support::write_file(k_record, text); }

std::string arguments_of(char *const argv[]) {
  std::string text;
  for (int i = 0; argv[i] != nullptr; ++i) text += std::string("[") + argv[i] + "]";
  return text;
}

// As a successful exec: the record is written and the process is gone.
int fake_fexecve(int fd, char *const argv[], char *const[]) {
  struct stat info {}, named {};
  fstat(fd, &info);
  const bool same = lstat("/tmp/zavez_update", &named) == 0 && named.st_ino == info.st_ino;
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  const bool read_all = pread(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
  const bool inherited = (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
  record(std::string("fexecve ") + arguments_of(argv) + " mode " + mode + (same ? " named" : "") +
         (read_all && content == k_program ? " content" : "") + (inherited ? " inherited" : ""));
  _exit(7);
}

// A kernel without a way to run a descriptor.
int no_fexecve(int, char *const[], char *const[]) {
  errno = ENOSYS;
  return -1;
}

// The same, and meanwhile someone puts another file under the name.
int swapping_no_fexecve(int, char *const[], char *const[]) {
  support::write_file("/tmp/other", "#!/bin/sh\necho someone else\n");
  rename("/tmp/other", "/tmp/zavez_update");
  errno = ENOSYS;
  return -1;
}

int fake_execvp(const char *file, char *const argv[]) {
  record(std::string("execvp ") + file + " " + arguments_of(argv));
  _exit(8);
}

struct run_result {
  int status = -1;
  std::string record;
};

// One update in a child process with the given seams.
run_result update(int port, int (*fexecve)(int, char *const[], char *const[])) {
  std::remove(k_record);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    g_oru_seams.fexecve = fexecve;
    g_oru_seams.execvp = fake_execvp;
    const std::string server = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> words = {"zavez", "-update", "-s", server};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    _exit(zqupdate_main(static_cast<int>(words.size()), argv.data()) == -1 ? 1 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run_result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.record = support::read_file(k_record);
  return r;
}

TEST(UpdateExec, RunsTheFileJustWrittenOrNothing) {
  if (!support::inside_namespace(k_marker)) {
#ifdef ZAVEZ_TEST_EMULATED
    GTEST_SKIP() << "namespaces need the native build";
#endif
    REQUIRE_FTP_PEERS();
    REQUIRE_PEER("unshare -rmn sh -c 'mount -t tmpfs none /tmp'");
    const support::rerun_result r = support::rerun_in_namespace(
        "mount -t tmpfs none /tmp\nip link set lo up", std::string(k_marker) + "=1",
        "UpdateExec.RunsTheFileJustWrittenOrNothing", 90, "-rmn");
    EXPECT_EQ(r.status, 0) << r.log;
    return;
  }
  const std::string root = support::temp_dir();
  const std::string folder = root + "/project/zqapi/distfiles";
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  support::write_file(folder + "/zavez_update", k_program);
  ftp_peers::odd server;
  ASSERT_TRUE(server.start(root, root, "normal"));

  struct row {
    const char *name;
    int (*fexecve)(int, char *const[], char *const[]);
    int status;
    std::string record;
  };
  const std::string args = "[zavez][-update][-s][127.0.0.1:" + std::to_string(server.port()) + "]";
  const row rows[] = {
      // The descriptor of the file now named /tmp/zavez_update, its bytes,
      // mode 0755, left open across the exec (a script is read through it).
      {"descriptor", fake_fexecve, 7, "fexecve " + args + " mode 755 named content inherited"},
      // No descriptor exec: the name, still holding the file written.
      {"by name", no_fexecve, 8, "execvp /tmp/zavez_update " + args},
      // The name changed hands after the download: nothing runs.
      {"swapped", swapping_no_fexecve, 1, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::remove("/tmp/zavez_update");
    const run_result got = update(server.port(), r.fexecve);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.record, r.record);
  }
}

}  // namespace
