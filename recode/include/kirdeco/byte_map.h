#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kirdeco {

namespace detail {
struct Plan;
}

// A fixed map of all 256 byte values, built from a target and a source alphabet by the
// rule of str_chan: the byte at the first position of the source where it occurs becomes
// the target's byte at that position; bytes not in the source, or whose position lies
// beyond the end of the target, map to themselves.
class ByteMap {
 public:
  ByteMap(std::string_view target_alphabet, std::string_view source_alphabet);

  unsigned char operator[](unsigned char byte) const;

  // Writes the image of in[0, n) to out[0, n); `out` may be `in`.
  void apply(const unsigned char* in, unsigned char* out, std::size_t n) const;
  std::string apply(std::string_view text) const;

 private:
  friend class LineRecoder;  // runs the line pass of the same plan

  std::shared_ptr<const detail::Plan> plan_;  // the table and the fastest form that takes it
};

}  // namespace kirdeco
