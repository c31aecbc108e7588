#include "map_shape.h"

#include <algorithm>

namespace kirdeco::detail {

MapShape shape_of(const Table& table) {
  MapShape shape{};
  std::ranges::copy(table, shape.table);

  shape.keeps_ascii = true;
  for (std::size_t b = 0; b < 0x80; ++b) shape.keeps_ascii = shape.keeps_ascii && table[b] == b;

  shape.by_nibbles = true;
  for (std::size_t row = 0; row < 16; ++row) {
    shape.nibble_gains[row] = static_cast<unsigned char>(table[16 * row] - 16 * row);
    for (std::size_t b = 16 * row; b < 16 * row + 16; ++b)
      shape.by_nibbles =
          shape.by_nibbles && static_cast<unsigned char>(table[b] - b) == shape.nibble_gains[row];
  }

  // Split the changed bytes into runs of consecutive values that gain the same amount.
  std::size_t runs = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto add = static_cast<unsigned char>(table[b] - b);
    if (add == 0) continue;
    Run* last = runs > 0 ? &shape.runs[runs - 1] : nullptr;
    if (last != nullptr && last->add == add && last->first + last->span + 1u == b) {
      ++last->span;
    } else if (++runs > max_runs) {
      return shape;  // too many for the vector forms of runs
    } else {
      shape.runs[runs - 1] = {static_cast<unsigned char>(b), 0, add};
    }
  }
  shape.run_count = runs;
  shape.by_runs = true;
  return shape;
}

}  // namespace kirdeco::detail
