#pragma once

// The x86-64 vector forms of the two loops, built only for x86-64: SSE2 is the baseline,
// AVX2 (with POPCNT, which every processor with AVX2 has) and AVX-512 are asked for at run
// time.

#include "kernels.h"

namespace kirdeco::detail {
void map_sse2(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_sse2(const MapShape& map, const unsigned char* in, std::size_t n,
                       unsigned char* out, bool after_cr);
void map_avx2(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_avx2(const MapShape& map, const unsigned char* in, std::size_t n,
                       unsigned char* out, bool after_cr);
void map_avx2_rows(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_avx2_rows(const MapShape& map, const unsigned char* in, std::size_t n,
                            unsigned char* out, bool after_cr);
void map_avx2_nibbles(const MapShape& map, const unsigned char* in, unsigned char* out,
                      std::size_t n);
std::size_t lines_avx2_nibbles(const MapShape& map, const unsigned char* in, std::size_t n,
                               unsigned char* out, bool after_cr);
void map_avx512(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_avx512(const MapShape& map, const unsigned char* in, std::size_t n,
                         unsigned char* out, bool after_cr);
}  // namespace kirdeco::detail
