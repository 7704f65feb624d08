// Parses each INI file (or stream URL) named on the command line and prints
// the environment entries, sections and entries it found.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/ini.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

constexpr const char *k_usage =
    "Usage: %s <file> [<file>...] [-max_buffer_size <size>] [-alias | -use_alias] [-use_keyword] [-no_line] "
    "[-linear] [-use_load_env | -env] [-debug_level <level>]\n";

struct ini_options {
  long debug_level = 100000;
  unsigned long max_buffer_size = def_zqapi_ini_max_buffer_size;
  bool use_alias = false;
  bool use_keyword = false;
  bool line_column = true;
  bool linear = false;
  bool use_env = false;
};

bool has_option(ts_zqapi_argument *args, const char *name) {
  return zqapi_search_argument(args, name, 0) != nullptr;
}

// Reads the number after option `name`; false (with a message) when it is
// missing or not a number in [low, high].
bool number_option(ts_zqapi_argument *args, const char *name, long long low, long long high, long long &out) {
  if (!has_option(args, name)) return true;
  const char *text = zqapi_search_argument(args, name, 1);
  if (text != nullptr) {
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 0);
    if (errno == 0 && end != text && *end == '\0' && value >= low && value <= high) {
      out = value;
      return true;
    }
  }
  zqapi_printf("ini: [ERROR] option -%s needs a number from %lld to %lld\n", name, low, high);
  return false;
}

std::string quoted(const char *text, const char *colour) {
  if (colour == nullptr) return zqapi_format("\"%s\"", text);
  return zqapi_format("\"%s%s\33[0m\"", colour, text);
}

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

void print_env(const ts_zqapi_ini *ini) {
  for (const ts_zqapi_ini_node *env = ini->info->env_head; env != nullptr; env = env->next) {
    zqapi_printf("%3s: %s\n", "ENV", name_text(env).c_str());
  }
}

void print_sections(const ts_zqapi_ini *ini, const ini_options &o) {
  const auto column = [&o](unsigned long line) { return o.line_column ? zqapi_format("%3lu: ", line) : std::string(); };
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
  long long number = o.debug_level;
  bool valid = number_option(args, "debug_level", INT_MIN, INT_MAX, number);
  o.debug_level = static_cast<long>(number);
  number = o.max_buffer_size;
  valid = number_option(args, "max_buffer_size", 0, UINT_MAX, number) && valid;
  o.max_buffer_size = static_cast<unsigned long>(number);
  o.use_alias = has_option(args, "use_alias") || has_option(args, "alias");
  o.use_keyword = has_option(args, "use_keyword");
  o.line_column = !(has_option(args, "no_line") || has_option(args, "noline"));
  o.linear = has_option(args, "linear");
  o.use_env = has_option(args, "use_load_env") || has_option(args, "env");

  const char *first = zqapi_notouch_argument(args, 0);
  if (!valid || first == nullptr) {
    if (first == nullptr) {
      const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "ini";
      zqapi_printf(k_usage, program);
    }
    zqapi_close_argument(args);
    return 1;
  }

  bool all_loaded = true;
  for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
    const char *file = zqapi_notouch_argument(args, index);
    if (file == nullptr) break;
    ts_zqapi_ini *ini = zqapi_open_ini();
    if (ini == nullptr) {
      all_loaded = false;
      break;
    }
    ini->debug_level = static_cast<t_zqapi_int>(o.debug_level);
    ini->config->max_buffer_size = static_cast<t_zqapi_uint>(o.max_buffer_size);
    ini->config->use_alias = o.use_alias ? 1 : 0;
    ini->config->use_keyword = o.use_keyword ? 1 : 0;
    if (o.use_env) {
      ini->set_env(ini, "__zqapi_version__", zqapi_version_string());
      ini->set_env(ini, "__this__", file);
      ini->load_env(ini);
      print_env(ini);
    }
    if (ini->load(ini, file) != 1) all_loaded = false;
    print_sections(ini, o);
    ini = zqapi_close_ini(ini);
  }
  if (corvex_get_global_break() != 0) all_loaded = false;
  zqapi_close_argument(args);
  return all_loaded ? 0 : 1;
}
