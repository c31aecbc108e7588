// Built with AVX2 enabled; called only where the processor reports it.
#include "kernels_x86.h"

#if KIRDECO_X86
#include <immintrin.h>

#include <cstdint>

namespace {
using Vec = __m256i;
using Mask = std::uint32_t;
constexpr std::size_t kWidth = 32;
inline Vec load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
inline void store(unsigned char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
inline Vec splat(unsigned char c) { return _mm256_set1_epi8(static_cast<char>(c)); }
inline Vec add(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
inline Vec sub(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
inline Vec band(Vec a, Vec b) { return _mm256_and_si256(a, b); }
inline Vec min_u8(Vec a, Vec b) { return _mm256_min_epu8(a, b); }
inline Vec equal(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
inline Mask bits(Vec v) { return static_cast<Mask>(_mm256_movemask_epi8(v)); }
}  // namespace

#define KERNEL_MAP map_avx2
#define KERNEL_LINES lines_avx2
#include "kernels_vector.inc"
#endif
