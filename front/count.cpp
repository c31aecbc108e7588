/*
 * Publishes each raise to polling and sleeping waiters alike, and tells a waiter whether to keep
 * polling.
 */
#include "count.h"

#include "platform.h"

namespace {
// Asked once for every count of the run.
bool several_processors() {
  static const bool several = platform::processors() > 1;
  return several;
}
}  // namespace

Count::Count() : spin_(several_processors()) {}

void Count::raise() {
  {
    const std::lock_guard lock(mutex_);
    // Release pairs with the acquire in get(), as polling threads read without the mutex.
    value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  raised_.notify_all();
}

bool Count::still_spinning(std::chrono::steady_clock::time_point until) const {
  // On a single processor, polling would only hold up the raising thread.
  if (!spin_) return false;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
  return std::chrono::steady_clock::now() < until;
}
