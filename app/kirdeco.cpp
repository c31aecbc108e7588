// kirdeco: recodes the Russian letters of a DOS text file from CP866 to CP1251.

#include <string>
#include <system_error>
#include <thread>

#include "convert/convert.h"
#include "dialogue/dialogue.h"
#include "os/platform.h"

int main(int argc, char** argv) {
  platform::start();
  const std::string input_name = dialogue::command_tail(platform::arguments(argc, argv));
  platform::refuse_console_into(input_name);
  platform::print(dialogue::title_1);
  platform::print_line_end();
  platform::print(dialogue::title_2);
  platform::print_line_end();

  if (input_name.empty()) {
    platform::print(dialogue::usage);
    platform::print_line_end();
    platform::hold_window();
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
  if (output_name.empty()) platform::fatal(platform::translated("output file"), platform::translated("no name was typed"));

  platform::Output output(output_name, input);
  {
    const Settings settings = settings_for(input.size(), platform::processors(), output.medium());
    // Dropping the cached pages of a file being replaced takes long enough to be worth a
    // thread where the conversion has threads too; done now, it is not paid when the new
    // file takes its place. Where no thread can start, it is left undone.
    std::thread forget;
    try {
      if (settings.threads > 1 && output.replaces())
        forget = std::thread([&output] { output.forget_replaced(); });
    } catch (const std::system_error&) {
    }
    convert(input, output, settings);
    if (forget.joinable()) forget.join();
  }
  // The console's last failure comes before the output is put in place, so that a failed run
  // has changed nothing.
  platform::end_console();
  output.commit();
  return 0;
}
