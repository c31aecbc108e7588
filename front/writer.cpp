#include "writer.h"

Writer::Writer(platform::Output& output, std::size_t buffer_size, bool threaded)
    : output_(output), ring_(threaded ? ring_size : 1, buffer_size) {
  if (threaded) thread_ = std::thread(&Writer::run, this);
}

Writer::~Writer() { finish(); }

unsigned char* Writer::buffer() { return ring_.to_fill(); }

void Writer::write(std::size_t n) {
  // Alone, the one buffer is never passed on, so it is the one to_fill() gives again.
  if (!thread_.joinable()) return output_.write(ring_.to_fill(), n);
  ring_.pass(n);
}

void Writer::finish() {
  if (!thread_.joinable()) return;
  ring_.to_fill();
  ring_.pass(end_of_output);
  thread_.join();
}

void Writer::run() {
  for (;;) {
    std::size_t n;
    const unsigned char* block = ring_.to_empty(n);
    if (n == end_of_output) return;
    output_.write(block, n);
    ring_.give_back();
  }
}
