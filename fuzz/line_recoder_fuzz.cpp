// The program's streaming converter against the per-line reference. Input: two bytes of
// block size, a byte choosing the codes, then the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kirdeco/line_recoder.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t block = 1 + (data[0] | data[1] << 8) % 4096;
  const int from = 1 + data[2] % 7, to = 1 + data[2] / 7 % 7;  // 7: no encoding
  const auto* text = data + 3;
  const std::size_t length = size - 3;

  kirdeco::LineRecoder recoder(from, to);
  std::string got;
  std::vector<unsigned char> out(kirdeco::LineRecoder::max_output(block));
  for (std::size_t pos = 0; pos < length; pos += block) {
    const std::size_t n = std::min(block, length - pos);
    got.append(reinterpret_cast<const char*>(out.data()), recoder.feed(text + pos, n, out.data()));
  }
  got.append(reinterpret_cast<const char*>(out.data()), recoder.finish(out.data()));

  const std::string expected = test::recode_by_lines(
      std::string_view(reinterpret_cast<const char*>(text), length), from, to);
  if (got != expected) std::abort();
  return 0;
}
