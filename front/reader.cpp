#include "reader.h"

Reader::Reader(platform::Input& input, std::size_t block_size, std::size_t lanes)
    : input_(input), block_size_(block_size) {
  // Each buffer has room for one byte more: the byte before the block rides there.
  for (std::size_t i = 0; i < lanes; ++i)
    rings_.push_back(std::make_unique<Ring>(ring_size, block_size + 1));
  thread_ = std::thread(&Reader::run, this);
}

Reader::~Reader() { thread_.join(); }

Reader::Block Reader::next(std::size_t lane) {
  std::size_t n;
  const unsigned char* data = rings_[lane]->to_empty(n);
  return {data, n, data[block_size_]};
}

void Reader::give_back(std::size_t lane) { rings_[lane]->give_back(); }

void Reader::run() {
  const std::size_t lanes = rings_.size();
  unsigned char before = 0;
  std::size_t lane = 0;
  for (;; lane = (lane + 1) % lanes) {
    Ring& ring = *rings_[lane];
    unsigned char* block = ring.to_fill();
    const std::size_t n = input_.read(block, block_size_);
    block[block_size_] = before;
    if (n != 0) before = block[n - 1];
    ring.pass(n);
    if (n == 0) break;
  }
  // The other lanes learn of the end too, each after the block it holds.
  for (std::size_t i = 1; i < lanes; ++i) {
    Ring& ring = *rings_[(lane + i) % lanes];
    ring.to_fill();
    ring.pass(0);
  }
}
