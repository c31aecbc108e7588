// The NEON forms: the ones by runs and by nibbles of the 16- and 32-byte forms, at 16 bytes,
// with the 16-byte table lookup for the nibbles and the spreading of CRs, and any map by
// 64-byte table lookups.
#include "kernels_neon.h"

#include <arm_neon.h>

#include <cstdint>

namespace {
using Vec = uint8x16_t;
using Mask = std::uint32_t;
constexpr std::size_t kWidth = 16;
inline Vec load(const unsigned char* p) { return vld1q_u8(p); }
inline void store(unsigned char* p, Vec v) { vst1q_u8(p, v); }
inline Vec splat(unsigned char c) { return vdupq_n_u8(c); }
inline Vec add(Vec a, Vec b) { return vaddq_u8(a, b); }
inline Vec sub(Vec a, Vec b) { return vsubq_u8(a, b); }
inline Vec band(Vec a, Vec b) { return vandq_u8(a, b); }
inline Vec band_not(Vec a, Vec b) { return vbicq_u8(b, a); }
inline Vec min_u8(Vec a, Vec b) { return vminq_u8(a, b); }
inline Vec equal(Vec a, Vec b) { return vceqq_u8(a, b); }
// NEON has no byte mask: each byte of a comparison (all ones or none) keeps the bit of its
// place within its 8, and each 8 is summed.
inline Mask bits(Vec v) {
  static constexpr unsigned char places[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                               1, 2, 4, 8, 16, 32, 64, 128};
  const Vec placed = vandq_u8(v, vld1q_u8(places));
  return vaddv_u8(vget_low_u8(placed)) | Mask{vaddv_u8(vget_high_u8(placed))} << 8;
}

inline Vec table16(const unsigned char* p) { return vld1q_u8(p); }
inline Vec lookup16(Vec table, Vec index) { return vqtbl1q_u8(table, index); }
inline Vec high_nibbles(Vec v) { return vshrq_n_u8(v, 4); }
inline void store_spread(unsigned char* o, Vec mapped, unsigned k, const unsigned char* shuffle) {
  const uint8x8_t eighth = k == 0 ? vget_low_u8(mapped) : vget_high_u8(mapped);
  vst1q_u8(o, vqtbl1q_u8(vcombine_u8(eighth, vdup_n_u8('\r')), vld1q_u8(shuffle)));
}
}  // namespace

#define KERNEL_SHUFFLE
#define KERNEL_MAP_NIBBLES map_neon_nibbles
#define KERNEL_LINES_NIBBLES lines_neon_nibbles
#define KERNEL_MAP map_neon
#define KERNEL_LINES lines_neon
#include "kernels_vector.inc"

namespace {

// Any map, by the table 64 bytes a lookup from quarter First on: each lookup keeps what
// those before it found for the bytes outside its quarter (an index past 63 picks none).
// A map that leaves the bytes below 80 alone looks up the upper half alone.
template <unsigned First>
struct ByTable {
  uint8x16x4_t quarter[4];

  explicit ByTable(const kirdeco::detail::MapShape& map) {
    for (unsigned k = First; k < 4; ++k) quarter[k] = vld1q_u8_x4(map.table + 64 * k);
  }

  Vec operator()(Vec v) const {
    Vec r = v;
    for (unsigned k = First; k < 4; ++k)
      r = vqtbx4q_u8(r, quarter[k], sub(v, splat(static_cast<unsigned char>(64 * k))));
    return r;
  }
};

}  // namespace

namespace kirdeco::detail {

void map_neon_table(const MapShape& map, const unsigned char* in, unsigned char* out,
                    std::size_t n) {
  if (map.keeps_ascii)
    map_with(ByTable<2>(map), map, in, out, n);
  else
    map_with(ByTable<0>(map), map, in, out, n);
}

std::size_t lines_neon_table(const MapShape& map, const unsigned char* in, std::size_t n,
                             unsigned char* out, bool after_cr) {
  if (map.keeps_ascii) return lines_with(ByTable<2>(map), map, in, n, out, after_cr);
  return lines_with(ByTable<0>(map), map, in, n, out, after_cr);
}

}  // namespace kirdeco::detail
