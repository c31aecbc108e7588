// str_chan, and every form of the byte map that runs here, against the letter substitution
// done the plain way. Input: a byte with the target's length, a byte with the source's,
// then target, source and text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernels.h"
#include "kirdeco/str_chan.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string_view target = rest.substr(0, data[0]);
  rest.remove_prefix(target.size());
  const std::string_view source = rest.substr(0, data[1]);
  rest.remove_prefix(source.size());
  const std::string_view text = rest;

  const std::string expected = test::plain_substitution(text, target, source);
  if (kirdeco::str_chan(text, target, source) != expected) std::abort();

  std::string every_byte(256, '\0');
  for (std::size_t b = 0; b < 256; ++b) every_byte[b] = static_cast<char>(b);
  const std::string image = test::plain_substitution(every_byte, target, source);
  kirdeco::detail::Table table;
  for (std::size_t b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(image[b]);
  const kirdeco::detail::MapShape map = kirdeco::detail::shape_of(table);
  std::vector<unsigned char> out(text.size());
  for (const kirdeco::detail::Form& form : kirdeco::detail::forms()) {
    if (!form.runs_here || !form.takes(map)) continue;
    form.map(map, reinterpret_cast<const unsigned char*>(text.data()), out.data(), text.size());
    if (std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) != expected)
      std::abort();
  }
  return 0;
}
