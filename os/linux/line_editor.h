#pragma once

// The output name typed at a terminal with the keys of line editing (the arrows, by a word
// with Ctrl or Alt, Home, End, Delete, Ctrl-A, E, K, U, W; any other key's sequence read
// whole and dropped) and Tab completing file names, through libedit, which is loaded only
// for this. The name keeps the bytes typed or completed, characters of the locale's set or
// not. No history is kept.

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
