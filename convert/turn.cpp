#include "convert/turn.h"

#include <chrono>

#include "convert/convert.h"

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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (now = current_.load(std::memory_order_acquire)) >= k; });
  return now == k;
}

void Turn::pass() { set(current_.load(std::memory_order_relaxed) + 1); }

void Turn::end() { set(ended); }

void Turn::set(std::uint64_t turn) {
  {
    const std::lock_guard lock(mutex_);
    current_.store(turn, std::memory_order_release);
  }
  changed_.notify_all();
}
