/*
 * Supplies the 16-byte SSE2 types and wrappers that the shared vector loops are written against,
 * and names the two functions they define here.
 */
#include <emmintrin.h>

#include <cstdint>

#include "kernels_x86.h"

namespace {
using Vec = __m128i;
using Mask = std::uint32_t;
constexpr std::size_t kWidth = 16;
inline Vec load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
inline void store(unsigned char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
inline Vec splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline Vec add(Vec a, Vec b) { return _mm_add_epi8(a, b); }
inline Vec sub(Vec a, Vec b) { return _mm_sub_epi8(a, b); }
inline Vec band(Vec a, Vec b) { return _mm_and_si128(a, b); }
// Inverts the first operand, not the second: ~a & b.
inline Vec band_not(Vec a, Vec b) { return _mm_andnot_si128(a, b); }
inline Vec min_u8(Vec a, Vec b) { return _mm_min_epu8(a, b); }
inline Vec equal(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
inline Mask bits(Vec v) { return static_cast<Mask>(_mm_movemask_epi8(v)); }
}  // namespace

// KERNEL_SHUFFLE and the nibble names stay undefined: the byte shuffle they rest on came with
// SSSE3.
#define KERNEL_MAP map_sse2
#define KERNEL_LINES lines_sse2
#include "kernels_vector.inc"
