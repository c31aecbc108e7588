#pragma once

// Buffers passed from one thread to another and back, in turn: one side fills each buffer
// and passes it on, the other takes them in the same order, empties them and gives them
// back. Each side waits only when there is nothing for it.

#include <cstddef>
#include <vector>

#include "buffer.h"
#include "count.h"

class Ring {
 public:
  Ring(std::size_t count, std::size_t buffer_size);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The filling side: the next buffer, once it is given back; then the length it holds.
  unsigned char* to_fill();
  void pass(std::size_t n);
  // The emptying side: the next buffer passed on, and its length; then give it back.
  unsigned char* to_empty(std::size_t& n);
  void give_back();

 private:
  std::vector<PageBuffer> buffers_;
  std::vector<std::size_t> lengths_;
  Count passed_;           // raised by the filling side only
  Count given_back_;       // raised by the emptying side only
  std::size_t fill_ = 0;   // the filling side's next buffer
  std::size_t empty_ = 0;  // the emptying side's next buffer
};
