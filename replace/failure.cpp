#include "replace/failure.h"

namespace replace {

std::string fill(const std::string& words, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words.compare(i, 2, "%s") == 0 && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += words[i];
    }
  }
  return out;
}

std::string describe(const Failure& failure, const std::string& reason,
                     const Translate& translate) {
  std::string words =
      failure.what.empty() ? "" : fill(translate(failure.what.c_str()), failure.args);
  if (failure.error != 0) words += (words.empty() ? "" : ": ") + reason;
  if (!failure.left.empty())
    words += fill(translate(N_("; the new file is left as %s")), {failure.left});
  return words;
}

}  // namespace replace
