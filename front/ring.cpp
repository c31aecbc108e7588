/*
 * The two sides meet only in two running counts, buffers passed on and buffers given back; each
 * side moves its own index round the ring.
 */
#include "ring.h"

#include <cstdint>

Ring::Ring(std::size_t count, std::size_t buffer_size) : lengths_(count) {
  buffers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers_.emplace_back(buffer_size);
}

unsigned char* Ring::to_fill() {
  const std::uint32_t passed = passed_.get();
  // Unsigned subtraction keeps the difference right when a count wraps. With 3 buffers, 5 passed
  // and 2 given back means all are out, so this waits.
  given_back_.wait_until([&](std::uint32_t back) { return passed - back != buffers_.size(); });
  return buffers_[fill_].data();
}

void Ring::pass(std::size_t n) {
  lengths_[fill_] = n;
  fill_ = (fill_ + 1) % buffers_.size();
  passed_.raise();
}

unsigned char* Ring::to_empty(std::size_t& n) {
  const std::uint32_t back = given_back_.get();
  passed_.wait_until([&](std::uint32_t passed) { return passed != back; });
  n = lengths_[empty_];
  return buffers_[empty_].data();
}

void Ring::give_back() {
  empty_ = (empty_ + 1) % buffers_.size();
  given_back_.raise();
}
