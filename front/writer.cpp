#include "writer.h"

#include <chrono>

namespace {

// How long a thread waiting for the other one checks before it sleeps: about the time
// the other takes for a block, so that most waits end without a system call.
constexpr std::chrono::microseconds spin_time{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Writer::Writer(platform::Output& output, std::size_t buffer_size, bool threaded)
    : output_(output), spin_(threaded && platform::processors() > 1) {
  ring_.reserve(threaded ? ring_size : 1);
  for (std::size_t i = 0; i < ring_.capacity(); ++i) ring_.emplace_back(buffer_size);
  if (threaded) thread_ = std::thread(&Writer::run, this);
}

Writer::~Writer() { finish(); }

unsigned char* Writer::buffer() {
  const std::uint32_t queued = queued_.load(std::memory_order_relaxed);
  if (!thread_.joinable()) return ring_[0].data();
  for (std::uint32_t written;
       queued - (written = written_.load(std::memory_order_acquire)) == ring_size;)
    wait_for_change(written_, written);
  return ring_[queued % ring_size].data();
}

void Writer::write(std::size_t n) {
  if (!thread_.joinable()) return output_.write(ring_[0].data(), n);
  const std::uint32_t queued = queued_.load(std::memory_order_relaxed);
  lengths_[queued % ring_size] = n;
  queued_.store(queued + 1, std::memory_order_release);
  queued_.notify_one();
}

void Writer::finish() {
  if (!thread_.joinable()) return;
  buffer();
  write(end_of_output);
  thread_.join();
}

void Writer::run() {
  for (std::uint32_t next = 0;; ++next) {
    while (queued_.load(std::memory_order_acquire) == next) wait_for_change(queued_, next);
    const std::size_t n = lengths_[next % ring_size];
    if (n == end_of_output) return;
    output_.write(ring_[next % ring_size].data(), n);
    written_.store(next + 1, std::memory_order_release);
    written_.notify_one();
  }
}

void Writer::wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) const {
  if (spin_) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    while (counter.load(std::memory_order_acquire) == seen) {
      if (std::chrono::steady_clock::now() > until) break;
      relax();
    }
  }
  counter.wait(seen, std::memory_order_acquire);
}
