#pragma once

// The program's own rules for what it is told: its console texts, the command tail that
// names the input and the typed line that names the output.

#include <string>
#include <string_view>
#include <vector>

namespace dialogue {

// The console texts, in CP866.
extern const std::string_view title_1;
extern const std::string_view title_2;
extern const std::string_view usage;
extern const std::string_view input_label;
extern const std::string_view output_prompt;
extern const std::string_view press_a_key;

// The input name: the words after the program name joined by single blanks, blanks at
// either end removed; empty when there is none.
std::string command_tail(const std::vector<std::string>& words);

// The output name in a typed line: less a CR from a DOS keyboard and the blanks around
// it; a name wholly in double quotes loses them, and a line that is one word in a shell's
// single quotes ('it'\''s here.txt', as terminals type a file dropped on them) is the name
// it quotes.
std::string typed_name(std::string_view line);

// The first control character (00 to 1F, 7F) of a typed line, its CR from a DOS keyboard
// apart; 0 where it has none. Typed at a terminal, it is a key that the terminal did not
// act on (an arrow, Tab, one typed after Ctrl-V), not a part of a name.
char control_character(std::string_view line);

}  // namespace dialogue
