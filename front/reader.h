#pragma once

// Reads the input ahead on a thread of its own, through a small ring of buffers, so that
// the recoding never waits for the system's copy; or, for an input of one block, at once.
// A read failure ends the program from the thread that reads, through fatal().

#include <cstddef>
#include <thread>

#include "platform.h"
#include "ring.h"

class Reader {
 public:
  Reader(platform::Input& input, std::size_t block_size, bool threaded);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next block of the input and its length in n, 0 at the end; valid until the next
  // call.
  const unsigned char* next(std::size_t& n);

 private:
  void run();

  static constexpr std::size_t ring_size = 2;
  platform::Input& input_;
  const std::size_t block_size_;
  Ring ring_;
  bool holding_ = false;  // a block is handed out and not yet given back
  std::thread thread_;
};
