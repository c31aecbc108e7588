#pragma once

// The output name typed at a terminal with the keys of line editing (the arrows, Home, End,
// Delete, Ctrl-A, E, K, U, W) and Tab completing file names, through libedit, which is
// loaded only for this. No history is kept.

#include <optional>
#include <string>
#include <string_view>

namespace line_editor {

// Whether libedit could be loaded; the first call loads it.
bool available();

// The line typed after `prompt` (in the terminal's character set), without its LF; nothing
// at the end of the input. The whole line before the cursor is the name that Tab completes,
// blanks and all; the names Tab lists are shown as `shown` gives them.
std::optional<std::string> read(const std::string& prompt,
                                std::string (*shown)(std::string_view name));

}  // namespace line_editor
