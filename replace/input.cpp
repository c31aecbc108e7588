/*
 * Tries identity, then index with size and time, then final path; the first match settles it.
 */
#include "replace/input.h"

namespace replace {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_final_path(const std::string& a, const std::string& b) {
  // Two files without a final path have two empty ones, which must not count as a match.
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool is_input(const Seen& file, const Seen& input) {
  if (file.id == input.id) return true;
  if (file.regular && input.regular && file.id.index == input.id.index && file.size == input.size &&
      file.modified == input.modified)
    return true;
  return same_final_path(file.final_path, input.final_path);
}

}  // namespace replace
