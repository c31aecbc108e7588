#pragma once

// A count that threads raise and wait on. A waiting thread checks it for a short while
// before it sleeps, as most waits are shorter than a sleep and a wake-up.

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
  // Waits until done(count) holds. The count only grows (and wraps), so done must hold of
  // every count from the first it holds of until the waiting thread acts.
  template <typename Done>
  void wait_until(Done done);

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
void Count::wait_until(Done done) {
  if (done(get())) return;
  // About the time another thread takes for a block, so that most waits end here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (still_spinning(until))
    if (done(get())) return;
  std::unique_lock lock(mutex_);
  raised_.wait(lock, [&] { return done(get()); });
}
