#pragma once

// What the conversion reads from and writes to. A failure of either ends the program.

#include <cstddef>
#include <cstdint>
#include <optional>

class Source {
 public:
  // Up to n bytes; 0 at the end of the input.
  virtual std::size_t read(unsigned char* buffer, std::size_t n) = 0;
  // The size of an input that read_at() can read anywhere (a regular file), which it may
  // outgrow while it is read; nothing for a FIFO, a pipe, a device, or a file whose size
  // says nothing.
  virtual std::optional<std::uint64_t> size() const = 0;
  // Up to n bytes from offset; 0 at or past the end.
  virtual std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) = 0;

 protected:
  ~Source() = default;
};

class Sink {
 public:
  // Sets aside room for n bytes where that makes the writing faster.
  virtual void reserve(std::uint64_t n) = 0;
  virtual void write(const unsigned char* data, std::size_t n) = 0;

 protected:
  ~Sink() = default;
};
