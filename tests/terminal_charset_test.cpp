// The built-in conversions for a UTF-8 terminal give what the C library's iconv gives.

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/console.h"

namespace {

// A conversion by iconv; the test skips where the C library lacks it.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole of `in` converted; nothing where a byte has no conversion.
  std::optional<std::string> convert(std::string_view in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 4, '\0');
    char* from = const_cast<char*>(in.data());
    std::size_t from_left = in.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    if (iconv(cd_, &from, &from_left, &to, &to_left) == static_cast<std::size_t>(-1))
      return std::nullopt;
    out.resize(out.size() - to_left);
    return out;
  }

  // The bytes of the first character of `in` that iconv takes to one wchar_t, as the
  // terminal's decoder finds it, with control characters refused as there; 0 for none.
  std::size_t first_character(std::string_view in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* from = const_cast<char*>(in.data());
    std::size_t from_left = in.size();
    wchar_t c = 0;
    char* to = reinterpret_cast<char*>(&c);
    std::size_t to_left = sizeof c;
    iconv(cd_, &from, &from_left, &to, &to_left);
    // The controls, and what would reorder or end the line: bidirectional marks,
    // embeddings, overrides and isolates, the line and paragraph separators.
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E ||
                         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    return to_left == 0 && !control ? static_cast<std::size_t>(from - in.data()) : 0;
  }

 private:
  iconv_t cd_;
};

std::string hex(std::string_view bytes) {
  std::string s;
  for (const char c : bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(c);
    s += {digits[b >> 4], digits[b & 15], ' '};
  }
  return s;
}

TEST(TerminalCharset, Cp866ToUtf8AsIconvOnEveryByte) {
  Iconv reference("UTF-8", "CP866");
  if (!reference.ok()) GTEST_SKIP() << "this C library's iconv has no CP866";
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    ASSERT_EQ(hex(console::utf8_of_cp866(byte)), hex(reference.convert(byte).value()))
        << "byte " << hex(byte);
    all += byte;
  }
  EXPECT_EQ(console::utf8_of_cp866(all), reference.convert(all).value());
}

// Every sequence of up to three bytes from 80 on and their neighbours, and four-byte ones
// around each boundary of the lengths and of the continuation bytes.
TEST(TerminalCharset, Utf8LengthAsIconv) {
  Iconv reference("WCHAR_T", "UTF-8");
  ASSERT_TRUE(reference.ok());
  const std::vector<int> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  auto check = [&](std::string_view bytes) {
    ASSERT_EQ(console::shown_utf8_length(bytes), reference.first_character(bytes))
        << "bytes " << hex(bytes);
  };
  for (int lead = 0; lead < 256; ++lead) {
    std::string s(1, static_cast<char>(lead));
    check(s);
    for (int second = 0; second < 256; ++second) {
      s.resize(1);
      s += static_cast<char>(second);
      check(s);
      for (int third = 0x80; third < 0xC0; third += lead >= 0xE0 ? 1 : 0x3F) {
        s.resize(2);
        s += static_cast<char>(third);
        check(s);
        if (lead < 0xF0) continue;
        for (const int fourth : edges) {
          s.resize(3);
          s += static_cast<char>(fourth);
          check(s);
        }
      }
      for (const int third : edges) {
        s.resize(2);
        s += static_cast<char>(third);
        check(s);
      }
    }
  }
  check("");
}

}  // namespace
