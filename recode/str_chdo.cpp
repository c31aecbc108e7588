/*
 * Converts one line by turning both codes into alphabets.
 */
#include "kirdeco/str_chdo.h"

#include "kirdeco/str_chan.h"

namespace kirdeco {

std::string str_chdo(std::string_view line, EncodingCode from_code, EncodingCode to_code) {
  const Alphabet source = cyr_alphabet(from_code);
  const Alphabet target = cyr_alphabet(to_code);
  // If either alphabet is empty, no byte has a counterpart and the line stays unchanged.
  return str_chan(line, target, source);
}

}  // namespace kirdeco
