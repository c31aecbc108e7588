#include "dialogue/console.h"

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

// CP866 from 80 on as Unicode: the Russian letters, the box drawing, Ё and a few signs.
constexpr char16_t cp866_upper[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// А to я (Ё apart) in each Russian character set that needs no converter, by its name spelt
// in small letters and digits only: А to п from `first` on, р to я from `after_p` on, or
// where the order is not the alphabet's, each letter's byte; then its Ё, ё and № (0: none).
struct RussianCharset {
  std::string_view name;
  unsigned char first, after_p;
  std::string_view letters;
  unsigned char capital_yo, small_yo, number_sign;
};
constexpr RussianCharset russian_charsets[] = {
    {"koi8r", 0, 0,
     "\xE1\xE2\xF7\xE7\xE4\xE5\xF6\xFA\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF2\xF3\xF4\xF5\xE6\xE8\xE3\xFE"
     "\xFB\xFD\xFF\xF9\xF8\xFC\xE0\xF1\xC1\xC2\xD7\xC7\xC4\xC5\xD6\xDA\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0"
     "\xD2\xD3\xD4\xD5\xC6\xC8\xC3\xDE\xDB\xDD\xDF\xD9\xD8\xDC\xC0\xD1",
     0xB3, 0xA3, 0},
    {"cp1251", 0xC0, 0xF0, "", 0xA8, 0xB8, 0xB9},
    {"cp866", 0x80, 0xE0, "", 0xF0, 0xF1, 0xFC},
    {"ibm866", 0x80, 0xE0, "", 0xF0, 0xF1, 0xFC},
    {"iso88595", 0xB0, 0xE0, "", 0xA1, 0xF1, 0xF0},
};

// The byte of А to я (0 to 63 in the alphabet's order) in a set.
unsigned char letter_in(const RussianCharset& set, std::size_t at) {
  if (!set.letters.empty()) return static_cast<unsigned char>(set.letters[at]);
  return static_cast<unsigned char>(at < 48 ? set.first + at : set.after_p + (at - 48));
}

std::string spelt_plainly(std::string_view charset) {
  std::string letters;
  for (const char c : charset)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      letters += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return letters;
}

// The character that UTF-8 bytes begin with, and its length; U+FFFD for a byte that begins none.
char32_t next_character(std::string_view bytes, std::size_t& length) {
  length = shown_utf8_length(bytes);
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (length == 0) {
    length = 1;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  if (length == 1) return lead;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return c;
}

}  // namespace

std::optional<std::string> in_russian_charset(std::string_view charset, std::string_view utf8) {
  const std::string name = spelt_plainly(charset);
  const RussianCharset* set = nullptr;
  for (const RussianCharset& known : russian_charsets)
    if (known.name == name) set = &known;
  if (set == nullptr) return std::nullopt;
  std::string text;
  for (std::size_t at = 0, length = 0; at < utf8.size(); at += length) {
    const char32_t c = next_character(utf8.substr(at), length);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c >= 0x410 && c < 0x450) {
      text += static_cast<char>(letter_in(*set, c - 0x410));
    } else if (c == 0x401 || c == 0x451) {
      text += static_cast<char>(c == 0x401 ? set->capital_yo : set->small_yo);
    } else if (c == 0x2116) {
      text += set->number_sign != 0 ? std::string(1, static_cast<char>(set->number_sign)) : "N";
    } else if (c == 0x2013 || c == 0x2014) {
      text += '-';
    } else if (c == 0xAB || c == 0xBB || (c >= 0x201C && c <= 0x201E)) {
      text += '"';
    } else if (c == 0xA0) {
      text += ' ';
    } else {
      text += '?';
    }
  }
  return text;
}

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

std::string utf8_of_cp866(std::string_view cp866_text) {
  std::string utf8;
  utf8.reserve(cp866_text.size() * 2);
  for (const char byte : cp866_text) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      utf8 += byte;
      continue;
    }
    const char16_t c = cp866_upper[b - 0x80];  // two bytes below U+0800, three from it on
    if (c >= 0x800) utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(c >= 0x800 ? 0x80 | ((c >> 6) & 0x3F) : 0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return utf8;
}

std::size_t shown_utf8_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  // The length that a lead byte gives; C0, C1 and F8 on lead none. Four bytes reach past
  // U+10FFFF to U+1FFFFF, which the C library takes as characters too.
  const std::size_t n = lead >= 0xC2 && lead < 0xE0   ? 2
                        : lead >= 0xE0 && lead < 0xF0 ? 3
                        : lead >= 0xF0 && lead < 0xF8 ? 4
                                                      : 0;
  if (n == 0 || bytes.size() < n) return 0;
  char32_t c = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = c << 6 | (next & 0x3F);
  }
  constexpr char32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[n] || (c >= 0xD800 && c < 0xE000) || c < 0xA0) return 0;
  // Nor the characters that would turn the rest of the line around or end it: the marks
  // and embeddings of bidirectional text, and the line and paragraph separators.
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2066 && c <= 0x2069))
    return 0;
  return n;
}

}  // namespace console
