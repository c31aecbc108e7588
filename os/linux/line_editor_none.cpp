// The static program's line reading: a static program cannot load libedit, and one linked
// in would need the terminal database and the locales of the system it was built on, so a
// name is read as the terminal hands it over, without editing.

#include "os/linux/line_editor.h"

namespace line_editor {

bool available() { return false; }

std::optional<std::string> read(const std::string&, std::string (*)(std::string_view)) {
  return std::nullopt;
}

}  // namespace line_editor
