// kirdeco: recodes the Russian letters of a DOS text file from CP866 to CP1251.

#include <string>

#include "convert.h"
#include "dialogue.h"
#include "platform.h"

int main(int argc, char** argv) {
  platform::start();
  platform::print(dialogue::title_1);
  platform::print_line_end();
  platform::print(dialogue::title_2);
  platform::print_line_end();

  const std::string input_name = dialogue::command_tail(platform::arguments(argc, argv));
  if (input_name.empty()) {
    platform::print(dialogue::usage);
    platform::print_line_end();
    platform::end_console();
    return 2;
  }
  platform::print(dialogue::input_label);
  platform::print_name(input_name);
  platform::print_line_end();
  platform::print(dialogue::output_prompt);
  const std::optional<std::string> line = platform::read_line();

  // A missing input is reported first, before the lack of an output name.
  platform::Input input(input_name);
  const std::string output_name = line ? dialogue::typed_name(*line) : std::string();
  if (output_name.empty()) platform::fatal("output file", "no name was typed");

  platform::Output output(output_name, input);
  convert(input, output);
  // The console's last failure comes before the output is put in place, so that a failed run
  // has changed nothing.
  platform::end_console();
  output.commit();
  return 0;
}
