#pragma once

// Whose turn it is to write: the blocks of the text are written in the order of their
// numbers, each by the thread that recoded it, 0 first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Turn {
 public:
  // On one processor a waiting thread sleeps at once: no other can end its wait meanwhile.
  explicit Turn(unsigned processors) : spin_(processors > 1) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits for block k's turn, and sees all that was written before it; false when the
  // text ended before block k.
  bool wait(std::uint64_t k) const;
  // Called by the thread whose turn it is, once its block is written: the next block's turn,
  // or none, after the last.
  void pass();
  void end();

 private:
  void set(std::uint64_t turn);

  static constexpr std::uint64_t ended = UINT64_MAX;
  std::atomic<std::uint64_t> current_{0};
  const bool spin_;
  // For a thread that has waited long enough to sleep: the turn changes under the lock, so
  // that no change is missed. (C++20's atomic wait lost a wake-up in the Windows build,
  // whose runtime has no futex.)
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};
