#include "convert/turn.h"

// A waiting thread sleeps on the turn itself, so that it costs no processor time while the
// threads ahead write: spinning, it took a sixth of the conversion's time and spread the
// runs of a loaded machine widely.
bool Turn::wait(std::uint64_t k) const {
  std::uint64_t now = current_.load(std::memory_order_acquire);
#ifdef _WIN32
  if (now < k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (now = current_.load(std::memory_order_acquire)) >= k; });
  }
#else
  while (now < k) {
    current_.wait(now, std::memory_order_acquire);
    now = current_.load(std::memory_order_acquire);
  }
#endif
  return now == k;
}

void Turn::pass() { set(current_.load(std::memory_order_relaxed) + 1); }

void Turn::end() { set(ended); }

void Turn::set(std::uint64_t turn) {
#ifdef _WIN32
  {
    const std::lock_guard lock(mutex_);
    current_.store(turn, std::memory_order_release);
  }
  changed_.notify_all();
#else
  current_.store(turn, std::memory_order_release);
  current_.notify_all();
#endif
}
