#pragma once

// The loops that apply a ByteMap: a plain scalar reference and, where the processor has
// them, vector forms of the same two operations. Internal to the library.

#include <cstddef>
#include <span>

#include "kirdeco/byte_map.h"

namespace kirdeco::detail {

// out[i] = map[in[i]] for i in [0, n); `out` may be `in`.
using MapFn = void (*)(const ByteMap& map, const unsigned char* in, unsigned char* out,
                       std::size_t n);

// Maps in[0, n) into `out` and writes a CR before every LF that does not follow a CR
// (`after_cr`: whether the byte before in[0] was a CR). Returns the bytes written, at
// most 2n; `out` must have room for lines_room(n), as the vector forms write whole
// vectors past the end. The map must leave CR and LF as they are.
using LinesFn = std::size_t (*)(const ByteMap& map, const unsigned char* in, std::size_t n,
                                unsigned char* out, bool after_cr);

constexpr std::size_t lines_room(std::size_t n) { return 2 * n + 64; }

struct Kernel {
  const char* name;
  MapFn map;
  LinesFn lines;
  bool (*takes)(const ByteMap& map);  // the maps this form can apply
};

// The plain reference: one table lookup a byte.
void map_scalar(const ByteMap& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_scalar(const ByteMap& map, const unsigned char* in, std::size_t n,
                         unsigned char* out, bool after_cr);

// Every form this processor can run, from the scalar reference to the fastest; the
// fastest that takes a map serves it.
std::span<const Kernel> kernels();
// The fastest form that takes `map`; the processor is asked once.
const Kernel& kernel_for(const ByteMap& map);

}  // namespace kirdeco::detail
