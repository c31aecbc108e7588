#pragma once

// The arm64 vector forms of the two loops, built only for arm64, where NEON is always there.

#include "kernels.h"

namespace kirdeco::detail {
MapLoop map_neon_table, map_neon, map_neon_nibbles;
LinesLoop lines_neon_table, lines_neon, lines_neon_nibbles;
}  // namespace kirdeco::detail
