#include "dialogue/dialogue.h"

#include <optional>

namespace dialogue {

const std::string_view title_1 =  // Преобразование русских кодировок ASCII-файла
    "\x8F\xE0\xA5\xAE\xA1\xE0\xA0\xA7\xAE\xA2\xA0\xAD\xA8\xA5 \xE0\xE3\xE1\xE1\xAA\xA8\xE5 "
    "\xAA\xAE\xA4\xA8\xE0\xAE\xA2\xAE\xAA ASCII-\xE4\xA0\xA9\xAB\xA0";
const std::string_view title_2 = "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)";
const std::string_view usage =  // Обращение: KIRDECO.EXE InputFileName
    "\x8E\xA1\xE0\xA0\xE9\xA5\xAD\xA8\xA5: KIRDECO.EXE InputFileName";
const std::string_view input_label =  // Исходный файл -
    "\x88\xE1\xE5\xAE\xA4\xAD\xEB\xA9 \xE4\xA0\xA9\xAB - ";
const std::string_view output_prompt =  // Введите имя результирующго файла -
    "\x82\xA2\xA5\xA4\xA8\xE2\xA5 \xA8\xAC\xEF \xE0\xA5\xA7\xE3\xAB\xEC\xE2\xA8\xE0\xE3\xEE"
    "\xE9\xA3\xAE \xE4\xA0\xA9\xAB\xA0 - ";
const std::string_view press_a_key =  // Нажмите любую клавишу
    "\x8D\xA0\xA6\xAC\xA8\xE2\xA5 \xAB\xEE\xA1\xE3\xEE \xAA\xAB\xA0\xA2\xA8\xE8\xE3";

namespace {

constexpr std::string_view blanks = " \t";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The name that one shell-quoted word stands for, as terminals type a file dropped on them:
// runs in single quotes, each quote of the name written '\'' between them. Nothing when the
// line is anything else.
std::optional<std::string> single_quoted(std::string_view line) {
  if (line.size() < 2 || line.front() != '\'' || line.back() != '\'') return std::nullopt;
  std::string name;
  std::size_t at = 1;
  for (;;) {
    const std::size_t close = line.find('\'', at);
    if (close == std::string_view::npos) return std::nullopt;  // it ended in \'
    name.append(line.substr(at, close - at));
    if (close == line.size() - 1) return name;
    if (line.substr(close, 4) != "'\\''") return std::nullopt;
    name += '\'';
    at = close + 4;
  }
}

}  // namespace

// A tail of several words is one name.
std::string command_tail(const std::vector<std::string>& words) {
  std::string tail;
  for (const std::string& word : words) {
    if (!tail.empty()) tail += ' ';
    tail += word;
  }
  return std::string(trim(tail));
}

std::string typed_name(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
    return std::string(line.substr(1, line.size() - 2));
  return single_quoted(line).value_or(std::string(line));
}

char control_character(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return c;
  return 0;
}

}  // namespace dialogue
