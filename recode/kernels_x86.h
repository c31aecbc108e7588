#pragma once

// The x86-64 vector forms of the two loops, built only for x86-64: SSE2 is the baseline,
// AVX2 (with POPCNT, which every processor with AVX2 has) and AVX-512 are asked for at run
// time.

#include "kernels.h"

namespace kirdeco::detail {
MapLoop map_sse2, map_avx2, map_avx2_rows, map_avx2_nibbles, map_avx512;
LinesLoop lines_sse2, lines_avx2, lines_avx2_rows, lines_avx2_nibbles, lines_avx512;
}  // namespace kirdeco::detail
