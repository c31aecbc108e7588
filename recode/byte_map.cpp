#include "kirdeco/byte_map.h"

#include "kernels.h"

namespace kirdeco {

ByteMap::ByteMap(std::string_view target_alphabet, std::string_view source_alphabet) {
  std::array<bool, 256> seen{};
  for (std::size_t b = 0; b < 256; ++b) table_[b] = static_cast<unsigned char>(b);
  for (std::size_t p = 0; p < source_alphabet.size(); ++p) {
    const auto c = static_cast<unsigned char>(source_alphabet[p]);
    if (seen[c]) continue;  // the first occurrence decides
    seen[c] = true;
    if (p < target_alphabet.size()) table_[c] = static_cast<unsigned char>(target_alphabet[p]);
  }

  by_nibbles_ = true;
  for (std::size_t row = 0; row < 16; ++row) {
    nibble_gains_[row] = static_cast<unsigned char>(table_[16 * row] - 16 * row);
    for (std::size_t b = 16 * row; b < 16 * row + 16; ++b)
      by_nibbles_ = by_nibbles_ && static_cast<unsigned char>(table_[b] - b) == nibble_gains_[row];
  }

  // Split the changed bytes into runs of consecutive values that gain the same amount.
  std::size_t runs = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto add = static_cast<unsigned char>(table_[b] - b);
    if (add == 0) continue;
    const bool extends = runs > 0 && shifts_[runs - 1].add == add &&
                         shifts_[runs - 1].first + shifts_[runs - 1].span + 1u == b;
    if (extends) {
      ++shifts_[runs - 1].span;
    } else if (++runs > max_shifts) {
      return;  // too many for the vector form; the table serves
    } else {
      shifts_[runs - 1] = {static_cast<unsigned char>(b), 0, add};
    }
  }
  shift_count_ = runs;
  by_shifts_ = true;
}

void ByteMap::apply(const unsigned char* in, unsigned char* out, std::size_t n) const {
  detail::kernel_for(*this).map(*this, in, out, n);
}

std::string ByteMap::apply(std::string_view text) const {
  std::string result(text.size(), '\0');
  apply(reinterpret_cast<const unsigned char*>(text.data()),
        reinterpret_cast<unsigned char*>(result.data()), text.size());
  return result;
}

}  // namespace kirdeco
