// The program's streaming converter against the per-line reference. Input: two bytes of
// block size, a byte choosing the codes, then the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t block = 1 + (data[0] | data[1] << 8) % 4096;
  const int from = 1 + data[2] % 7, to = 1 + data[2] / 7 % 7;  // 7: no encoding
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  if (test::recode_in_blocks(text, {block}, from, to) != test::recode_by_lines(text, from, to))
    std::abort();
  return 0;
}
