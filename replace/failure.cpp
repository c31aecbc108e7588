/*
 * Builds a failure's message: describe() has the English words translated first and then filled in
 * by fill(), which finds each argument's place through directive().
 */
#include "replace/failure.h"

namespace replace {

namespace {

// The argument that a directive at words[at] stands for ("%s" the next one, "%2$s" the
// second), and the directive's length; nothing where there is none there.
std::optional<std::pair<std::size_t, std::size_t>> directive(const std::string& words,
                                                             std::size_t at, std::size_t& next) {
  if (words.compare(at, 2, "%s") == 0) return std::pair(next++, std::size_t{2});
  std::size_t end = at + 1, number = 0;
  // Reading stops once the number reaches 1000, so it cannot overflow: in "%12345$s" it stops at
  // 1234, and the 5 that follows is not "$s".
  while (end < words.size() && words[end] >= '0' && words[end] <= '9' && number < 1000)
    number = number * 10 + static_cast<std::size_t>(words[end++] - '0');
  if (end == at + 1 || number == 0 || words.compare(end, 2, "$s") != 0) return std::nullopt;
  return std::pair(number - 1, end + 2 - at);
}

}  // namespace

std::string fill(const std::string& words, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < words.size();) {
    const auto found = words[i] == '%' ? directive(words, i, next) : std::nullopt;
    if (found && found->first < args.size()) {
      // Scanning goes on in `words`, past the directive, so a %s inside an argument is never
      // filled.
      out += args[found->first];
      i += found->second;
    } else {
      out += words[i++];
    }
  }
  return out;
}

std::string describe(const Failure& failure, const std::string& reason,
                     const Translate& translate) {
  std::string words =
      failure.what.empty() ? "" : fill(translate(failure.what.c_str()), failure.args);
  // Without words of its own the failure shows the reason alone, with no colon before it.
  if (failure.error != 0) words += (words.empty() ? "" : ": ") + reason;
  if (!failure.left.empty())
    words += fill(translate(N_("; the new file is left as %s")), {failure.left});
  return words;
}

}  // namespace replace
