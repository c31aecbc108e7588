// The program's own words in the user's language on Windows: the Russian catalogue is built
// into the program, chosen where the user's interface language is Russian. The system's
// reasons come in that language already (FormatMessageW).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>

#include "os/platform.h"

namespace platform {

namespace {

struct Entry {
  const char* english;
  const char* russian;
};

constexpr Entry russian[] = {
#include "catalogue-ru.inc"
};

}  // namespace

std::string translated(const char* english) {
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_RUSSIAN) return english;
  for (const Entry& entry : russian)
    if (std::strcmp(entry.english, english) == 0) return entry.russian;
  return english;
}

}  // namespace platform
