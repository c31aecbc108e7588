#pragma once

#include <cstddef>
#include <memory>
#include <new>

// A block of memory that starts on a page boundary and is not filled in: the kernel copies
// file data to and from such a buffer many times faster than at the few bytes past a page
// that malloc gives a large block, and filling it would only cost page faults at start-up.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) : data_(new (alignment) unsigned char[size]) {}

  unsigned char* data() const { return data_.get(); }

 private:
  // The smallest page of the systems the program runs on.
  static constexpr std::align_val_t alignment{4096};
  struct Free {
    void operator()(unsigned char* p) const { ::operator delete[](p, alignment); }
  };
  std::unique_ptr<unsigned char[], Free> data_;
};
