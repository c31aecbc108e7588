// kirdeco: recodes the Russian letters of a DOS text file from CP866 to CP1251.

#include <string>
#include <string_view>
#include <vector>

#include "kirdeco/line_recoder.h"
#include "platform.h"
#include "writer.h"

namespace {

// The console texts, in CP866.
constexpr std::string_view title_1 =  // Преобразование русских кодировок ASCII-файла
    "\x8F\xE0\xA5\xAE\xA1\xE0\xA0\xA7\xAE\xA2\xA0\xAD\xA8\xA5 \xE0\xE3\xE1\xE1\xAA\xA8\xE5 "
    "\xAA\xAE\xA4\xA8\xE0\xAE\xA2\xAE\xAA ASCII-\xE4\xA0\xA9\xAB\xA0";
constexpr std::string_view title_2 =
    "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)";
constexpr std::string_view usage =  // Обращение: KIRDECO.EXE InputFileName
    "\x8E\xA1\xE0\xA0\xE9\xA5\xAD\xA8\xA5: KIRDECO.EXE InputFileName";
constexpr std::string_view input_label =  // Исходный файл -
    "\x88\xE1\xE5\xAE\xA4\xAD\xEB\xA9 \xE4\xA0\xA9\xAB - ";
constexpr std::string_view output_prompt =  // Введите имя результирующго файла -
    "\x82\xA2\xA5\xA4\xA8\xE2\xA5 \xA8\xAC\xEF \xE0\xA5\xA7\xE3\xAB\xEC\xE2\xA8\xE0\xE3\xEE"
    "\xE9\xA3\xAE \xE4\xA0\xA9\xAB\xA0 - ";

constexpr std::size_t block_size = 256 * 1024;

constexpr std::string_view blanks = " \t";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The whole command tail is the input name: a name of several words is one name.
std::string command_tail(const std::vector<std::string>& words) {
  std::string tail;
  for (const std::string& word : words) {
    if (!tail.empty()) tail += ' ';
    tail += word;
  }
  return std::string(trim(tail));
}

// The typed line less a CR from a DOS keyboard and the blanks around it; a name wholly
// in double quotes loses them.
std::string typed_name(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
    line = line.substr(1, line.size() - 2);
  return std::string(line);
}

void recode(platform::Input& input, platform::Output& output) {
  kirdeco::LineRecoder recoder(1, 2);
  std::vector<unsigned char> in(block_size);
  Writer writer(output, kirdeco::LineRecoder::max_output(block_size));
  while (const std::size_t n = input.read(in.data(), in.size())) {
    unsigned char* out = writer.buffer();
    writer.write(recoder.feed(in.data(), n, out));
  }
  unsigned char* out = writer.buffer();
  writer.write(recoder.finish(out));
  writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  platform::start();
  platform::print(title_1);
  platform::print_line_end();
  platform::print(title_2);
  platform::print_line_end();

  const std::string input_name = command_tail(platform::arguments(argc, argv));
  if (input_name.empty()) {
    platform::print(usage);
    platform::print_line_end();
    platform::end_console();
    return 2;
  }
  platform::print(input_label);
  platform::print_name(input_name);
  platform::print_line_end();
  platform::print(output_prompt);
  const std::optional<std::string> line = platform::read_line();

  // A missing input is reported first, before the lack of an output name.
  platform::Input input(input_name);
  const std::string output_name = line ? typed_name(*line) : std::string();
  if (output_name.empty()) platform::fatal("output file", "no name was typed");

  platform::Output output(output_name, input);
  recode(input, output);
  output.commit();
  platform::end_console();
  return 0;
}
