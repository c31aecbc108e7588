#include "console.h"

#include <algorithm>

#include "kirdeco/encodings.h"

namespace console {

namespace {

// А to Я (Ё apart) in Latin letters as the C library's C locale gives them, so that every
// terminal without Cyrillic shows the same; of a capital written with several letters only
// the first is a capital.
constexpr std::string_view capitals[32] = {
    "A", "B", "V", "G", "D", "E", "Zh", "Z",  "I",  "J",   "K",  "L",  "M", "N",  "O",  "P",
    "R", "S", "T", "U", "F", "X", "Cz", "Ch", "Sh", "Shh", "``", "Y`", "`", "E`", "Yu", "Ya"};
constexpr std::string_view smalls[32] = {
    "a", "b", "v", "g", "d", "e", "zh", "z",  "i",  "j",   "k",  "l",  "m", "n",  "o",  "p",
    "r", "s", "t", "u", "f", "x", "cz", "ch", "sh", "shh", "``", "y`", "`", "e`", "yu", "ya"};

}  // namespace

std::string_view latin(unsigned char cp866) {
  // The letters' places are those of the CP866 alphabet the recoding knows.
  static const kirdeco::Alphabet dos = kirdeco::cyr_alphabet(kirdeco::cp866);
  const std::size_t at = dos.find(static_cast<char>(cp866));
  if (at != kirdeco::Alphabet::npos) return at < 32 ? capitals[at] : smalls[at - 32];
  if (cp866 == 0xF0) return "Yo";
  if (cp866 == 0xF1) return "yo";
  return "?";
}

std::string visible(std::string_view bytes, std::size_t (*length)(std::string_view)) {
  std::string shown;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    std::size_t n = 0;
    if (byte >= 0x80) {
      n = std::min(length(bytes.substr(at)), bytes.size() - at);
    } else if (byte >= 0x20 && byte != 0x7F) {
      n = 1;
    }
    if (n > 0) {
      shown.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    ++at;
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
      shown.append(octal, sizeof octal);
    }
  }
  return shown;
}

std::string visible(std::string_view bytes) {
  return visible(bytes, [](std::string_view) -> std::size_t { return 1; });
}

// language[_territory][.codeset][@modifier]
std::string_view codeset_of(std::string_view locale_name) {
  const std::size_t dot = locale_name.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view rest = locale_name.substr(dot + 1);
  return rest.substr(0, rest.find('@'));
}

bool is_utf8(std::string_view charset) {
  std::string letters;
  for (const char c : charset)
    if (c != '-') letters += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return letters == "utf8";
}

}  // namespace console
