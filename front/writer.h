#pragma once

// Writes the output on a thread of its own, through a small ring of buffers, so that
// reading and recoding the next blocks go on while the last ones are written; or, for an
// output too small to gain from a second thread, at once from a single buffer. A write
// failure ends the program from the thread that writes, through fatal().

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "buffer.h"
#include "platform.h"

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
  void wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) const;

  static constexpr std::uint32_t ring_size = 4;
  static constexpr std::size_t end_of_output = SIZE_MAX;  // a length that ends the thread
  platform::Output& output_;
  std::vector<PageBuffer> ring_;
  std::array<std::size_t, ring_size> lengths_{};
  // Counts that only grow (and wrap): each is changed by one thread and read by the other.
  std::atomic<std::uint32_t> queued_{0};   // buffers handed to the writing thread
  std::atomic<std::uint32_t> written_{0};  // buffers it has written
  const bool spin_;                        // another processor can end a wait soon
  std::thread thread_;
};
