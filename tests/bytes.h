#pragma once

// Bytes in failure messages: in hex, and where two texts first differ. No iconv here: the
// Windows tests use it too.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace test {

// "41 0d 0a": the bytes in hex.
std::string hex(std::string_view bytes);

// For EXPECT_PRED_FORMAT2: passes when the two are the same bytes, else gives their sizes
// and, in hex, the bytes around the first difference.
testing::AssertionResult same_bytes(const char* got_expression, const char* expected_expression,
                                    std::string_view got, std::string_view expected);

}  // namespace test
