/*
 * Threads take turns by one atomic counter: wait() blocks until it reaches k, and is false if it
 * is already past.
 */
#include "turn.h"

#include <chrono>

#include "convert.h"

bool Turn::wait(std::uint64_t k) const {
  std::uint64_t now = current_.load(std::memory_order_acquire);
  if (now >= k) return now == k;
  // Most waits are shorter than a sleep and a wake-up.
  if (spin_) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    do {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      now = current_.load(std::memory_order_acquire);
      if (now >= k) return now == k;
    } while (std::chrono::steady_clock::now() < until);
  }
  for (;;) {
    // Sleeps only while the count still equals now, so a pass() since the last load is not missed.
    current_.wait(now, std::memory_order_acquire);
    now = current_.load(std::memory_order_acquire);
    if (now >= k) return now == k;
  }
}

void Turn::pass() {
  // Load and store are separate steps, so only one thread may pass at a time.
  current_.store(current_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  current_.notify_all();
}

void Turn::end() {
  current_.store(ended, std::memory_order_release);
  current_.notify_all();
}
