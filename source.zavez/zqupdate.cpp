// update: downloads the update program from the update server over FTP (or
// its enciphered "kvf" variant) into /tmp and runs it in place of this
// process, with the same command line.
//
// /tmp is writable by everyone, so the program is written under a fresh
// temporary name, checked against the size the server announced, and the
// very file written is run through its descriptor: a partial download, or a
// file someone else put under that name, never runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oru/seam.h"
#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/ftp.h"
#include "source.zqapi/network.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

extern char **environ;

namespace {

// The built-in update account and where things go.
constexpr const char *def_zqupdate_user = "zqupdate";
constexpr const char *def_zqupdate_password = "942731";
constexpr const char *def_zqupdate_manager = "project/zqapi/distfiles/zavez_update";
constexpr const char *def_zqupdate_folder = "/tmp";
constexpr t_zqapi_int def_zqupdate_mode = 0755;

struct update_settings {
  t_zqapi_int debug_level = 0;
  bool kvf = false;
  bool passive = false;
  bool active = false;
  const char *server = nullptr;
  const char *user = nullptr;
  const char *password = nullptr;
  const char *manager = def_zqupdate_manager;
};

// Asked only when a user was named without a password; without a terminal
// the client's default stays.
t_zqapi_int prompt_password(ts_zqapi_ftp *, char *buffer, t_zqapi_size size) {
  if (isatty(STDIN_FILENO) == 0) return 1;
  zqapi_read_terminal_line("\33[1;33minput password\33[0m: ", buffer, size, false);
  return 1;
}

// A host[:port] that the URL carries as it is: no user part, path or options.
bool plain_server(const char *server) {
  if (server == nullptr || server[0] == '\0') return false;
  for (const char *p = server; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || std::strchr("/@?#\\", *p) != nullptr) return false;
  return true;
}

// Runs the downloaded program; returns only when that failed.
void run_program(int fd, t_zqapi_uint64 size, const std::string &name, int argc, char **argv) {
  struct stat written {};
  if (fstat(fd, &written) != 0 || !S_ISREG(written.st_mode) || static_cast<t_zqapi_uint64>(written.st_size) != size) {
    ZQAPI_FAIL("downloaded zavez_update changed before it could run");
    return;
  }
  std::vector<char *> arguments(argv, argv + (argc > 0 ? argc : 0));
  arguments.push_back(nullptr);
  // Inherited on purpose: a script is started as /dev/fd/N, which must
  // still be open when its interpreter reads it.
  fcntl(fd, F_SETFD, 0);
  g_oru_seams.fexecve(fd, arguments.data(), environ);
  if (errno != ENOSYS) return;
  // No way to run a descriptor here (old kernel, no /proc): by name, once
  // the name is seen to hold the very file written.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::string path = std::string(def_zqupdate_folder) + "/" + name;
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != written.st_dev ||
      named.st_ino != written.st_ino) {
    ZQAPI_FAIL("zavez_update was replaced before it could run");
    return;
  }
  g_oru_seams.execvp(path.c_str(), arguments.data());
}

}  // namespace

void (*g_zqupdate_before_exec)() = nullptr;

int zqupdate_main(int argc, char **argv) {
  zqapi_open_network();
  zqapi_puts("downloading zavez_update...\n\n");

  update_settings s;
  bool exception_check = false;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level", s.debug_level, INT_MIN, INT_MAX),
      zqapi_option_flag("kvf", s.kvf),
      zqapi_option_flag("passive", s.passive),
      zqapi_option_flag("active", s.active),
      zqapi_option_text("s|server", s.server),
      zqapi_option_text("u|user", s.user),
      zqapi_option_text("p|pwd|password", s.password),
      zqapi_option_text("um|update_manager", s.manager),
      zqapi_option_flag("exception_check", exception_check),
  };
  // The texts read point into the list: it stays open while they are used.
  std::unique_ptr<ts_zqapi_argument, decltype(&zqapi_close_argument)> args(zqapi_open_argument(argc, argv),
                                                                           zqapi_close_argument);
  const bool valid = args != nullptr && zqapi_read_options(args.get(), options, "update") == 1;
  const std::string default_server =
      s.kvf ? std::string(def_zqupdate_host) + ":" + std::to_string(def_zqupdate_kvf_port) : def_zqupdate_host;
  const std::string server = s.server != nullptr ? s.server : default_server;
  const std::string manager = s.manager != nullptr ? s.manager : "";
  const auto slash = manager.rfind('/');
  const std::string program = slash == std::string::npos ? manager : manager.substr(slash + 1);
  if (!valid || !ZQAPI_CHECK(plain_server(server.c_str()), "update server is not host[:port]") ||
      !ZQAPI_CHECK(!program.empty() && manager.find('?') == std::string::npos, "update program path is not a file")) {
    zqapi_close_network();
    return -1;
  }

  if (chdir(def_zqupdate_folder) != 0) {
    ZQAPI_FAIL("can not chdir to /tmp");
    zqapi_close_network();
    return -1;
  }
  ts_zqapi_ftp *ftp = zqapi_open_ftp();
  if (ftp == nullptr) {
    ZQAPI_FAIL("can not open ftp handle");
    zqapi_close_network();
    return -1;
  }
  ftp->debug_level = s.debug_level;
  if (!(s.active && !s.passive)) ftp->transfer_mode = def_zqapi_ftp_passive_mode;
  // User and password go to the client apart from the URL: a password may
  // hold any character a URL would split at.
  ts_zqapi_ftp_download_options download;
  download.user = s.user != nullptr ? s.user : def_zqupdate_user;
  download.password = s.user != nullptr ? s.password : def_zqupdate_password;
  if (download.password == nullptr) ftp->password_prompt = prompt_password;
  download.exact_size = true;
  download.keep = true;
  const std::string url = std::string(s.kvf ? "kvf" : "ftp") + "://" + server + "/" + manager;
  const bool downloaded = zqapi_ftp_simple_download_ex(ftp, def_zqupdate_mode, url.c_str(), &download) == 1 &&
                          download.kept_fd >= 0;
  bool ok = downloaded && download.kept_name == program;
  if (!ok)
    ZQAPI_FAIL("zavez_update download error");
  else
    zqapi_puts("\n");
  ftp = zqapi_close_ftp(ftp);
  zqapi_close_network();
  if (ok) {
    zqapi_dump_exception_ex((exception_check || g_zqapi_signal_report_pending != 0) ? 1 : 0);
    zqapi_puts(nullptr);
  }
  if (corvex_get_global_break() != 0) {
    ZQAPI_FAIL("cancel update");
    ok = false;
  }
  if (!ok) {
    if (download.kept_fd >= 0) close(download.kept_fd);
    return -1;
  }
  args.reset();
  if (g_zqupdate_before_exec != nullptr) g_zqupdate_before_exec();
  run_program(download.kept_fd, download.kept_size, download.kept_name, argc, argv);
  ZQAPI_FAIL("can not exec");
  zqapi_puts(nullptr);
  std::exit(1);
}
