#pragma once

// What the program shows on a console, whatever the platform: its texts where the
// character set has no Cyrillic, and names that must not split a line or drive a terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// A CP866 letter in Latin letters ("zh" for "ж"); "?" for any other byte.
std::string_view latin(unsigned char cp866);

// The bytes with each control byte (00 to 1F, 7F) shown escaped, as "\n" or "\033"; all
// other bytes, the letters of CP866 and CP1251 at 80 to 9F among them, stay.
std::string visible(std::string_view bytes);
// The same, where bytes from 80 on are shown only as characters that `length` finds: it
// gives the bytes of the character that its argument starts with, or 0 where the terminal
// has none to show there, and that byte is escaped too (as "\321").
std::string visible(std::string_view bytes, std::size_t (*length)(std::string_view));

// The character set that a locale's name gives ("UTF-8" of "de_DE.UTF-8@euro"); empty
// when the name gives none.
std::string_view codeset_of(std::string_view locale_name);

// Whether a character set's name is UTF-8's, however spelt ("UTF-8", "utf8").
bool is_utf8(std::string_view charset);

// UTF-8 text in one of the Russian character sets that need no converter of the C library,
// as their tables are here: KOI8-R, CP1251, CP866 (IBM866) and ISO 8859-5, however spelt.
// A character the set lacks becomes the nearest in ASCII (a dash, a quote, N for №) or ?.
// Nothing for any other set.
std::optional<std::string> in_russian_charset(std::string_view charset, std::string_view utf8);

// CP866 text in UTF-8, the most common terminal's character set, as iconv gives it.
std::string utf8_of_cp866(std::string_view cp866_text);

// The bytes of the UTF-8 character that `bytes` begin with; 0 where they begin with none
// (a stray or missing continuation byte, an overlong form, a surrogate) or with a control
// character of the C1 set (U+0080 to U+009F), as the C library's iconv and terminal find.
std::size_t shown_utf8_length(std::string_view bytes);

}  // namespace console
