#pragma once

// A count that one thread raises and others wait on. A waiting thread checks it for a
// short while before it sleeps, as most waits are shorter than a sleep and a wake-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Count {
 public:
  Count();
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  // The count, with everything the raising thread did before raising it to this value.
  std::uint32_t get() const { return value_.load(std::memory_order_acquire); }
  void raise();
  // Waits until done(count) holds, and returns that count. The count only grows (and
  // wraps), so done must hold of every count from the first that it holds of.
  template <typename Done>
  std::uint32_t wait_until(Done done);

 private:
  bool still_spinning(std::chrono::steady_clock::time_point until) const;

  std::atomic<std::uint32_t> value_{0};
  const bool spin_;  // another processor can end a wait soon
  // For a thread that has waited long enough to sleep: the count is raised under the
  // lock, so that no raise is missed.
  std::mutex mutex_;
  std::condition_variable raised_;
};

template <typename Done>
std::uint32_t Count::wait_until(Done done) {
  std::uint32_t now = get();
  if (done(now)) return now;
  // About the time the other side takes for a block, so that most waits end here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (still_spinning(until))
    if (done(now = get())) return now;
  std::unique_lock lock(mutex_);
  raised_.wait(lock, [&] { return done(now = get()); });
  return now;
}
