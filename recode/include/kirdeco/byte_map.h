#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kirdeco {

// A fixed map of all 256 byte values, built from a target and a source alphabet by the
// rule of str_chan: the byte at the first position of the source where it occurs becomes
// the target's byte at that position; bytes not in the source, or whose position lies
// beyond the end of the target, map to themselves.
class ByteMap {
 public:
  ByteMap(std::string_view target_alphabet, std::string_view source_alphabet);

  unsigned char operator[](unsigned char byte) const { return table_[byte]; }

  // Writes the image of in[0, n) to out[0, n); `out` may be `in`.
  void apply(const unsigned char* in, unsigned char* out, std::size_t n) const;
  std::string apply(std::string_view text) const;

  // A map that adds a constant to each of a few runs of byte values (as between most of
  // the Cyrillic alphabets) is applied with vector compares and adds.
  struct Shift {
    unsigned char first;
    unsigned char span;  // last - first
    unsigned char add;   // modulo 256
  };
  static constexpr std::size_t max_shifts = 4;
  // Whether the map is such a map; its runs are then shifts()[0, shift_count()).
  bool by_shifts() const { return by_shifts_; }
  std::size_t shift_count() const { return shift_count_; }
  const Shift* shifts() const { return shifts_.data(); }
  const unsigned char* table() const { return table_.data(); }

  // A map that adds one constant to all 16 bytes of each high-nibble row (as 1 to 2 does)
  // is applied with a 16-entry lookup per vector.
  bool by_nibbles() const { return by_nibbles_; }
  const unsigned char* nibble_gains() const { return nibble_gains_.data(); }

 private:
  std::array<unsigned char, 256> table_{};
  std::array<Shift, max_shifts> shifts_{};
  std::size_t shift_count_ = 0;
  bool by_shifts_ = false;
  std::array<unsigned char, 16> nibble_gains_{};
  bool by_nibbles_ = false;
};

}  // namespace kirdeco
