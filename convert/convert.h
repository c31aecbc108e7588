#pragma once

// Writes the whole input to the output, its letters recoded from CP866 to CP1251 and every
// line ended by CR LF. A few threads take blocks of the input, recode them at once and
// write them in turn.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "convert/stream.h"

// Large enough that the fixed cost of each read and write is small against the copying,
// small enough that a block and its recoding stay in a processor's own cache until written.
inline constexpr std::size_t block_size = 256 << 10;
// A file of a few MB is taken in shorter blocks: its run is short enough that first touching
// the buffers, and the wait for the first block to reach the output, are much of it.
inline constexpr std::size_t short_block_size = 64 << 10;
inline constexpr std::uint64_t short_blocks_up_to = 8 << 20;
// A file of up to one long block, which one thread converts, is taken in blocks of 16 KiB:
// the first touch of each page of a larger buffer costs more than the few more reads and
// writes. Its size is a hint, not a limit: a file written while it is read has more.
inline constexpr std::size_t small_block_size = 16 << 10;
inline constexpr std::uint64_t small_blocks_up_to = block_size;
// A thread more pays for its start and its buffers' first touch only over about 2 MB: an
// input has as many threads as these fit in it and one block more.
inline constexpr std::uint64_t bytes_a_thread = 8 * block_size;

// What holds the output: on a file system in memory (tmpfs) setting its room aside only
// fills pages ahead of the writes (a third of a second for 1 GB) and saves nothing; on a
// disk (ext4, xfs, btrfs) it saves the writes' finding of room, and finds a full disk at
// once.
enum class Medium { memory, disk };

struct Settings {
  std::size_t block_size;
  unsigned threads;  // at most: fewer where the system cannot start them
  // The output's room, the input's size, set aside before it is written: on a disk, for a
  // file of more than small blocks (a smaller one pays more for it than it saves).
  bool reserve;
};

// How to convert an input of `size` (nothing: one read from start to end) on `processors`
// into an output on `medium`.
Settings settings_for(std::optional<std::uint64_t> size, unsigned processors, Medium medium);

void convert(Source& input, Sink& output, const Settings& settings);
