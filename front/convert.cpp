#include "convert.h"

#include <vector>

#include "kirdeco/line_recoder.h"
#include "writer.h"

namespace {
constexpr std::size_t block_size = 256 * 1024;
}  // namespace

void convert(platform::Input& input, platform::Output& output) {
  kirdeco::LineRecoder recoder(1, 2);
  std::vector<unsigned char> in(block_size);
  Writer writer(output, kirdeco::LineRecoder::max_output(block_size));
  while (const std::size_t n = input.read(in.data(), in.size())) {
    unsigned char* out = writer.buffer();
    writer.write(recoder.feed(in.data(), n, out));
  }
  unsigned char* out = writer.buffer();
  writer.write(recoder.finish(out));
  writer.finish();
}
