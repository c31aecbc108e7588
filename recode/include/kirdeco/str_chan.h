#pragma once

#include <string>
#include <string_view>

namespace kirdeco {

// Returns a copy of `text` in which every byte that occurs in `source_alphabet` is
// replaced by the byte at the same position of `target_alphabet`. The first occurrence
// in the source decides; a position beyond the end of the target leaves the byte as it
// is. Every other byte, 00 included, is copied. The result has the text's length; each
// byte is looked up as it came in, so none is converted twice.
std::string str_chan(std::string_view text, std::string_view target_alphabet,
                     std::string_view source_alphabet);

}  // namespace kirdeco
