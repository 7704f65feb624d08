// Start-up, dispatch and shut-down of the multi-call executable.
#include "source.zavez/zavez.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "oru/print.h"
#include "source.zavez/applet_table.h"
#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/interrupt_tty.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/network.h"
#include "source.zqapi/puts.h"

namespace {

// Adds each entry of g_zavez_applets to the global context list, storing back the list head each
// call returns and passing the hidden flag for hidden entries. Every later
// zqapi_search_main_context lookup depends on this having run first.
void register_applets() {
  for (const ts_zavez_applet &applet : g_zavez_applets) {
    g_zqapi_box = zqapi_add_main_context(g_zqapi_box, applet.hidden ? def_zqapi_main_context_hidden : 0,
                                         applet.main, applet.name, "zq", "", "/usr/bin");
  }
}

// readlink does not add a terminator, so the string is built from the returned length. An empty
// result, on failure or an empty link, makes zavez_install_links refuse to work.
std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

// The name a program was started under decides the applet; a word that names
// none is a typo, not a request for help.
bool is_usage_request(int argc, char **argv) {
  // With no word after the program name the listing is what was asked for, so the exit status is
  // 0.
  if (argc <= 1) return true;
  const char *word = argv[1];
  return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 || std::strcmp(word, "-help") == 0;
}

}  // namespace

// Two names per applet: for an applet "cp" it makes DIR/cp and DIR/zqcp. A name that is already a
// symbolic link is replaced. Any other file under that name only draws a warning and does not
// count as a failure. The loop keeps going after a failed link and returns 1 if any failed.
int zavez_install_links(const char *directory) {
  const std::string target = own_executable();
  if (target.empty() || directory == nullptr) {
    zqapi_printf("zavez: [ERROR] can not find the executable\n");
    return 1;
  }
  // EEXIST is accepted so an existing directory is reused; the mode applies only to a new one.
  if (mkdir(directory, 0755) != 0 && errno != EEXIST) {
    zqapi_printf("zavez: [ERROR] can not create %s: %s\n", directory, std::strerror(errno));
    return 1;
  }
  int failures = 0;
  for (const ts_zavez_applet &applet : g_zavez_applets) {
    for (const std::string &name : {std::string(applet.name), std::string("zq") + applet.name}) {
      const std::string link = std::string(directory) + "/" + name;
      struct stat st {};
      if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          zqapi_printf("zavez: [WARNING] %s exists and is not a link, left alone\n", link.c_str());
          continue;
        }
        // symlink fails on an existing name, so the old link must go first.
        unlink(link.c_str());
      }
      if (symlink(target.c_str(), link.c_str()) != 0) {
        zqapi_printf("zavez: [ERROR] can not link %s: %s\n", link.c_str(), std::strerror(errno));
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

// argv[1] chooses: "--install", then a registered applet name, else the usage listing.
int zavez_main(int argc, char **argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--install") == 0) {
      if (argc < 3) {
        zqapi_puts("usage: zavez --install DIR\n");
        return 1;
      }
      return zavez_install_links(argv[2]);
    }
    if (ts_zqapi_main_context *entry = zqapi_search_main_context(g_zqapi_box, argv[1]); entry != nullptr) {
      // The applet sees its own name as argv[0]: "zavez asfinfo x.asf" runs it with argc 2 and
      // argv {"asfinfo", "x.asf"}.
      return entry->main(argc - 1, argv + 1);
    }
  }
  zqapi_usage_main_context("zavez", g_zqapi_box);
  return is_usage_request(argc, argv) ? 0 : 1;
}

namespace {
// Kept at file scope so close_interrupt_tty, which takes no arguments, can serve as the hook run
// before zqupdate execs.
ts_zqapi_interrupt_tty *g_interrupt_tty = nullptr;
void close_interrupt_tty() { g_interrupt_tty = zqapi_close_interrupt_tty(g_interrupt_tty); }
}  // namespace

