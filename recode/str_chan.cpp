/*
 * Replaces bytes through a map that is built for each call and then dropped.
 */
#include "kirdeco/str_chan.h"

#include "kirdeco/byte_map.h"

namespace kirdeco {

std::string str_chan(std::string_view text, std::string_view target_alphabet,
                     std::string_view source_alphabet) {
  return ByteMap(target_alphabet, source_alphabet).apply(text);
}

}  // namespace kirdeco
