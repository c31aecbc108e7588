#pragma once

// The arm64 vector forms of the two loops, built only for arm64, where NEON is always there.

#include "kernels.h"

namespace kirdeco::detail {
void map_neon(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_neon(const MapShape& map, const unsigned char* in, std::size_t n,
                       unsigned char* out, bool after_cr);
void map_neon_nibbles(const MapShape& map, const unsigned char* in, unsigned char* out,
                      std::size_t n);
std::size_t lines_neon_nibbles(const MapShape& map, const unsigned char* in, std::size_t n,
                               unsigned char* out, bool after_cr);
}  // namespace kirdeco::detail
