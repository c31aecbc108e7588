#pragma once

// The input dealt out in numbered blocks to the threads that recode them, each block with
// the last byte of the text before it, from which its recoding goes on. The number of a
// block is given here and nowhere else: the order of the blocks is the order of the text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "convert/stream.h"

struct Block {
  std::uint64_t index;
  const unsigned char* data;
  std::size_t size;
  unsigned char before;  // the last byte of the text before it; none before block 0
  bool last;             // the text ends with it (it may be empty)
};

// The room before a block's bytes in its buffer. A block is read together with the byte
// before it into the last byte of this room, so that each page of the file lands on a page
// of the buffer: the kernel copied a page across two pages of the buffer at a third of the
// speed.
inline constexpr std::size_t block_lead = 4096;

class Blocks {
 public:
  // `anywhere`: the input has a size, and read_at() reads it.
  Blocks(Source& input, bool anywhere, std::size_t block_size);
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  // The next block, read into `buffer` of block_lead + block_size bytes, which starts on a
  // page; nothing once the block with the end was given.
  std::optional<Block> next(unsigned char* buffer);

 private:
  std::optional<Block> next_at(unsigned char* buffer);
  std::optional<Block> next_in_turn(unsigned char* buffer);

  Source& input_;
  const std::size_t block_size_;
  const bool anywhere_;  // read_at() works: each thread reads its own block, at once
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> ended_{false};
  // An input read from start to end is read by one thread at a time, in the order of the
  // blocks; the last byte read is the byte before the next block.
  std::mutex reading_;
  unsigned char last_byte_ = 0;
};
