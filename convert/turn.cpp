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
  std::atomic<std::uint32_t>& bell = bell_[k % bells];
  while (now < k) {
    // Rung after the turn changes: a ring seen here comes with the turn it rang for.
    const std::uint32_t rung = bell.load();
    now = current_.load(std::memory_order_acquire);
    if (now < k) bell.wait(rung);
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
  const auto ring = [](std::atomic<std::uint32_t>& bell) {
    bell.fetch_add(1);
    bell.notify_all();
  };
  if (turn != ended) return ring(bell_[turn % bells]);
  for (std::atomic<std::uint32_t>& bell : bell_) ring(bell);  // every thread is to end
#endif
}
