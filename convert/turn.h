#pragma once

// Whose turn it is to write: the blocks of the text are written in the order of their
// numbers, each by the thread that recoded it, 0 first.

#include <atomic>
#include <cstdint>
#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#endif

class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits asleep for block k's turn, and sees all that was written before it; false when
  // the text ended before block k.
  bool wait(std::uint64_t k) const;
  // Called by the thread whose turn it is, once its block is written: the next block's turn,
  // or none, after the last.
  void pass();
  void end();

 private:
  void set(std::uint64_t turn);

  static constexpr std::uint64_t ended = UINT64_MAX;
  std::atomic<std::uint64_t> current_{0};
#ifdef _WIN32
  // The Windows runtime has no futex, and its atomic wait lost a wake-up: there the turn
  // changes under a lock, so that a thread going to sleep misses no change.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
#else
  // A bell for each of the next few turns, rung as its turn comes: a thread sleeps on its own
  // turn's bell, so that passing the turn wakes the thread that waits for it and no other.
  static constexpr unsigned bells = 4;
  mutable std::atomic<std::uint32_t> bell_[bells]{};
#endif
};