// Order matters: the console switches are set before anything prints, and the pseudo-terminal is
// opened before any applet runs. Teardown goes network, context list, terminal, exception dump,
// then the last console call.
int zavez_top_main(int argc, char **argv) {
  zqapi_default_signal();
  // The portable layer prints through the console, so its messages follow
  // the colour filter and the console switches like everyone else's.
  oru_xapi_set_print_hook(zqapi_puts);

  bool exception_check = false;
  bool update = false;
  bool use_interrupt_tty = false;
  if (ts_zqapi_argument *arguments = zqapi_open_argument(argc, argv); arguments != nullptr) {
    exception_check = zqapi_search_argument(arguments, "exception_check", 0) != nullptr;
    update = zqapi_search_argument(arguments, "update", 0) != nullptr;
    // Both switches are honoured in turn, so a disable given alongside the matching enable wins.
    if (zqapi_search_argument(arguments, "enable_ansi", 0) != nullptr) g_zqapi_ansi_filter = 0;
    if (zqapi_search_argument(arguments, "disable_ansi", 0) != nullptr) g_zqapi_ansi_filter = 1;
    if (zqapi_search_argument(arguments, "enable_console", 0) != nullptr) g_zqapi_disable_console = 0;
    if (zqapi_search_argument(arguments, "disable_console", 0) != nullptr) g_zqapi_disable_console = 1;
    if (zqapi_search_argument(arguments, "sync_console", 0) != nullptr) g_zqapi_sync_console = 1;
    use_interrupt_tty = zqapi_search_argument(arguments, "use_interrupt_tty", 0) != nullptr;
    zqapi_close_argument(arguments);
  }

  // An alias, so the update hook and the shutdown close the same handle and see it reset to null.
  ts_zqapi_interrupt_tty *&tty = g_interrupt_tty;
  if (use_interrupt_tty) {
    // Decide plain or coloured output on the real standard output, before
    // it becomes the pseudo-terminal.
    zqapi_puts("");
    tty = zqapi_open_interrupt_tty();
    if (tty == nullptr || zqapi_start_interrupt_tty(tty) != 1) {
      // The handle is reset to whatever the close returns, so the shutdown paths do not close it
      // twice.
      tty = zqapi_close_interrupt_tty(tty);
      ZQAPI_FAIL("can not use interrupt_tty");
    }
  }

  int result;
  // The update path skips applet registration and the network. zqupdate's 1 becomes exit status 0,
  // and anything else becomes 1.
  if (update) {
    g_zqupdate_before_exec = close_interrupt_tty;
    result = zqupdate_main(argc, argv) == 1 ? 0 : 1;
    tty = zqapi_close_interrupt_tty(tty);
    zqapi_dump_exception_ex((exception_check || g_zqapi_signal_report_pending != 0) ? 1 : 0);
    zqapi_puts(nullptr);
    return result;
  }

  // The start name is tried first, so a link named after an applet runs it directly. Only when
  // nothing matches does zavez_main look at argv[1].
  register_applets();
  const char *program_name = argc > 0 ? argv[0] : "zavez";
  ts_zqapi_main_context *entry = zqapi_search_main_context(g_zqapi_box, program_name);
  // The network is open around either path and closed before the context list is freed.
  zqapi_open_network();
  if (entry != nullptr) {
    result = entry->main(argc, argv);
  } else {
    result = zavez_main(argc, argv);
  }
  zqapi_close_network();
  g_zqapi_box = zqapi_free_main_context(g_zqapi_box);
  tty = zqapi_close_interrupt_tty(tty);
  zqapi_dump_exception_ex((exception_check || g_zqapi_signal_report_pending != 0) ? 1 : 0);
  zqapi_puts(nullptr);
  if (g_zqapi_console_lost != 0 && result == 0) {
    // The applet ended on the break a closed pipe raised: its output did not
    // arrive, so the run did not do what was asked.
    std::fputs("zavez: [ERROR] standard output closed: output lost\n", stderr);
    result = 1;
  }
  return result;
}
