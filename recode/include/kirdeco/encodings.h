#pragma once

#include <string>

namespace kirdeco {

// The 64 letters of one encoding: А to Я (without Ё), then а to я (without ё).
// Empty: no encoding at all.
using Alphabet = std::string;

// Names an encoding: 1 CP866, 2 CP1251, 3 KOI8-R, 4 ISO 8859-5, 5 Mac Cyrillic,
// 6 the letters in one run 80 to BF. Every other value names none.
using EncodingCode = int;
inline constexpr EncodingCode cp866 = 1;
inline constexpr EncodingCode cp1251 = 2;

// A copy of the alphabet of `code`; empty for a code that names no encoding.
Alphabet cyr_alphabet(EncodingCode code);

}  // namespace kirdeco
