// The INI reader on arbitrary bytes: no crash, no leak, and the records must
// not depend on how the text was cut into pushes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/ini.h"

namespace {

// The \x01 separator keeps adjacent fields from running together in the record string.
void add(std::string &out, const char *text) {
  out += text != nullptr ? text : "(null)";
  out += '\x01';
}

std::string parse(const std::uint8_t *data, std::size_t size, std::size_t piece, bool alias, t_zqapi_int &result) {
  ts_zqapi_ini *ini = zqapi_open_ini();
  ini->config->use_alias = alias ? 1 : 0;
  // Both parses get the same environment, one variable with a value and one with none.
  ini->set_env(ini, "HOME", "/root");
  ini->set_env(ini, "E", nullptr);
  // A result of 2 means keep pushing; the loop stops at the first other result.
  result = 2;
  for (std::size_t at = 0; at < size && result == 2;) {
    // A piece of 0 pushes the whole remainder at once.
    const std::size_t length = (piece == 0 || piece > size - at) ? size - at : piece;
    result = ini->push(ini, data + at, length);
    at += length;
  }
  // An empty null push ends the input, but only if no earlier push already gave a final result.
  if (result == 2) result = ini->push(ini, nullptr, 0);
  // The record begins with the result and line count, followed by each section and its nodes, so
  // any difference in parsing shows up as a different string.
  std::string out = std::to_string(result) + ":" + std::to_string(ini->info->lines) + "\n";
  for (const ts_zqapi_ini_section *s = ini->info->section_head; s != nullptr; s = s->next) {
    out += "[" + std::to_string(s->line) + "/" + std::to_string(s->flags);
    add(out, s->name);
    add(out, s->value);
    for (const ts_zqapi_ini_node *n = s->node; n != nullptr; n = n->section_next) {
      // Every node in a section's list must point back to that section.
      if (n->section != s) std::abort();
      // "+" marks a node that has a line_next link.
      out += std::to_string(n->line) + "/" + std::to_string(n->flags) + (n->line_next != nullptr ? "+" : "");
      add(out, n->name);
      add(out, n->value);
    }
  }
  zqapi_close_ini(ini);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  const bool alias = (mode & 1) != 0;
  t_zqapi_int whole_result = 0;
  t_zqapi_int piece_result = 0;
  const std::string whole = parse(data, size, 0, alias, whole_result);
  // Pieces are 1 to 7 bytes; for example, mode 0x0D gives 1 + 6 % 7 = 7.
  const std::string pieces = parse(data, size, 1 + (mode >> 1) % 7, alias, piece_result);
  if (whole != pieces || whole_result != piece_result) std::abort();
  return 0;
}
