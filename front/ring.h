#pragma once

// Buffers passed from one thread to another and back, in turn: one side fills each buffer
// and passes it on, the other takes them in the same order, empties them and gives them
// back. Each side waits only when there is nothing for it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "buffer.h"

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
  void advance(std::atomic<std::uint32_t>& counter);
  void wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen);

  std::vector<PageBuffer> buffers_;
  std::vector<std::size_t> lengths_;
  // Counts that only grow (and wrap), each changed by one side and read by the other.
  std::atomic<std::uint32_t> passed_{0};
  std::atomic<std::uint32_t> given_back_{0};
  std::size_t fill_ = 0;   // the filling side's next buffer
  std::size_t empty_ = 0;  // the emptying side's next buffer
  const bool spin_;        // another processor can end a wait soon
  // For a side that has waited long enough to sleep: the counts change under the lock, so
  // that no change is missed. Never both sides at once: the ring is not full and empty.
  std::mutex mutex_;
  std::condition_variable changed_;
};
