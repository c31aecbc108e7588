// The program's rules for the names it is given and for what it shows, in process.

#include "dialogue/dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "dialogue/console.h"

namespace {

using test::hex;

struct TailCase {
  std::vector<std::string> words;
  std::string name;
};

TEST(Dialogue, CommandTail) {
  const TailCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"  ", "\t"}, ""},
      {{"in.txt"}, "in.txt"},
      {{"my", "file.txt"}, "my file.txt"},
      {{" in ", ""}, "in"},
      {{"a  b"}, "a  b"},  // blanks inside a word are the name's
      {{"In.TXT"}, "In.TXT"},
      {{"\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4.txt"}, "\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4.txt"},
  };
  for (const TailCase& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(dialogue::command_tail(c.words), c.name) << shown;
  }
}

struct TypedCase {
  std::string line, name;
};

TEST(Dialogue, TypedName) {
  const TypedCase cases[] = {
      {"out.txt", "out.txt"},
      {"out.txt\r", "out.txt"},
      {"  out.txt \t\r", "out.txt"},
      {"\r", ""},
      {"   ", ""},
      {"", ""},
      {"\"my out.txt\"", "my out.txt"},
      {" \"my out.txt\" \r", "my out.txt"},
      {"\"\"", ""},
      {"\"", "\""},  // one quote is not a pair
      {"a,\"b'", "a,\"b'"},
      {"\"a\"b", "\"a\"b"},
      {"out.txt\r\r", "out.txt\r"},  // only one CR is the keyboard's
      // a file dropped on a terminal: one word in single quotes, a blank after it
      {"'/home/u/My File.txt' ", "/home/u/My File.txt"},
      {"'my out.txt'\r", "my out.txt"},
      {"'it'\\''s.txt'", "it's.txt"},
      {"''\\''a'", "'a"},
      {"'a'\\'''", "a'"},
      {"'a\"b'", "a\"b"},
      {"''", ""},
      {"'", "'"},
      {"'a'b'", "'a'b'"},      // not one quoted word: as typed
      {"'a' 'b'", "'a' 'b'"},  // two words
      {"'a'\\''", "'a'\\''"},  // a quote outside the quotes at its end
      {"'a\\'b'", "'a\\'b'"},  // a backslash inside is the name's, so this is two words
      {"\"'a'\"", "'a'"},      // only the outer quotes go
  };
  for (const TypedCase& c : cases) EXPECT_EQ(dialogue::typed_name(c.line), c.name) << c.line;
}

struct ControlCase {
  std::string line;
  char control;
};

// A key the terminal did not act on is refused wherever it is in the line; the letters of
// CP866, CP1251 and UTF-8 above 7F are not control characters.
TEST(Dialogue, ControlCharacterOfATypedLine) {
  const ControlCase cases[] = {
      {"out.txt", 0},
      {"", 0},
      {"out.txt\r", 0},  // the DOS keyboard's CR
      {"\r", 0},
      {"out\r.txt", '\r'},
      {"out.txt\r\r", '\r'},  // only one CR is the keyboard's
      {"\x1b[Aout.txt", '\x1b'},  // an arrow
      {"out\t.txt", '\t'},        // Tab that completed nothing
      {"out\x7f.txt", '\x7f'},    // DEL typed after Ctrl-V
      {"out.txt\x7f", '\x7f'},
      {std::string("o\0ut", 4), '\0'},
      {"\x01\x1f", '\x01'},  // the first of them
      {"\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4 \x80\x9f\xa0\xff", 0},
  };
  for (const ControlCase& c : cases)
    EXPECT_EQ(dialogue::control_character(c.line), c.control) << hex(c.line);
}

struct VisibleCase {
  std::string bytes, shown;
};

