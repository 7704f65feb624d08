// INI reader throughput: one 16 MiB configuration text pushed whole, in
// 1-byte pieces and in 1316-byte pieces; the smaller sizes show the time
// grows linearly with the text whatever the piece size.  bench/ini_configparser.sh
// times python's configparser on the same text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/ini.h"

namespace {

constexpr std::size_t k_full_size = 16u << 20;

// Sections of sixteen lines: plain, quoted with a comment, a comment line and
// a path, stopping before the text would pass `size` bytes.  The script
// builds the same text.
std::string generate(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (int section = 0;; ++section) {
    std::string block = "[section" + std::to_string(section) + "]\n";
    for (int j = 0; j < 16; ++j) {
      switch (j % 4) {
        case 0:
          block += "key" + std::to_string(j) + " = value " + std::to_string(j) + " of section " +
                   std::to_string(section) + "\n";
          break;
        case 1:
          block += "name" + std::to_string(j) + " = \"quoted, with commas\" ; comment\n";
          break;
        case 2:
          block += "# comment line " + std::to_string(j) + "\n";
          break;
        default:
          block += "path" + std::to_string(j) + " = /usr/share/zavez/" + std::to_string(section) + "/" +
                   std::to_string(j) + ".conf\n";
          break;
      }
    }
    if (text.size() + block.size() > size) return text;
    text += block;
  }
}

const std::string &text_of(std::size_t size) {
  static std::string full;
  static std::string part;
  static std::size_t part_size = 0;
  if (full.empty()) {
    if (const char *path = std::getenv("ZAVEZ_INI_BENCH_FILE"); path != nullptr) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      full = data.str();
    } else {
      full = generate(k_full_size);
    }
  }
  if (size >= full.size()) return full;
  if (part_size != size) {
    part = full.substr(0, full.rfind("\n[", size) + 1);
    part_size = size;
  }
  return part;
}

void parse_in_pieces(benchmark::State &state) {
  const std::string &text = text_of(static_cast<std::size_t>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  std::size_t entries = 0;
  for (auto _ : state) {
    ts_zqapi_ini *ini = zqapi_open_ini();
    ini->config->max_buffer_size = 0;
    t_zqapi_int result = 2;
    const std::size_t step = piece == 0 ? text.size() : piece;
    for (std::size_t at = 0; at < text.size() && result == 2; at += step) {
      result = ini->push(ini, text.data() + at, std::min(step, text.size() - at));
    }
    if (result == 2) result = ini->push(ini, nullptr, 0);
    if (result != 1) state.SkipWithError("parse failed");
    entries = 0;
    for (const ts_zqapi_ini_node *n = ini->info->node_head; n != nullptr; n = n->next) ++entries;
    zqapi_close_ini(ini);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["entries"] = static_cast<double>(entries);
}

// (text size, piece size; 0 = whole)
BENCHMARK(parse_in_pieces)
    ->ArgNames({"size", "piece"})
    ->Args({1 << 20, 0})
    ->Args({4 << 20, 0})
    ->Args({k_full_size, 0})
    ->Args({1 << 20, 1})
    ->Args({4 << 20, 1})
    ->Args({k_full_size, 1})
    ->Args({1 << 20, 1316})
    ->Args({4 << 20, 1316})
    ->Args({k_full_size, 1316})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
