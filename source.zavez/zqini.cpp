// Parses each INI file (or stream URL) named on the command line and prints
// the environment entries, sections and entries it found.
#include <climits>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/ini.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// Printed with the program name when the options are invalid or no file is named.
constexpr const char *def_usage =
    "Usage: %s <file> [<file>...] [-max_buffer_size <size>] [-alias | -use_alias] [-use_keyword] [-no_line] "
    "[-linear] [-use_load_env | -env] [-debug_level <level>]\n";

// Copied into each file's INI parser before it loads; the debug level defaults to 100000.
struct ini_options {
  t_zqapi_int debug_level = 100000;
  t_zqapi_uint max_buffer_size = def_zqapi_ini_max_buffer_size;
  bool use_alias = false;
  bool use_keyword = false;
  bool no_line = false;
  bool linear = false;
  bool use_env = false;
};

// With a colour, the escape and the reset sit inside the quotes: quoted("a", "\33[1;33m") gives
// "\"\33[1;33ma\33[0m\"".
std::string quoted(const char *text, const char *colour) {
  if (colour == nullptr) return zqapi_format("\"%s\"", text);
  return zqapi_format("\"%s%s\33[0m\"", colour, text);
}

// An env flag wins over a keyword flag, so a node with both is shown green. The value is appended
// after '=' only when present, and in magenta when it was substituted.
std::string name_text(const ts_zqapi_ini_node *node) {
  const char *colour = nullptr;
  if ((node->flags & def_zqapi_ini_flag_env) != 0) {
    colour = "\33[1;32m";
  } else if ((node->flags & def_zqapi_ini_flag_keyword) != 0) {
    colour = "\33[1;36m";
  }
  std::string out = quoted(node->name, colour);
  if (node->value != nullptr) {
    out += '=';
    out += quoted(node->value, (node->flags & def_zqapi_ini_flag_substituted) != 0 ? "\33[1;35m" : nullptr);
  }
  return out;
}

// Walks the environment list from env_head, one "ENV" line per entry.
void print_env(const ts_zqapi_ini *ini) {
  for (const ts_zqapi_ini_node *env = ini->info->env_head; env != nullptr; env = env->next) {
    zqapi_printf("%3s: %s\n", "ENV", name_text(env).c_str());
  }
}

void print_sections(const ts_zqapi_ini *ini, const ini_options &o) {
  // Gives the "%3lu: " line-number prefix, or nothing under -no_line.
  const auto column = [&o](unsigned long line) { return !o.no_line ? zqapi_format("%3lu: ", line) : std::string(); };
  // Each section prints a header "[name:value]"; the name or the ":value" part is left out when
  // null.
  for (const ts_zqapi_ini_section *section = ini->info->section_head; section != nullptr; section = section->next) {
    std::string text = column(section->line) + "[";
    if (section->name != nullptr) text += quoted(section->name, "\33[1;33m");
    if (section->value != nullptr) {
      text += ':';
      text += quoted(section->value, (section->flags & def_zqapi_ini_flag_substituted) != 0 ? "\33[1;35m" : nullptr);
    }
    text += "]\n";
    zqapi_puts(text.c_str());
    // One output line per source line of entries.
    const ts_zqapi_ini_node *node = section->node;
    while (node != nullptr) {
      text = column(node->line) + name_text(node);
      const ts_zqapi_ini_node *next = node->section_next;
      for (; next != nullptr && next->line == node->line; next = next->section_next) {
        // The -linear break is followed by five spaces, the width of the "%3lu: " prefix, so
        // joined entries line up under the first one.
        text += o.linear ? "\n     " : ", ";
        text += name_text(next);
      }
      text += '\n';
      zqapi_puts(text.c_str());
      node = next;
    }
  }
}

}  // namespace

int zqini_main(int argc, char **argv) {
  ts_zqapi_argument *args = zqapi_open_argument(argc, argv);
  if (args == nullptr) return 1;
  ini_options o;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level", o.debug_level, INT_MIN, INT_MAX),
      zqapi_option_number("max_buffer_size", o.max_buffer_size, 0, UINT_MAX, def_zqapi_option_decimal_or_hex),
      zqapi_option_flag("use_alias|alias", o.use_alias),
      zqapi_option_flag("use_keyword", o.use_keyword),
      zqapi_option_flag("no_line|noline", o.no_line),
      zqapi_option_flag("linear", o.linear),
      zqapi_option_flag("use_load_env|env", o.use_env),
  };
  const bool valid = zqapi_read_options(args, options, "ini") == 1;
  const char *first = zqapi_notouch_argument(args, 0);
  if (!valid || first == nullptr) {
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "ini";
    zqapi_printf(def_usage, program);
    zqapi_close_argument(args);
    return 1;
  }

  bool all_loaded = true;
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *file = zqapi_notouch_argument(args, index);
    if (file == nullptr) break;
    // A fresh parser is opened per file. If it cannot be opened, the remaining files are skipped
    // and the run fails.
    ts_zqapi_ini *ini = zqapi_open_ini();
    if (ini == nullptr) {
      all_loaded = false;
      break;
    }
    ini->debug_level = o.debug_level;
    ini->config->max_buffer_size = o.max_buffer_size;
    ini->config->use_alias = o.use_alias ? 1 : 0;
    ini->config->use_keyword = o.use_keyword ? 1 : 0;
    // The two variables are set before load_env, and the environment is printed before the file
    // loads.
    if (o.use_env) {
      ini->set_env(ini, "__zqapi_version__", zqapi_version_string());
      ini->set_env(ini, "__this__", file);
      ini->load_env(ini);
      print_env(ini);
    }
    // A failed load still prints whatever sections were parsed, but it makes the exit status 1.
    if (ini->load(ini, file) != 1) all_loaded = false;
    print_sections(ini, o);
    // The handle is replaced by the result of zqapi_close_ini.
    ini = zqapi_close_ini(ini);
  }
  // A break during the run counts as failure, even when every file loaded.
  if (corvex_get_global_break() != 0) all_loaded = false;
  zqapi_close_argument(args);
  return all_loaded ? 0 : 1;
}
