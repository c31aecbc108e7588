// str_chan, and every form of the byte map, against the letter substitution done the
// plain way: for each byte its first position in the source, and the target's byte there.
// Input: a byte with the target's length, a byte with the source's, then target, source
// and text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernels.h"
#include "kirdeco/byte_map.h"
#include "kirdeco/str_chan.h"

namespace {

std::string plain_substitution(std::string_view text, std::string_view target,
                               std::string_view source) {
  std::string result(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t p = source.find(text[i]);
    if (p != std::string_view::npos && p < target.size()) result[i] = target[p];
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string_view target = rest.substr(0, data[0]);
  rest.remove_prefix(target.size());
  const std::string_view source = rest.substr(0, data[1]);
  rest.remove_prefix(source.size());
  const std::string_view text = rest;

  const std::string expected = plain_substitution(text, target, source);
  if (kirdeco::str_chan(text, target, source) != expected) std::abort();

  const kirdeco::ByteMap map(target, source);
  std::vector<unsigned char> out(text.size());
  for (const kirdeco::detail::Kernel& kernel : kirdeco::detail::kernels()) {
    if (!kernel.takes(map)) continue;
    kernel.map(map, reinterpret_cast<const unsigned char*>(text.data()), out.data(), text.size());
    if (std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) != expected)
      std::abort();
  }
  return 0;
}
