#include "os/linux/terminal.h"

#include <errno.h>
#ifndef KIRDECO_STATIC
#include <iconv.h>
#endif
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <utility>

#include "dialogue/console.h"

namespace terminal {

namespace {

// The set found, and its name, by which the Russian tables and the converters know it.
enum class Charset { utf8, cp866, other };
Charset kind = Charset::other;
std::string charset_name;
#ifndef KIRDECO_STATIC
iconv_t console_converter = reinterpret_cast<iconv_t>(-1);
iconv_t terminal_decoder = reinterpret_cast<iconv_t>(-1);
#endif

// The bytes of the character that bytes begin with, where the terminal shows one there: not
// a byte its character set lacks, nor a control character (80 to 9F of ISO 8859 among them).
std::size_t shown_length(std::string_view bytes) {
  if (kind == Charset::utf8) return console::shown_utf8_length(bytes);
  if (kind == Charset::cp866) return 1;  // 80 to FF are all letters and signs
#ifdef KIRDECO_STATIC
  return 0;
#else
  iconv(terminal_decoder, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  wchar_t c = 0;
  char* out = reinterpret_cast<char*>(&c);
  std::size_t out_left = sizeof c;
  iconv(terminal_decoder, &in, &in_left, &out, &out_left);  // E2BIG after one character
  const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
  return out_left == 0 && !control ? static_cast<std::size_t>(in - bytes.data()) : 0;
#endif
}

// CP866 text in a character set other than UTF-8 and CP866: a Russian one by its table,
// any other by the converter, with a byte the set lacks in Latin letters.
std::string in_other_charset(std::string_view cp866_text) {
  if (std::optional<std::string> russian =
          console::in_russian_charset(charset_name, console::utf8_of_cp866(cp866_text)))
    return *russian;
  std::string shown;
#ifdef KIRDECO_STATIC
  for (const char c : cp866_text) {
    if (static_cast<unsigned char>(c) < 0x80)
      shown += c;
    else
      shown += console::latin(static_cast<unsigned char>(c));
  }
#else
  char* in = const_cast<char*>(cp866_text.data());
  std::size_t in_left = cp866_text.size();
  while (in_left > 0) {
    char buffer[256];
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t done = iconv(console_converter, &in, &in_left, &out, &out_left);
    shown.append(buffer, static_cast<std::size_t>(out - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {  // a byte it lacks
      shown += console::latin(static_cast<unsigned char>(*in));
      ++in;
      --in_left;
    }
  }
#endif
  return shown;
}

}  // namespace

// The terminal's character set: the locale's, or where the locale is not installed (as in
// many containers) the one its name gives; found when standard output or error is first
// seen to be a terminal.
void open() {
  static bool opened = false;
  if (std::exchange(opened, true)) return;
  std::string charset;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    charset = nl_langinfo(CODESET);
  } else {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* name = std::getenv(variable);
      if (name == nullptr || *name == '\0') continue;
      charset = console::codeset_of(name);
      break;
    }
    // So that line editing can measure the prompt in the most common such set.
    if (console::is_utf8(charset)) std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  charset_name = charset;
  if (console::is_utf8(charset)) {
    kind = Charset::utf8;
  } else if (charset == "CP866" || charset == "IBM866") {
    kind = Charset::cp866;
  } else {
#ifndef KIRDECO_STATIC
    console_converter = iconv_open(charset.c_str(), "CP866");
    // A character set unknown or not named: ASCII, which any terminal shows.
    if (console_converter == reinterpret_cast<iconv_t>(-1))
      console_converter = iconv_open("ASCII", "CP866");
    terminal_decoder = iconv_open("WCHAR_T", charset.c_str());
    if (terminal_decoder == reinterpret_cast<iconv_t>(-1))
      terminal_decoder = iconv_open("WCHAR_T", "ASCII");
#endif
  }
}

std::string text(std::string_view cp866_text) {
  switch (kind) {
    case Charset::utf8:
      return console::utf8_of_cp866(cp866_text);
    case Charset::cp866:
      return std::string(cp866_text);
    case Charset::other:
      break;
  }
  return in_other_charset(cp866_text);
}

std::string shown_name(std::string_view name) { return console::visible(name, shown_length); }

}  // namespace terminal
