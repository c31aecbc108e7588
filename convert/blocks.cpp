#include "convert/blocks.h"

Blocks::Blocks(Source& input, bool anywhere, std::size_t block_size)
    : input_(input), block_size_(block_size), anywhere_(anywhere) {}

std::optional<Block> Blocks::next(unsigned char* buffer) {
  return anywhere_ ? next_at(buffer) : next_in_turn(buffer);
}

// Block k is the bytes from k * block_size on, read with the byte before them; a block
// shorter than the others is the last.
std::optional<Block> Blocks::next_at(unsigned char* buffer) {
  if (ended_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t skip = k == 0 ? 0 : 1;
  const std::size_t want = block_size_ + skip;
  buffer += block_lead - skip;
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n = input_.read_at(k * block_size_ - skip + got, buffer + got, want - got);
    if (n == 0) break;
    got += n;
  }
  const bool last = got < want;
  if (last) ended_.store(true, std::memory_order_relaxed);
  if (got <= skip) return Block{k, buffer, 0, 0, true};
  const unsigned char before = skip ? buffer[0] : 0;
  return Block{k, buffer + skip, got - skip, before, last};
}

// Each block is what one read gives, so that a slow pipe's bytes are passed on as they come.
std::optional<Block> Blocks::next_in_turn(unsigned char* buffer) {
  const std::lock_guard lock(reading_);
  if (ended_.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
  buffer += block_lead;
  const std::size_t n = input_.read(buffer, block_size_);
  const unsigned char before = last_byte_;
  if (n == 0) {
    ended_.store(true, std::memory_order_relaxed);
    return Block{k, buffer, 0, before, true};
  }
  last_byte_ = buffer[n - 1];
  return Block{k, buffer, n, before, false};
}
