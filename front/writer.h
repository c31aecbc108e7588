#pragma once

// Writes the output on a thread of its own, through a small ring of buffers, so that
// reading and recoding the next blocks go on while the last ones are written; or, for an
// output too small to gain from a thread, at once from a single buffer. A write failure
// ends the program from the thread that writes, through fatal().

#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform.h"
#include "ring.h"

class Writer {
 public:
  Writer(platform::Output& output, std::size_t buffer_size, bool threaded);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A buffer of buffer_size bytes to fill; waits while every buffer is still to be written.
  unsigned char* buffer();
  // Queues the first n bytes of the buffer last handed out.
  void write(std::size_t n);
  // Returns once everything queued is written.
  void finish();

 private:
  void run();

  static constexpr std::size_t ring_size = 3;
  static constexpr std::size_t end_of_output = SIZE_MAX;  // a length that ends the thread
  platform::Output& output_;
  Ring ring_;
  std::thread thread_;
};
