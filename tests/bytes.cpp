/*
 * Compares byte strings for tests and, where they differ, shows both in hex around the first
 * difference.
 */
#include "bytes.h"

#include <algorithm>
#include <cstddef>

namespace test {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // A plain char may be negative, and its shift would then index before the digits.
    const auto byte = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

testing::AssertionResult same_bytes(const char* got_expression, const char* expected_expression,
                                    std::string_view got, std::string_view expected) {
  if (got == expected) return testing::AssertionSuccess();
  // Stops at the shorter end: if one string is a prefix of the other, this is the shorter length.
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
  // Enough around it to tell a line end or a letter from its neighbours.
  const std::size_t before = std::min<std::size_t>(at, 8), after = 8;
  const auto around = [&](std::string_view bytes) {
    // No substr starts past the end, as at exceeds neither size. With at = 10, the excerpt starts
    // at byte 2; a string ending at 10 shows empty brackets.
    return (at > before ? "... " : "") + hex(bytes.substr(at - before, before)) + " [" +
           hex(bytes.substr(at, after)) + "]" + (at + after < bytes.size() ? " ..." : "");
  };
  return testing::AssertionFailure()
         << got_expression << " (" << got.size() << " bytes) and " << expected_expression << " ("
         << expected.size() << " bytes) first differ at byte " << at << ":\n  " << around(got)
         << "\n  " << around(expected);
}

}  // namespace test
