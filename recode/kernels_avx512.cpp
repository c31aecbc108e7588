// The AVX-512 form, called only where the processor reports AVX-512 F, BW, VBMI and VBMI2,
// BMI2 and POPCNT. As in the AVX2 file, only the code between the pragmas is built for them,
// and it calls no inline function defined outside, which an unoptimised build would keep
// out of line as a weak symbol the linker may hand to callers on any processor.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels_x86.h"

#ifdef __clang__
#pragma clang attribute push(                                                       \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")
#endif

namespace {
using Vec = __m512i;
using Mask = std::uint64_t;
constexpr std::size_t kWidth = 64;
inline Vec load(const unsigned char* p) { return _mm512_loadu_si512(p); }
inline void store(unsigned char* p, Vec v) { _mm512_storeu_si512(p, v); }
inline Vec splat(unsigned char c) { return _mm512_set1_epi8(static_cast<char>(c)); }

// Any map, by the whole table: the low 7 bits of a byte pick it from each half of the
// table, its top bit which half.
struct ByTable {
  Vec quarter[4];

  explicit ByTable(const kirdeco::detail::MapShape& map) {
    for (std::size_t k = 0; k < 4; ++k) quarter[k] = load(map.table + kWidth * k);
  }

  Vec operator()(Vec v) const {
    const Vec low = _mm512_permutex2var_epi8(quarter[0], v, quarter[1]);
    const Vec high = _mm512_permutex2var_epi8(quarter[2], v, quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
  }
};

// A map that leaves the bytes below 80 alone: the upper half of the table alone, looked up
// only for the bytes of that half. One lookup instead of two and a blend.
struct ByUpperHalf {
  Vec quarter[2];

  explicit ByUpperHalf(const kirdeco::detail::MapShape& map) {
    for (std::size_t k = 0; k < 2; ++k) quarter[k] = load(map.table + kWidth * (k + 2));
  }

  Vec operator()(Vec v) const {
    return _mm512_mask2_permutex2var_epi8(quarter[0], v, _mm512_movepi8_mask(v), quarter[1]);
  }
};

// Writes 32 mapped bytes with a CR before each one marked in `lone`, in one store and
// without a branch, and returns the end of what it wrote. Each input byte has two output
// slots, a CR's (taken where the byte is a lone LF) and its own; of the slots taken, in
// order, the expand's mask has a 1 for a byte and a 0 for a CR. What the store writes past
// the 32 + lone bytes is overwritten by the next store or lies in the room past the end.
inline unsigned char* spread_half(Vec mapped, Mask lone, unsigned char* o) {
  constexpr std::uint64_t byte_slots = 0xAAAA'AAAA'AAAA'AAAA, cr_slots = 0x5555'5555'5555'5555;
  const std::uint64_t taken = _pdep_u64(lone, cr_slots) | byte_slots;
  const __mmask64 bytes = _pext_u64(byte_slots, taken);
  store(o, _mm512_mask_expand_epi8(splat('\r'), bytes, mapped));
  return o + kWidth / 2 + static_cast<std::size_t>(__builtin_popcountll(lone));
}

// A mapped vector with a CR before each byte marked in `lone`, a half at a time.
inline unsigned char* spread_crs(Vec mapped, Mask lone, unsigned char* o) {
  o = spread_half(mapped, lone & 0xFFFF'FFFF, o);
  // The masked shuffle, as GCC 12 warns of the plain one's undefined source.
  return spread_half(_mm512_maskz_shuffle_i64x2(0xFF, mapped, mapped, 0xEE), lone >> 32, o);
}

// The LFs of the vector at p whose byte before is not a CR.
inline Mask lone_lfs(const unsigned char* p) {
  return _mm512_cmpeq_epi8_mask(load(p), splat('\n')) &
         ~_mm512_cmpeq_epi8_mask(load(p - 1), splat('\r'));
}

}  // namespace

#include "kernels_loops.inc"

namespace {

// A step of Unix text: each half vector spread over the CRs it gains, with no branch on the
// lengths of the lines. The next step is loaded whole before this one is stored. DOS text
// keeps its own loop all the same: spread so, it runs at a third of the speed, as at the
// input's offset within a page the next load waits on the stores.
template <typename VectorMap>
struct SpreadSteps {
  const VectorMap& map_vector;
  static constexpr std::size_t reads_past = 0;
  struct Ahead {
    Vec a, b;
    Mask lone_a, lone_b;
  };

  [[gnu::always_inline]] Ahead ahead(const unsigned char* p) const {
    return {load(p), load(p + kWidth), lone_lfs(p), lone_lfs(p + kWidth)};
  }

  [[gnu::always_inline]] unsigned char* write(const unsigned char*, const Ahead& step,
                                              unsigned char* o, std::size_t& quiet) const {
    o = spread_crs(map_vector(step.a), step.lone_a, o);
    o = spread_crs(map_vector(step.b), step.lone_b, o);
    quiet = (step.lone_a | step.lone_b) == 0;
    return o;
  }
};

template <typename VectorMap>
std::size_t lines_with(const VectorMap& map_vector, const kirdeco::detail::MapShape& map,
                       const unsigned char* in, std::size_t n, unsigned char* out, bool after_cr) {
  return line_pass(SpreadSteps<VectorMap>{map_vector}, map, in, n, out, after_cr);
}

}  // namespace

namespace kirdeco::detail {

void map_avx512(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n) {
  if (map.keeps_ascii)
    map_with(ByUpperHalf(map), map, in, out, n);
  else
    map_with(ByTable(map), map, in, out, n);
}

std::size_t lines_avx512(const MapShape& map, const unsigned char* in, std::size_t n,
                         unsigned char* out, bool after_cr) {
  if (map.keeps_ascii) return lines_with(ByUpperHalf(map), map, in, n, out, after_cr);
  return lines_with(ByTable(map), map, in, n, out, after_cr);
}

}  // namespace kirdeco::detail

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
