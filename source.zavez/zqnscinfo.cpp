// nscinfo: prints every entry of NSC station files, the ASF header of each
// format read through the header reader, and can write a format's header to
// a file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// Printed with the program name when option parsing fails or no station file is named.
constexpr const char *def_usage = "Usage: %s <file> [<file>...] [-dump_header <filename>]\n";
// Passed both to the station-file loader and to the ASF header reader.
constexpr t_zqapi_int def_parse_debug_level = 10000;
// Hex dump layout: ten spaces of indent and sixteen bytes per line.
constexpr int def_dump_indent = 10;
constexpr t_zqapi_size def_dump_width = 16;

// Turns a null string into an empty one so that printf never receives null.
const char *shown(const char *text) { return text != nullptr ? text : ""; }

// The section name is compared without regard to case, and a node without a section never matches.
bool in_section(const ts_zqapi_nsc_node *node, const char *name) {
  return node->section != nullptr && strcasecmp(node->section, name) == 0;
}

// The dump file is truncated for every format written, so a dump file that
// is also one of the station files would destroy it before it is read.
bool names_an_input(ts_zqapi_argument *args, const char *dump_path) {
  // A dump file that does not exist yet cannot collide. Otherwise device and inode are compared,
  // so another path to the same file is caught too; inputs that fail stat are skipped.
  struct stat dump {};
  if (::stat(dump_path, &dump) != 0) return false;
  for (t_zqapi_int index = 0;; ++index) {
    const char *file = zqapi_notouch_argument(args, index);
    if (file == nullptr) return false;
    struct stat input {};
    if (::stat(file, &input) == 0 && input.st_dev == dump.st_dev && input.st_ino == dump.st_ino) return true;
  }
}

// Offset, sixteen bytes in hexadecimal and as characters, per line.
void hex_dump(const unsigned char *data, t_zqapi_size size) {
  // Stops early on a global break. For size 20 two lines are printed, and the second pads its
  // twelve missing bytes with blanks so the character column stays aligned.
  for (t_zqapi_size at = 0; at < size && corvex_get_global_break() == 0; at += def_dump_width) {
    std::string line = zqapi_format("%*s%08lX ", def_dump_indent, "", static_cast<unsigned long>(at));
    std::string chars;
    for (t_zqapi_size i = 0; i < def_dump_width; ++i) {
      // An extra space splits the eight low and eight high bytes.
      if (i == def_dump_width / 2) line += ' ';
      if (at + i < size) {
        const unsigned char byte = data[at + i];
        line += zqapi_format(" %02X", byte);
        // Only printable ASCII (0x20 to 0x7E) is shown as itself; every other byte is shown as
        // '.'.
        chars += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
      } else {
        line += "   ";
      }
    }
    line += "  |" + chars + "|\n";
    zqapi_puts(line.c_str());
  }
}

// Prints the node's section and name, a hex dump of its data, and its byte count.
void print_binary(const ts_zqapi_nsc_node *node) {
  zqapi_printf("b[%s] <%s>={\n", shown(node->section), shown(node->name));
  hex_dump(node->data, node->size);
  zqapi_printf("} %lu bytes\n", static_cast<unsigned long>(node->size));
}

