#include "writer.h"

Writer::Writer(platform::Output& output, std::size_t buffer_size)
    : output_(output),
      ring_(ring_size, std::vector<unsigned char>(buffer_size)),
      lengths_(ring_size),
      thread_(&Writer::run, this) {}

Writer::~Writer() { finish(); }

unsigned char* Writer::buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_ < ring_size; });
  return ring_[next_fill_].data();
}

void Writer::write(std::size_t n) {
  {
    const std::lock_guard lock(mutex_);
    lengths_[next_fill_] = n;
    next_fill_ = (next_fill_ + 1) % ring_size;
    ++queued_;
  }
  changed_.notify_all();
}

void Writer::finish() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return queued_ > 0 || closing_; });
    if (queued_ == 0) return;  // closing, and all is written
    const std::vector<unsigned char>& block = ring_[next_write_];
    const std::size_t n = lengths_[next_write_];
    lock.unlock();
    output_.write(block.data(), n);
    lock.lock();
    next_write_ = (next_write_ + 1) % ring_size;
    --queued_;
    changed_.notify_all();
  }
}
