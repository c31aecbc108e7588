#pragma once

#include <string>
#include <string_view>

#include "kirdeco/encodings.h"

namespace kirdeco {

// Returns `line` with its letters converted from `from_code` to `to_code`: the k-th
// letter of the one alphabet becomes the k-th of the other, every other byte is copied.
// With equal codes, or a code that names no encoding, the line comes back unchanged.
std::string str_chdo(std::string_view line, EncodingCode from_code, EncodingCode to_code);

}  // namespace kirdeco
