// Files for tests: a private temporary folder, whole-file reads and writes,
// and the committed samples.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/samples_dir.h"

namespace support {

// A fresh folder under $TMPDIR (or /tmp), never a fixed path.
inline std::string temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zavez-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

// Removes a folder and everything in it.
inline void remove_tree(const std::string &path) {
  if (path.empty() || path == "/") return;
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// A temporary folder for one test, removed with everything in it.
struct scratch_dir {
  std::string path = temp_dir();
  scratch_dir() = default;
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir() { remove_tree(path); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string &path, const void *data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}
inline bool write_file(const std::string &path, const std::string &data) {
  return write_file(path, data.data(), data.size());
}
inline bool write_file(const std::string &path, const std::vector<unsigned char> &data) {
  return write_file(path, data.data(), data.size());
}

// The committed media samples (found from the source tree first).
inline std::string samples_dir(const char *marker = "ts_m2v.ts") { return zavez_samples_dir(marker); }

// The source tree (for fixtures beside the tests).
inline std::string source_dir() {
#ifdef ZAVEZ_SOURCE_DIR
  return ZAVEZ_SOURCE_DIR;
#else
  const std::string samples = samples_dir();
  const std::size_t slash = samples.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : samples.substr(0, slash);
#endif
}

inline std::string sample(const std::string &name) { return samples_dir(name.c_str()) + "/" + name; }

}  // namespace support
