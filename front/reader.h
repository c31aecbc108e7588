#pragma once

// Reads the input ahead on a thread of its own and deals its blocks out in turn to a few
// takers, the lanes: block k goes to lane k % lanes, through a small ring of that lane's.
// A read failure ends the program from the thread that reads, through fatal().

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform.h"
#include "ring.h"

class Reader {
 public:
  struct Block {
    const unsigned char* data;
    std::size_t size;      // 0: the end of the input, which every lane is given
    unsigned char before;  // the last byte of the block before (0 before the first)
  };

  Reader(platform::Input& input, std::size_t block_size, std::size_t lanes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The lane's next block, valid until the lane gives it back.
  Block next(std::size_t lane);
  void give_back(std::size_t lane);

 private:
  void run();

  static constexpr std::size_t ring_size = 1;  // a lane's blocks read ahead
  platform::Input& input_;
  const std::size_t block_size_;
  std::vector<std::unique_ptr<Ring>> rings_;
  std::thread thread_;
};