TEST(Console, ControlBytesAreEscaped) {
  const VisibleCase cases[] = {
      {"in.txt", "in.txt"},
      {"no\nsuch", "no\\nsuch"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\033[2J\033]0;x\007", "\\033[2J\\033]0;x\\007"},
      {std::string("\0\x01\x1f\x7f", 4), "\\000\\001\\037\\177"},
      {" ~\\", " ~\\"},  // a backslash stays, for Windows paths
      // CP866 and CP1251 letters (80 to 9F among them), UTF-8
      {"\x80\x9f\xa0\xff", "\x80\x9f\xa0\xff"},
      {"\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4", "\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4"},
  };
  for (const VisibleCase& c : cases)
    EXPECT_EQ(hex(console::visible(c.bytes)), hex(c.shown)) << hex(c.bytes);
}

// A terminal that shows none of the bytes from 80 on, and one that shows only pairs of C2 to
// DF and 80 to BF, as UTF-8 does.
std::size_t none(std::string_view) { return 0; }
std::size_t pairs(std::string_view bytes) {
  const auto first = static_cast<unsigned char>(bytes[0]);
  const bool pair = bytes.size() >= 2 && first >= 0xC2 && first <= 0xDF &&
                    (static_cast<unsigned char>(bytes[1]) & 0xC0) == 0x80;
  return pair ? 2 : 0;
}

struct ShownCase {
  std::size_t (*length)(std::string_view);
  std::string bytes, shown;
};

TEST(Console, BytesTheTerminalCannotShowAreEscaped) {
  const ShownCase cases[] = {
      {none, "in.txt", "in.txt"},
      {none, "a\xd0\xb2\x9f", "a\\320\\262\\237"},
      {none, "\x80\n\033", "\\200\\n\\033"},
      {pairs, "\xd0\xb2\xd1\x85", "\xd0\xb2\xd1\x85"},
      {pairs, "\xd0\xb2\xd0", "\xd0\xb2\\320"},  // cut short at the end
      {pairs, "\xd0\n", "\\320\\n"},
      {pairs, "\x9f\xc3\xa9", "\\237\xc3\xa9"},
      {pairs, "\xe2\x82\xac\\", "\\342\\202\\254\\"},
  };
  for (const ShownCase& c : cases)
    EXPECT_EQ(hex(console::visible(c.bytes, c.length)), hex(c.shown)) << hex(c.bytes);
}

TEST(Console, LatinLetters) {
  // The CP866 alphabet: А to Я at 80 to 9F, а to п at A0 to AF, р to я at E0 to EF, Ё and ё at F0
  // and F1.
  std::string capitals, smalls;
  for (int byte = 0x80; byte <= 0x9F; ++byte) capitals.append(console::latin(byte)) += ' ';
  for (int byte = 0xA0; byte <= 0xAF; ++byte) smalls.append(console::latin(byte)) += ' ';
  for (int byte = 0xE0; byte <= 0xEF; ++byte) smalls.append(console::latin(byte)) += ' ';
  EXPECT_EQ(capitals,
            "A B V G D E Zh Z I J K L M N O P R S T U F X Cz Ch Sh Shh `` Y` ` E` Yu Ya ");
  EXPECT_EQ(smalls, "a b v g d e zh z i j k l m n o p r s t u f x cz ch sh shh `` y` ` e` yu ya ");
  EXPECT_EQ(console::latin(0xF0), "Yo");
  EXPECT_EQ(console::latin(0xF1), "yo");
  // Box drawing, the others of F2 to FF, ASCII: nothing Latin to show for them.
  for (const int byte : {0xB0, 0xC9, 0xDF, 0xF2, 0xFC, 0xFF, 0x41, 0x00})
    EXPECT_EQ(console::latin(static_cast<unsigned char>(byte)), "?")
        << hex(std::string(1, static_cast<char>(byte)));
}

struct CodesetCase {
  std::string locale, codeset;
};

TEST(Console, CodesetOfALocaleName) {
  const CodesetCase cases[] = {
      {"de_DE.UTF-8", "UTF-8"},
      {"de_DE.utf8", "utf8"},
      {"de_DE.ISO-8859-15@euro", "ISO-8859-15"},
      {"ru_RU.KOI8-R", "KOI8-R"},
      {"C.UTF-8", "UTF-8"},
      {"de_DE", ""},
      {"sr_RS@latin", ""},
      {"C", ""},
      {"", ""},
  };
  for (const CodesetCase& c : cases)
    EXPECT_EQ(console::codeset_of(c.locale), c.codeset) << c.locale;
}

TEST(Console, UTF8HoweverSpelt) {
  for (const char* name : {"UTF-8", "utf-8", "utf8", "UTF8", "Utf-8"})
    EXPECT_TRUE(console::is_utf8(name)) << name;
  for (const char* name : {"", "UTF-16", "utf", "KOI8-R", "ANSI_X3.4-1968", "UTF-8x"})
    EXPECT_FALSE(console::is_utf8(name)) << name;
}

// The failure words in the Russian sets that need no converter: letters from each part of
// each set's table as iconv puts them, and what a set lacks in ASCII's nearest.
TEST(Console, RussianCharsetsWithoutAConverter) {
  const std::string text = "Ёж, съешь щи: Я ё ЪЫЬ";
  const struct {
    const char* name;
    std::string bytes;
  } sets[] = {
      {"KOI8-R", "\xB3\xD6, \xD3\xDF\xC5\xDB\xD8 \xDD\xC9: \xF1 \xA3 \xFF\xF9\xF8"},
      {"koi8r", "\xB3\xD6, \xD3\xDF\xC5\xDB\xD8 \xDD\xC9: \xF1 \xA3 \xFF\xF9\xF8"},
      {"CP1251", "\xA8\xE6, \xF1\xFA\xE5\xF8\xFC \xF9\xE8: \xDF \xB8 \xDA\xDB\xDC"},
      {"IBM866", "\xF0\xA6, \xE1\xEA\xA5\xE8\xEC \xE9\xA8: \x9F \xF1 \x9A\x9B\x9C"},
      {"CP866", "\xF0\xA6, \xE1\xEA\xA5\xE8\xEC \xE9\xA8: \x9F \xF1 \x9A\x9B\x9C"},
      {"ISO-8859-5", "\xA1\xD6, \xE1\xEA\xD5\xE8\xEC \xE9\xD8: \xCF \xF1 \xCA\xCB\xCC"},
  };
  for (const auto& set : sets)
    EXPECT_EQ(hex(console::in_russian_charset(set.name, text).value_or("none")), hex(set.bytes)) << set.name;
  EXPECT_EQ(console::in_russian_charset("CP1251", "№ 5 — «да»"), "\xB9 5 - \"\xE4\xE0\"");
  EXPECT_EQ(console::in_russian_charset("KOI8-R", "№ 5\xC2\xA0€"), "N 5 ?");
  EXPECT_EQ(console::in_russian_charset("CP866", "\xD0" "a\xFF"), "?a?");  // no UTF-8
  for (const char* other : {"UTF-8", "ISO-8859-1", "ANSI_X3.4-1968", "CP1252", ""})
    EXPECT_FALSE(console::in_russian_charset(other, "да")) << other;
}

}  // namespace
