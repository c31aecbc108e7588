// The AVX2 forms, called only where the processor reports AVX2 and POPCNT. Only the code
// between the pragmas is built for them, and it calls no inline function defined outside
// (the library's, say): an unoptimised build keeps such a function out of line, as a weak
// symbol the linker may hand to callers on any processor.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels_x86.h"

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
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
inline Vec table16(const unsigned char* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline Vec lookup16(Vec table, Vec index) { return _mm256_shuffle_epi8(table, index); }
inline Vec high_nibbles(Vec v) { return band(_mm256_srli_epi16(v, 4), splat(0x0F)); }
inline void store_spread(unsigned char* o, Vec mapped, unsigned k, const unsigned char* shuffle) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i half = k < 2 ? _mm256_castsi256_si128(mapped) : _mm256_extracti128_si256(mapped, 1);
  const __m128i eighth = k % 2 == 0 ? _mm_unpacklo_epi64(half, cr) : _mm_unpackhi_epi64(half, cr);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(o),
      _mm_shuffle_epi8(eighth, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle))));
}
}  // namespace

#define KERNEL_SHUFFLE
#define KERNEL_MAP_NIBBLES map_avx2_nibbles
#define KERNEL_LINES_NIBBLES lines_avx2_nibbles
#define KERNEL_MAP map_avx2
#define KERNEL_LINES lines_avx2
#include "kernels_vector.inc"

namespace {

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
      image[count++] = table16(images);
    }
  }

  Vec operator()(Vec v) const {
    const Vec high = high_nibbles(v);
    const Vec low = band(v, low_nibble);
    Vec r = v;
    for (std::size_t k = 0; k < count; ++k)
      r = _mm256_blendv_epi8(r, lookup16(image[k], low), equal(high, row[k]));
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

}  // namespace kirdeco::detail

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
