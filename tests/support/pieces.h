// Pushing input in pieces: a parser must give the same records whatever the
// cut, so tests feed the same bytes whole, byte by byte, in fixed pieces and
// in random ones.
#pragma once
#include <algorithm>
#include <cstddef>
#include <random>
#include <type_traits>

namespace support {

// The fixed cuts every parser is tried with: whole (0), one byte, an odd
// size, one transport packet, one UDP payload of seven packets.
inline constexpr std::size_t k_piece_sizes[] = {0, 1, 7, 188, 1316};

// How to cut: `piece` bytes at a time (0 = all at once), or, with a non-zero
// seed, random sizes from 1 to `largest`.
struct cut {
  cut(std::size_t piece_bytes = 0, unsigned random_seed = 0, std::size_t largest_piece = 7)
      : piece(piece_bytes), seed(random_seed), largest(largest_piece) {}
  std::size_t piece;
  unsigned seed;
  std::size_t largest;
};

// Calls push(data + at, n) for consecutive pieces of `size` bytes. A push
// that returns bool stops the feeding by returning false.
template <class Byte, class Push>
void push_in_pieces(const Byte *data, std::size_t size, cut how, Push push) {
  std::mt19937 random(how.seed);
  for (std::size_t at = 0; at < size;) {
    std::size_t n = how.piece == 0 ? size : how.piece;
    if (how.seed != 0) n = 1 + random() % std::max<std::size_t>(how.largest, 1);
    n = std::min(n, size - at);
    if constexpr (std::is_same_v<decltype(push(data + at, n)), bool>) {
      if (!push(data + at, n)) return;
    } else {
      push(data + at, n);
    }
    at += n;
  }
}

template <class Bytes, class Push>
void push_in_pieces(const Bytes &bytes, cut how, Push push) {
  push_in_pieces(bytes.data(), bytes.size(), how, push);
}

}  // namespace support
