#pragma once

// Writes the output on a thread of its own, through a small ring of buffers, so that
// reading and recoding the next blocks go on while the last ones are written. A write
// failure ends the program from that thread, through fatal().

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

class Writer {
 public:
  Writer(platform::Output& output, std::size_t buffer_size);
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

  static constexpr std::size_t ring_size = 4;
  platform::Output& output_;
  std::vector<std::vector<unsigned char>> ring_;
  std::vector<std::size_t> lengths_;
  std::size_t next_fill_ = 0;   // the buffer handed out by buffer()
  std::size_t next_write_ = 0;  // the oldest queued buffer
  std::size_t queued_ = 0;      // buffers queued and not yet written
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};
