// The AVX2 forms, called only where the processor reports AVX2. Only the code between
// the pragmas is built for AVX2, and it calls no inline function defined outside them
// (the library's, say): an unoptimised build keeps such a function out of line, as a weak
// symbol the linker may hand to callers on any processor.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels_x86.h"

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {
using Vec = __m256i;
using Mask = std::uint32_t;
constexpr std::size_t kWidth = 32;
inline Vec load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p));
}
inline void store(unsigned char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
inline Vec splat(unsigned char c) { return _mm256_set1_epi8(static_cast<char>(c)); }
inline Vec add(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
inline Vec sub(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
inline Vec band(Vec a, Vec b) { return _mm256_and_si256(a, b); }
inline Vec band_not(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }
inline Vec min_u8(Vec a, Vec b) { return _mm256_min_epu8(a, b); }
inline Vec equal(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
inline Mask bits(Vec v) { return static_cast<Mask>(_mm256_movemask_epi8(v)); }
}  // namespace

#define KERNEL_MAP map_avx2
#define KERNEL_LINES lines_avx2
#include "kernels_vector.inc"

namespace {

// The gain of each byte looked up by its high nibble.
struct ByNibbles {
  Vec gains, low_nibble = splat(0x0F);

  explicit ByNibbles(const kirdeco::detail::MapShape& map)
      : gains(_mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.nibble_gains)))) {}

  Vec operator()(Vec v) const {
    const Vec row = band(_mm256_srli_epi16(v, 4), low_nibble);
    return add(v, _mm256_shuffle_epi8(gains, row));
  }
};

// Any map: each high-nibble row that the map changes is looked up by the low nibble.
struct ByRows {
  std::size_t count = 0;
  Vec row[16], image[16];
  Vec low_nibble = splat(0x0F);

  explicit ByRows(const kirdeco::detail::MapShape& map) {
    for (unsigned h = 0; h < 16; ++h) {
      unsigned char images[16];
      bool changed = false;
      for (unsigned l = 0; l < 16; ++l) {
        images[l] = map.table[static_cast<unsigned char>(16 * h + l)];
        changed = changed || images[l] != 16 * h + l;
      }
      if (!changed) continue;
      row[count] = splat(static_cast<unsigned char>(h));
      image[count++] =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(images)));
    }
  }

  Vec operator()(Vec v) const {
    const Vec high = band(_mm256_srli_epi16(v, 4), low_nibble);
    const Vec low = band(v, low_nibble);
    Vec r = v;
    for (std::size_t k = 0; k < count; ++k)
      r = _mm256_blendv_epi8(r, _mm256_shuffle_epi8(image[k], low), equal(high, row[k]));
    return r;
  }
};

}  // namespace

namespace kirdeco::detail {

void map_avx2_rows(const MapShape& map, const unsigned char* in, unsigned char* out,
                   std::size_t n) {
  map_with(ByRows(map), map, in, out, n);
}

std::size_t lines_avx2_rows(const MapShape& map, const unsigned char* in, std::size_t n,
                            unsigned char* out, bool after_cr) {
  return lines_with(ByRows(map), map, in, n, out, after_cr);
}

void map_avx2_nibbles(const MapShape& map, const unsigned char* in, unsigned char* out,
                      std::size_t n) {
  map_with(ByNibbles(map), map, in, out, n);
}

std::size_t lines_avx2_nibbles(const MapShape& map, const unsigned char* in, std::size_t n,
                               unsigned char* out, bool after_cr) {
  return lines_with(ByNibbles(map), map, in, n, out, after_cr);
}

}  // namespace kirdeco::detail

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
