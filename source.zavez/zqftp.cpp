// cftp: downloads every URL given with the FTP client's simple download into
// the current folder.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/ftp.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

namespace {

// Printed with the program name for %s when the options fail to parse or no URL is given.
constexpr const char *def_usage =
    "Usage: %s <\"ftp\"|\"kvf\">[@<transfer mode>]://[<user>[:<password>]@]<host>[:<port>][/<path>]/<file> ... "
    "[-passive | -active] [-mode <mode>] [-retry <count>] [-loop] [-bitrate <bitrate>] [-noburst]\n"
    "  <transfer mode>: \"active\" or \"passive\"\n";

// Filled in by the option table in zqftp_main and read by every attempt in download. The defaults
// give active mode, file mode 0644 and a retry of -1, which means a failed download is never
// retried.
struct ftp_settings {
  t_zqapi_int debug_level = 0;
  bool passive = false;
  bool active = false;
  t_zqapi_int mode = 0644;
  bool dalmor_sftp = false;
  bool kvf = false;
  t_zqapi_int retry = -1;
  bool disable_auto_transfer = false;
  t_zqapi_int data_port = -1;
  bool loop = false;
  t_zqapi_uint64 bitrate = 0;
  bool noburst = false;
};

// The prompts keep the default (already in buffer) on no terminal, EOF or an
// empty line.
t_zqapi_int prompt_user(ts_zqapi_ftp *, char *buffer, t_zqapi_size size) {
  // Off a terminal the buffer is left unchanged, and either way the prompt reports 1 to the FTP
  // client.
  if (isatty(STDIN_FILENO) == 0) return 1;
  zqapi_read_terminal_line("\33[1;33minput user name\33[0m: ", buffer, size, true);
  return 1;
}

t_zqapi_int prompt_password(ts_zqapi_ftp *, char *buffer, t_zqapi_size size) {
  if (isatty(STDIN_FILENO) == 0) return 1;
  zqapi_read_terminal_line("\33[1;33minput password\33[0m: ", buffer, size, false);
  return 1;
}

// One URL with its retries; true when a download succeeded.
bool download(const ftp_settings &s, const char *url) {
  // Each attempt opens and closes its own FTP session. With retry 2 there are at most three
  // attempts: attempts 0 and 1 fail and sleep, and attempt 2 fails with 2 >= 2 and gives up.
  for (t_zqapi_int attempt = 0;; ++attempt) {
    ts_zqapi_ftp *ftp = zqapi_open_ftp();
    if (ftp == nullptr) return false;
    ftp->debug_level = s.debug_level;
    // Passive is chosen only with -passive and without -active, so giving both flags, or neither,
    // selects active mode.
    ftp->transfer_mode = s.passive && !s.active ? def_zqapi_ftp_passive_mode : def_zqapi_ftp_active_mode;
    ftp->auto_transfer = s.disable_auto_transfer ? 0 : 1;
    ftp->data_port = s.data_port;
    ftp->bitrate = s.bitrate;
    ftp->burst = s.noburst ? 0 : 1;
    // Either secure flag overrides the transfer mode and auto-transfer settings made above: secure
    // mode 2, always passive, with auto transfer off.
    if (s.dalmor_sftp || s.kvf) {
      ftp->secure_mode = 2;
      ftp->transfer_mode = def_zqapi_ftp_passive_mode;
      ftp->auto_transfer = 0;
    }
    ftp->user_prompt = prompt_user;
    ftp->password_prompt = prompt_password;
    const bool ok = ftp->simple_download(ftp, s.mode, url) == 1;
    // The code and message are taken before zqapi_close_ftp, so the error report never reads the
    // closed session.
    const t_zqapi_int code = ftp->code;
    const std::string text = ftp->code_message;
    zqapi_close_ftp(ftp);
    if (ok) {
      zqapi_puts("simple download : OK\n");
      return true;
    }
    zqapi_printf("can not simple download [%03d %s]\n", static_cast<int>(code), text.c_str());
    zqapi_printf("\33[1;31mftp error\33[0m (retry_count=\33[1;37m%d\33[0m/\33[1;37m%d\33[0m)\n",
                 static_cast<int>(attempt), static_cast<int>(s.retry));
    // Gives up when retries are disabled (negative), the attempts are used up, or a global break
    // is set.
    if (s.retry < 0 || attempt >= s.retry || corvex_get_global_break() != 0) return false;
    // A sleep result of 0 also ends the retries without another attempt.
    if (corvex_sleep_ms(1000) == 0) return false;
  }
}

}  // namespace

int zqftp_main(int argc, char **argv) {
  ts_zqapi_argument *args = zqapi_open_argument(argc, argv);
  if (args == nullptr) return 1;
  ftp_settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level|debug", s.debug_level, INT_MIN, INT_MAX),
      zqapi_option_flag("passive", s.passive),
      zqapi_option_flag("active", s.active),
      zqapi_option_number("mode", s.mode, 0, 07777),
      zqapi_option_flag("dalmor_sftp", s.dalmor_sftp),
      zqapi_option_flag("kvf|kvf1", s.kvf),
      zqapi_option_number("retry", s.retry, -1, INT_MAX),
      zqapi_option_flag("disable_auto_transfer", s.disable_auto_transfer),
      zqapi_option_number("data_port", s.data_port, -1, 65535),
      zqapi_option_flag("loop", s.loop),
      zqapi_option_number("bitrate", s.bitrate, 0, UINT64_MAX),
      zqapi_option_flag("noburst", s.noburst),
  };
  const bool valid = zqapi_read_options(args, options, "cftp") == 1;
  // Bad options, or no positional URL, print the usage and exit with 1.
  if (!valid || zqapi_notouch_argument(args, 0) == nullptr) {
    zqapi_printf(def_usage, argc > 0 && argv[0] != nullptr ? argv[0] : "cftp");
    zqapi_close_argument(args);
    return 1;
  }
  bool all = true;
  // URLs are taken in order until none remain or a break is set; a failed URL does not stop the
  // later ones.
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *url = zqapi_notouch_argument(args, index);
    if (url == nullptr) break;
    bool ok = download(s, url);
    // -loop fetches the same URL again after each success, a second apart.
    while (ok && s.loop && corvex_get_global_break() == 0 && corvex_sleep_ms(1000) == 1) ok = download(s, url);
    if (!ok) all = false;
  }
  zqapi_close_argument(args);
  // Exit 0 only when every URL succeeded and no break was raised.
  return all && corvex_get_global_break() == 0 ? 0 : 1;
}
