// The letter substitution, the six alphabets and the conversion by codes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kirdeco/byte_map.h"
#include "kirdeco/str_chan.h"
#include "kirdeco/str_chdo.h"
#include "support.h"

using namespace std::string_literals;
using kirdeco::cyr_alphabet;
using kirdeco::str_chan;
using kirdeco::str_chdo;
using test::hex;

namespace {

// The strings stand in the order of str_chan's parameters, target before source. They are
// std::string so that a literal with the s suffix can carry a 00 byte inside it.
struct ChanCase {
  const char* what;
  std::string text, target, source, expected;
};

TEST(StrChan, Table) {
  // A byte is looked up at its first position in the source and takes the target byte at that
  // position, or stays if the target is shorter. With source "xyz" and target "Q", x at position 0
  // becomes Q, while y and z at 1 and 2 stay, so "zyx" gives "zyQ".
  const ChanCase cases[] = {
      {"empty text", "", "ba", "ab", ""},
      {"no byte of the source", "xyz 123", "ba", "ab", "xyz 123"},
      {"each byte looked up as it came in", "abba", "ba", "ab", "baab"},
      {"empty source", "abc", "xyz", "", "abc"},
      {"empty source and target", "abc", "", "", "abc"},
      {"empty target", "abc", "", "abc", "abc"},
      {"match beyond a short target", "zyx", "Q", "xyz", "zyQ"},
      {"first match wins", "a", "12", "aa", "1"},
      {"first match beyond the target wins", "b", "1", "ab b", "b"},
      {"00 like any byte", "\0a\0"s, "x", "\0"s, "xax"},
      {"00 as a target byte", "ab", "\0"s, "a", "\0b"s},
      {"high bytes", "\x80\xff\x7f", "\xff\x80", "\x80\xff", "\xff\x80\x7f"},
  };
  for (const ChanCase& c : cases) {
    const std::string got = str_chan(c.text, c.target, c.source);
    EXPECT_EQ(hex(got), hex(c.expected)) << c.what;
  }
}

TEST(StrChan, TextBeyondSixteenBitsIsConvertedWhole) {
  // The length is above 65535 and the only b is the last byte, so a count cut to 16 bits would
  // lose it or leave it unconverted.
  std::string text(100'003, 'a');
  text.back() = 'b';
  const std::string got = str_chan(text, "xy", "ab");
  ASSERT_EQ(got.size(), text.size());
  EXPECT_EQ(got.find_first_not_of('x'), text.size() - 1);
  EXPECT_EQ(got.back(), 'y');
}

// The map and both forms of apply against the substitution written the plain way, on
// every byte value, for alphabets with repeats, short targets and 00, and for every pair
// of the six encodings (which take every form of the kernels).
TEST(ByteMap, FollowsThePlainSubstitutionForEveryByte) {
  // Each byte stands at the index equal to its value, so a position in a converted string tells
  // which input byte it came from.
  std::string every_byte(256, '\0');
  for (int b = 0; b < 256; ++b) every_byte[b] = static_cast<char>(b);
  // Each pair is target first, then source. In the second, ff becomes 00 by its first match, while
  // 00 is found at position 2, beyond the two target bytes, and stays.
  std::vector<std::pair<std::string, std::string>> alphabets{
      {"\x01\x02\x03"s, "ab\x80\x01"s},
      {"\0\xff"s, "\xff\xff\0"s},
      {"", "abc"},
      {std::string(300, 'x'), every_byte},
  };
  for (int from = 1; from <= 6; ++from)
    for (int to = 1; to <= 6; ++to) alphabets.emplace_back(cyr_alphabet(to), cyr_alphabet(from));
  for (const auto& [target, source] : alphabets) {
    const kirdeco::ByteMap map(target, source);
    const std::string want = test::plain_substitution(every_byte, target, source);
    std::string got(256, '\0');
    for (int b = 0; b < 256; ++b) got[b] = static_cast<char>(map[static_cast<unsigned char>(b)]);
    EXPECT_EQ(hex(got), hex(want)) << hex(target) << " for " << hex(source);
    EXPECT_EQ(hex(map.apply(every_byte)), hex(want)) << hex(target) << " for " << hex(source);
    std::string in_place = every_byte;
    auto* bytes = reinterpret_cast<unsigned char*>(in_place.data());
    // Source and destination are the same buffer here, so this form must not read a byte again
    // after writing it.
    map.apply(bytes, bytes, in_place.size());
    EXPECT_EQ(hex(in_place), hex(want)) << hex(target) << " for " << hex(source) << " in place";
  }
  const kirdeco::ByteMap map("\x01\x02\x03"s, "ab\x80\x01"s);
  EXPECT_EQ(map['a'], 1);
  EXPECT_EQ(map[0x80], 3);
  EXPECT_EQ(map[0x01], 0x01);  // its position lies beyond the target
}

// The five published code pages whose letter positions the rows take, as glibc names them.
constexpr const char* charsets[] = {"CP866", "CP1251", "KOI8-R", "ISO-8859-5", "MAC-CYRILLIC"};

// The k-th letter (0-based) of А..Я а..я, without Ё and ё, in UTF-8.
std::string letter(int k) {
  // Both halves are contiguous in Unicode: k = 0 is U+0410 and k = 63 is U+044F.
  const char32_t code = k < 32 ? U'\u0410' + k : U'\u0430' + (k - 32);
  // Two bytes are enough for code points from U+0080 to U+07FF, which covers all 64 letters.
  // U+0410 gives D0 90.
  return {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
}

TEST(CyrAlphabet, RowsOneToFiveAreTheLettersOfTheirCodePages) {
  for (int code = 1; code <= 5; ++code) {
    const kirdeco::Alphabet row = cyr_alphabet(code);
    ASSERT_EQ(row.size(), 64u) << code;
    for (int k = 0; k < 64; ++k) {
      // A conversion that yields nothing shows as "?", which equals no letter, so it fails the
      // comparison.
      const auto shown = test::iconv_convert(charsets[code - 1], "UTF-8", row.substr(k, 1));
      EXPECT_EQ(shown.value_or("?"), letter(k)) << "code " << code << " position " << k + 1;
    }
  }
}

TEST(CyrAlphabet, RowSixIsOneRunAndNoRowRepeatsAByte) {
  const kirdeco::Alphabet six = cyr_alphabet(6);
  ASSERT_EQ(six.size(), 64u);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(static_cast<unsigned char>(six[k]), 0x80 + k);
  for (int code = 1; code <= 6; ++code) {
    const kirdeco::Alphabet row = cyr_alphabet(code);
    // A repeated byte would make two letters the same in the output, and as a source only its
    // first position would ever be found.
    EXPECT_EQ(std::set<char>(row.begin(), row.end()).size(), 64u) << code;
  }
}

TEST(CyrAlphabet, CodesWithoutARowGiveTheEmptyString) {
  // 65537 and -65535 are both 1 modulo 65536, so a code narrowed to 16 bits would wrongly select
  // row 1.
  for (const int code : {0, 7, -1, 9, 65537, -65535}) EXPECT_EQ(cyr_alphabet(code), "") << code;
}

struct ChdoCase {
  int from, to;
  std::string line, expected;
};

TEST(StrChdo, Table) {
  // Bytes outside the source row stay even when the target uses them for a letter. From 1 to 2, e0
  // is position 48 and becomes f0, while an f0 already in the line stays f0, so the two can't be
  // told apart afterwards.
  const ChdoCase cases[] = {
      {1, 2, "\x80\x9f\xa0\xaf\xe0\xef", "\xc0\xdf\xe0\xef\xf0\xff"},
      {1, 2, "\xf0\xf1", "\xf0\xf1"},  // Ё and ё stay
      {1, 2, "\xb0\xc4\xdf Hello, 42!", "\xb0\xc4\xdf Hello, 42!"},
      {1, 2, "\x80\x8f\xa0\xe0\xef\xf0", "\xc0\xcf\xe0\xf0\xff\xf0"},
      {2, 1, "\xc0\xf0\xff\xa8\xb8", "\x80\xe0\xef\xa8\xb8"},
      {3, 2, "\xe1\xf1\xc1\xd1", "\xc0\xdf\xe0\xff"},
      {5, 2, "\xdf\xfe", "\xff\xfe"},
      {1, 6, "\xe0\xa0\xaf", "\xb0\xa0\xaf"},
      {6, 1, "\xb0", "\xe0"},
      {1, 1, "\x80\xe0z", "\x80\xe0z"},
      {0, 2, "\x80\xe0z", "\x80\xe0z"},
      {1, 9, "\x80\xe0z", "\x80\xe0z"},
      {4, 3, "", ""},
      {1, 2, "a\0\x80"s, "a\0\xc0"s},
  };
  for (const ChdoCase& c : cases)
    EXPECT_EQ(hex(str_chdo(c.line, c.from, c.to)), hex(c.expected)) << c.from << " to " << c.to;
}

TEST(StrChdo, EmptyLineForEveryPairOfCodes) {
  for (int from = -1; from <= 7; ++from)
    for (int to = -1; to <= 7; ++to) EXPECT_EQ(str_chdo("", from, to), "");
}

// Every byte value through a pair, against iconv: a letter А..я of the source code page
// becomes the same letter of the target, every other byte stays.
TEST(StrChdo, EveryByteAgainstIconv) {
  // Only codes 1 to 5 can appear here, as charsets has no entry for 6 and is indexed by the code
  // less one.
  const std::pair<int, int> pairs[] = {{1, 2}, {2, 1}, {3, 2}, {2, 3}, {4, 1}, {5, 2}, {1, 5}};
  for (const auto& [from, to] : pairs) {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      std::string expected = byte;
      const auto utf8 = test::iconv_convert(charsets[from - 1], "UTF-8", byte);
      // If the byte has no conversion, utf8 is empty and equals no letter, so the expected result
      // remains the byte itself.
      for (int k = 0; k < 64; ++k)
        if (utf8 == letter(k))
          expected = test::iconv_convert("UTF-8", charsets[to - 1], *utf8).value();
      EXPECT_EQ(hex(str_chdo(byte, from, to)), hex(expected))
          << from << " to " << to << ", byte " << b;
    }
  }
}

}  // namespace
