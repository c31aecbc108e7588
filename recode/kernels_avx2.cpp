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

// For each 8 bits of a mask of LFs, the shuffle that spreads 8 bytes (at 0-7, a CR at 8)
// over 8 and one more for each LF, with the CR before each LF. 4 KiB.
struct CrShuffles {
  alignas(16) unsigned char of[256][16];
};
constexpr CrShuffles cr_shuffles() {
  CrShuffles table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    unsigned to = 0;
    for (unsigned from = 0; from < 8; ++from) {
      if ((lfs >> from & 1) != 0) table.of[lfs][to++] = 8;
      table.of[lfs][to++] = static_cast<unsigned char>(from);
    }
  }
  return table;
}
constexpr CrShuffles crs_before_lfs = cr_shuffles();

// Writes the mapped vector with a CR before each LF marked in `lone`, without a branch:
// a shuffle for each 8 bytes, stored 16 bytes wide where the ones before end. Returns
// the end of what it wrote.
inline unsigned char* spread_crs(Vec mapped, Mask lone, unsigned char* o) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i low = _mm256_castsi256_si128(mapped);
  const __m128i high = _mm256_extracti128_si256(mapped, 1);
  const __m128i eighths[4] = {_mm_unpacklo_epi64(low, cr), _mm_unpackhi_epi64(low, cr),
                              _mm_unpacklo_epi64(high, cr), _mm_unpackhi_epi64(high, cr)};
  const std::size_t starts[4] = {
      0, 8 + static_cast<std::size_t>(__builtin_popcount(lone & 0xFF)),
      16 + static_cast<std::size_t>(__builtin_popcount(lone & 0xFFFF)),
      24 + static_cast<std::size_t>(__builtin_popcount(lone & 0xFFFFFF))};
  for (unsigned k = 0; k < 4; ++k) {
    const auto* shuffle =
        reinterpret_cast<const __m128i*>(crs_before_lfs.of[lone >> (8 * k) & 0xFF]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + starts[k]),
                     _mm_shuffle_epi8(eighths[k], _mm_load_si128(shuffle)));
  }
  return o + kWidth + static_cast<std::size_t>(__builtin_popcount(lone));
}
}  // namespace

#define KERNEL_SPREAD_CRS spread_crs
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
