#pragma once

// What the tests share: iconv(3) as an independent oracle, the plain references of the
// letter substitution and of the program's conversion, and the loop that feeds the
// streaming converter; and the bytes of failure messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace test {

// `bytes` converted by iconv(3) from one character set to another; nothing when iconv
// refuses some byte.
std::optional<std::string> iconv_convert(const char* from, const char* to, std::string_view bytes);

// UTF-8 text in CP866, as the program's console texts are stored.
std::string cp866(std::string_view utf8);

// The program's conversion done the plain way: drop a final 1A, split into lines at LF
// (a CR before it belongs to the line end), convert each line with str_chdo, end it
// with CR LF.
std::string recode_by_lines(std::string_view text, int from_code, int to_code);

// The letter substitution done the plain way: for each byte its first position in the
// source, and the target's byte there.
std::string plain_substitution(std::string_view text, std::string_view target,
                               std::string_view source);

// `text` through kirdeco::LineRecoder, fed in blocks of the sizes in `blocks` taken in turn,
// each into a buffer of exactly max_output of its size, so that a sanitizer sees any
// write past it.
std::string recode_in_blocks(std::string_view text, const std::vector<std::size_t>& blocks,
                             int from_code, int to_code);

}  // namespace test
