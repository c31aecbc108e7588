#pragma once

// Writes the whole input to the output, its letters recoded from CP866 to CP1251 and every
// line ended by CR LF. A few threads take blocks of the input, recode them at once and
// write them in turn.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "stream.h"

// Large enough that the fixed cost of each read and write is small against the copying.
inline constexpr std::size_t block_size = 1 << 20;
// About the time another thread takes to write a block of block_size: a thread waits that
// long for its turn before it sleeps, as most waits are shorter than a sleep and a wake-up.
inline constexpr std::chrono::microseconds spin_time{50};

struct Settings {
  std::size_t block_size;
  unsigned threads;     // at most: fewer where the system cannot start them
  unsigned processors;  // those the threads may run on
};

// How to convert an input of `size` (nothing: one read from start to end) on `processors`.
Settings settings_for(std::optional<std::uint64_t> size, unsigned processors);

void convert(Source& input, Sink& output, const Settings& settings);
