/*
 * Prints one converted word in hex and exits 0 only when every byte matches.
 */
#include <cstdio>

#include "cyrillic.h"

int main() {
  // "Привет" in CP866, to CP1251.
  const std::string line = dos_to_windows("\x8F\xE0\xA8\xA2\xA5\xE2");
  for (const char c : line) std::printf("%02x", static_cast<unsigned char>(c));
  std::printf("\n");
  return line == "\xCF\xF0\xE8\xE2\xE5\xF2" ? 0 : 1;
}