// Writes a format's data to the dump file (created or truncated); false when
// it could not be written whole.
bool dump_header(const char *path, const ts_zqapi_nsc_node *node) {
  // The same path is truncated for every format written, so after a run it holds only the last
  // format dumped.
  const int fd = zqapi_open_output(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = false;
  // If the open fails, written stays false and the error path below reports it.
  if (ZQAPI_CHECK(fd != -1, "s_dump_handle != ((__t_zqapi_int__)(-1))")) {
    written = zqapi_write_all(fd, node->data, node->size) == static_cast<t_zqapi_ssize>(node->size);
    // A failed close also counts as an incomplete write.
    if (::close(fd) != 0) written = false;
  }
  if (!written) {
    // errno is saved first because the failure and print calls that follow may change it.
    const int error = errno;
    ZQAPI_FAIL("can not dump header");
    zqapi_printf("nscinfo: [ERROR] can not dump header to \"%s\" (%s)\n", path, std::strerror(error));
    return false;
  }
  zqapi_printf("nscinfo: [MESSAGE] dump header %lu bytes\n", static_cast<unsigned long>(node->size));
  return true;
}

// A format: its ASF header read (and printed) by the header reader; the
// bytes as well when that fails.
bool print_format(const ts_zqapi_nsc_node *node, const char *dump_path) {
  zqapi_printf("h[%s] <%s>={\n", shown(node->section), shown(node->name));
  // The header reader runs first, so its output appears inside the braces. The dump is attempted
  // whether or not the read succeeded.
  const bool read = g_zqapi_nsc_read_header(node->data, node->size, def_parse_debug_level, nullptr) == 1;
  const bool dumped = dump_path == nullptr || dump_header(dump_path, node);
  zqapi_printf("} %lu bytes (\33[1;33mkey\33[0m=\33[1;37m%04lX\33[0mH)\n", static_cast<unsigned long>(node->size),
               static_cast<unsigned long>(node->key));
  // A failed header read only adds a hex dump. The result reflects the dump alone, so an
  // unreadable header does not fail the run.
  if (!read) print_binary(node);
  return dumped;
}

bool print_entry(const ts_zqapi_nsc_node *node, const char *dump_path) {
  const char *section = shown(node->section);
  const char *name = shown(node->name);
  // None, string and number entries are printed by type and need no section check.
  switch (node->type) {
    case def_zqapi_nsc_type_none:
      zqapi_printf("n[%s] <%s>=none\n", section, name);
      return true;
    case def_zqapi_nsc_type_string:
      zqapi_printf("S[%s] <%s>=<%s>\n", section, name, shown(node->value));
      return true;
    case def_zqapi_nsc_type_number:
      zqapi_printf("v[%s] <%s>=<%08llXH(%llu)>\n", section, name, static_cast<unsigned long long>(node->number),
                   static_cast<unsigned long long>(node->number));
      return true;
    default:
      break;
  }
  // For other entries, text in the address or description sections is printed as a string.
  if (node->text != nullptr && (in_section(node, "address") || in_section(node, "description"))) {
    zqapi_printf("s[%s] <%s>=<%s>\n", section, name, node->text);
    return true;
  }
  // Only a non-empty entry in the formats section whose name starts with "format" (any case) goes
  // to the header reader. Everything else falls through to a hex dump.
  if (node->size > 0 && in_section(node, "formats") && strncasecmp(name, "format", 6) == 0) {
    return print_format(node, dump_path);
  }
  (void)ZQAPI_CHECK(node->size > 0, "s_node->size > ((__t_zqapi_size__)0)");
  print_binary(node);
  return true;
}

}  // namespace

int zqnscinfo_main(int argc, char **argv) {
  ts_zqapi_argument *args = zqapi_open_argument(argc, argv);
  if (args == nullptr) return 1;
  const char *dump_path = nullptr;
  const ts_zqapi_option options[] = {
      zqapi_option_text("dump_header|f", dump_path),
  };
  // zqapi_read_options is called here, before the first positional argument is read.
  const t_zqapi_int read = zqapi_read_options(args, options, "nscinfo");
  const char *first = zqapi_notouch_argument(args, 0);
  if (read != 1 || first == nullptr) {
    zqapi_printf(def_usage, argc > 0 && argv[0] != nullptr ? argv[0] : "nscinfo");
    zqapi_close_argument(args);
    // With valid options but no file, the usage is printed and the exit status is 0; bad options
    // give 1.
    return read == 1 ? 0 : 1;
  }
  // The collision check runs before any station file is opened, so no input is truncated.
  if (dump_path != nullptr && names_an_input(args, dump_path)) {
    zqapi_printf("nscinfo: [ERROR] the dump file \"%s\" is one of the station files\n", dump_path);
    zqapi_close_argument(args);
    return 1;
  }

  bool all_read = true;
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *file = zqapi_notouch_argument(args, index);
    if (file == nullptr) break;
    zqapi_printf("file: \"\33[1;32m%s\33[0m\"\n", file);
    // A file that fails to load marks the run as failed, and the loop goes on to the next file.
    ts_zqapi_nsc *nsc = zqapi_load_nsc(file, def_parse_debug_level);
    if (nsc == nullptr) {
      all_read = false;
    } else {
      for (const ts_zqapi_nsc_node *node = nsc->head; node != nullptr && corvex_get_global_break() == 0;
           node = node->next) {
        // Entries are printed in list order. A failed header dump marks the run as failed but does
        // not stop the listing.
        if (!print_entry(node, dump_path)) all_read = false;
      }
      zqapi_close_nsc(nsc);
    }
    // A blank line separates the output of each file, including files that failed to load.
    zqapi_puts("\n");
  }
  // A break makes the exit status 1, even if every file was read.
  if (corvex_get_global_break() != 0) all_read = false;
  zqapi_close_argument(args);
  return all_read ? 0 : 1;
}
