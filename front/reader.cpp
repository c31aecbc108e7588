#include "reader.h"

Reader::Reader(platform::Input& input, std::size_t block_size, bool threaded)
    : input_(input), block_size_(block_size), ring_(threaded ? ring_size : 1, block_size) {
  if (threaded) thread_ = std::thread(&Reader::run, this);
}

Reader::~Reader() {
  if (thread_.joinable()) thread_.join();
}

const unsigned char* Reader::next(std::size_t& n) {
  if (!thread_.joinable()) {
    unsigned char* block = ring_.to_fill();
    n = input_.read(block, block_size_);
    return block;
  }
  if (holding_) ring_.give_back();
  holding_ = true;
  return ring_.to_empty(n);
}

void Reader::run() {
  for (;;) {
    unsigned char* block = ring_.to_fill();
    const std::size_t n = input_.read(block, block_size_);
    ring_.pass(n);
    if (n == 0) return;  // the end of the input
  }
}
