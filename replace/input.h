#pragma once

// The one rule that tells whether a file about to be written is the input: the program's
// output, or its standard output, on every platform.

#include <cstdint>
#include <string>

#include "replace/failure.h"

namespace replace {

// What the program has seen of a file, as far as the rule needs it.
struct Seen {
  FileId id;
  bool regular = false;  // a regular file, whose size and time follow
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::string final_path;     // the path the system gives it (Windows); empty: none
};

// The same file as the input: the same identity; also where it is reached another way, through
// another mount of the same files (another volume number: the same index, size and time of
// the last modification) or another path to it (the same final path but for the case of its
// letters, as a mapped drive and its UNC name give).
bool is_input(const Seen& file, const Seen& input);

}  // namespace replace
