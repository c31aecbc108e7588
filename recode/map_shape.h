#pragma once

// What the loops that apply a byte map need to know of it: its table, and the regular
// shapes that the vector forms take. Internal to the library.

#include <array>
#include <cstddef>

namespace kirdeco::detail {

using Table = std::array<unsigned char, 256>;

// Consecutive byte values that all gain the same amount.
struct Run {
  unsigned char first;
  unsigned char span;  // last - first
  unsigned char add;   // modulo 256
};
constexpr std::size_t max_runs = 4;

// Plain arrays, not std::array: the AVX2 forms read them without calling an inline
// library function, of which an unoptimised build would keep an AVX2 copy that the linker
// may hand to any caller.
struct MapShape {
  unsigned char table[256];
  // The map adds a constant to each of runs[0, run_count) and leaves every other byte, as
  // between most of the Cyrillic alphabets; false when it takes more than max_runs.
  bool by_runs;
  std::size_t run_count;
  Run runs[max_runs];
  // The map adds one constant to all 16 bytes of each high-nibble row, as 1 to 2 does.
  bool by_nibbles;
  unsigned char nibble_gains[16];
  // The map leaves every byte below 80 as it is, as those between the Cyrillic alphabets do.
  bool keeps_ascii;
};

MapShape shape_of(const Table& table);

}  // namespace kirdeco::detail
