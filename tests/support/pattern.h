// Test data that is not all one byte and is the same on every run: a
// linear congruential sequence, its top byte per byte, seeded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace harness {

inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761U + 1;
  for (char &ch : data) {
    x = x * 1103515245U + 12345U;
    ch = static_cast<char>(x >> 24);
  }
  return data;
}

}  // namespace harness
