#include "convert.h"

#include <thread>

#include "kirdeco/line_recoder.h"
#include "reader.h"
#include "writer.h"

namespace {
// Large enough that the fixed cost of each read and write is small against the copying.
constexpr std::size_t block_size = 1 << 20;
}  // namespace

void convert(platform::Input& input, platform::Output& output) {
  const std::optional<std::uint64_t> size = input.size();
  // The output is as long as the input or longer (a dropped 1A aside).
  if (size) output.reserve(*size);
  // A file of one block is done on this thread alone: more would cost more to start than
  // they save.
  const bool threaded = !size || *size > block_size;
  // Dropping the cached pages of a file being replaced takes long enough to be worth a
  // thread; done now, it is not paid when the new file takes its place.
  std::thread forget;
  if (threaded) forget = std::thread([&output] { output.forget_replaced(); });
  kirdeco::LineRecoder recoder(1, 2);
  Reader reader(input, block_size, threaded);
  Writer writer(output, kirdeco::LineRecoder::max_output(block_size), threaded);
  for (;;) {
    std::size_t n;
    const unsigned char* in = reader.next(n);
    if (n == 0) break;
    unsigned char* out = writer.buffer();
    writer.write(recoder.feed(in, n, out));
  }
  unsigned char* out = writer.buffer();
  writer.write(recoder.finish(out));
  writer.finish();
  if (forget.joinable()) forget.join();
}
