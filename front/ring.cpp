#include "ring.h"

#include <chrono>

#include "platform.h"

namespace {

// How long a waiting side checks before it sleeps: about the time the other side takes
// for a block, so that most waits end without a system call.
constexpr std::chrono::microseconds spin_time{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Ring::Ring(std::size_t count, std::size_t buffer_size)
    : lengths_(count), spin_(platform::processors() > 1) {
  buffers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers_.emplace_back(buffer_size);
}

unsigned char* Ring::to_fill() {
  const std::uint32_t passed = passed_.load(std::memory_order_relaxed);
  for (std::uint32_t back;
       passed - (back = given_back_.load(std::memory_order_acquire)) == buffers_.size();)
    wait_for_change(given_back_, back);
  return buffers_[fill_].data();
}

void Ring::pass(std::size_t n) {
  lengths_[fill_] = n;
  fill_ = (fill_ + 1) % buffers_.size();
  advance(passed_);
}

unsigned char* Ring::to_empty(std::size_t& n) {
  const std::uint32_t back = given_back_.load(std::memory_order_relaxed);
  for (std::uint32_t passed; (passed = passed_.load(std::memory_order_acquire)) == back;)
    wait_for_change(passed_, passed);
  n = lengths_[empty_];
  return buffers_[empty_].data();
}

void Ring::give_back() {
  empty_ = (empty_ + 1) % buffers_.size();
  advance(given_back_);
}

void Ring::advance(std::atomic<std::uint32_t>& counter) {
  {
    const std::lock_guard lock(mutex_);
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  changed_.notify_one();
}

void Ring::wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) {
  if (spin_) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    while (counter.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until)
      relax();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return counter.load(std::memory_order_acquire) != seen; });
}
