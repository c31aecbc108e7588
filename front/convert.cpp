#include "convert.h"

#include <cstdint>
#include <thread>

#include "buffer.h"
#include "count.h"
#include "kirdeco/line_recoder.h"
#include "reader.h"

namespace {

// Large enough that the fixed cost of each read and write is small against the copying.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t out_size = kirdeco::LineRecoder::max_output(block_size);

// A file of one block is done on this thread alone: more would cost more to start than
// they save.
void convert_alone(platform::Input& input, platform::Output& output) {
  kirdeco::LineRecoder recoder(1, 2);
  const PageBuffer in(block_size), out(out_size);
  while (const std::size_t n = input.read(in.data(), block_size))
    output.write(out.data(), recoder.feed(in.data(), n, out.data()));
  output.write(out.data(), recoder.finish(out.data()));
}

// Two threads take turns with the blocks; each recodes its block and then, once the block
// before is written, writes it itself. The one recodes while the other writes, and the
// recoded bytes are written from the processor that holds them in its cache: handed to a
// thread of their own, they were fetched from another processor's cache as they were
// recoded, and that made the recoding two to three times slower.
constexpr std::size_t lanes = 2;

struct Lane {
  kirdeco::LineRecoder recoder{1, 2};
  PageBuffer out{out_size};
};

void run_lane(std::size_t lane, Lane& self, Reader& reader, Count& written,
              platform::Output& output) {
  unsigned char* out = self.out.data();
  for (std::uint64_t k = lane;; k += lanes) {
    const Reader::Block block = reader.next(lane);
    if (block.size == 0) return;
    // The recoder goes on from the byte before, the last of another lane's block, as if it
    // had recoded that block: all a line recoder keeps of a text is what its last byte
    // tells. What this gives belongs to the other lane's block.
    if (k != 0) self.recoder.feed(&block.before, 1, out);
    const std::size_t n = self.recoder.feed(block.data, block.size, out);
    reader.give_back(lane);
    const auto turn = static_cast<std::uint32_t>(k);
    written.wait_until([turn](std::uint32_t done) { return done == turn; });
    output.write(out, n);
    written.raise();
  }
}

}  // namespace

void convert(platform::Input& input, platform::Output& output) {
  const std::optional<std::uint64_t> size = input.size();
  // Setting room aside costs a small file more than it saves.
  if (size && *size <= block_size) return convert_alone(input, output);
  // The output is as long as the input or longer (a dropped 1A aside).
  if (size) output.reserve(*size);
  // Dropping the cached pages of a file being replaced takes long enough to be worth a
  // thread; done now, it is not paid when the new file takes its place.
  std::thread forget([&output] { output.forget_replaced(); });
  Lane lane[lanes];
  Count written;
  {
    Reader reader(input, block_size, lanes);
    std::thread second(run_lane, 1, std::ref(lane[1]), std::ref(reader), std::ref(written),
                       std::ref(output));
    run_lane(0, lane[0], reader, written, output);
    second.join();
  }
  // The line end still due, if any, is known to the lane that recoded the last block; with
  // no block, either lane's recoder is as new. (The count wraps at an even number, so its
  // remainder still names the lane.)
  Lane& end = lane[(written.get() + lanes - 1) % lanes];
  output.write(end.out.data(), end.recoder.finish(end.out.data()));
  forget.join();
}
