#pragma once

// The terminal's character set: what the CP866 texts are shown in, and what tells which
// bytes of a name the terminal can show. UTF-8 and CP866 are known here, and the texts in
// the other Russian sets (console::in_russian_charset()); any other set takes the C
// library's converters, which it loads at run time (a static program has none: the texts in
// Latin letters and the names' bytes from 80 on escaped, as on a terminal of ASCII).

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal {

// Finds the character set, the first time standard output or error is seen to be a
// terminal; later calls do nothing.
void open();

// CP866 text as the terminal shows it, with a letter its set lacks in Latin letters.
std::string text(std::string_view cp866_text);

// A name as the terminal shows it: it must not drive the terminal, and what it cannot show
// is escaped as `ls -b` would, so that the name can be told from others.
std::string shown_name(std::string_view name);

}  // namespace terminal
