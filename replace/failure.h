#pragma once

// What both replacement sequences say: what tells one file from another, what went wrong,
// and the words that say so, the same on every platform.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace replace {

// What tells one file from every other while it exists.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Marks English words that are shown in the user's language: they are looked up in the
// program's message catalogue when they are shown.
constexpr const char* N_(const char* english) { return english; }

// What went wrong: the message's words after the name (English, with %s for each of
// `args`), and the system's error number, if its reason follows them; or the ending signal
// that stopped the run before anything changed.
struct Failure {
  explicit Failure(std::string what_ = {}, int error_ = 0, std::vector<std::string> args_ = {})
      : what(std::move(what_)), args(std::move(args_)), error(error_) {}
  std::string what;
  std::vector<std::string> args;
  int error;
  int signal = 0;
  std::string left;  // a file of the run's that stays, for the end of the message
};
// What a step gives: its failure, or nothing where it did what it was to do, so that
// `if (auto failure = step())` reads as it runs.
using Failed = std::optional<Failure>;

// `words` with each %s replaced by the next of `args`, and each %1$s, %2$s, ... by the first,
// the second, ... of them, as gettext's translations write them to put the arguments in
// another order. A directive beyond the arguments is left as it is.
std::string fill(const std::string& words, const std::vector<std::string>& args);

// The user's words for English ones (the same words where there are none).
using Translate = std::function<std::string(const char* english)>;

// The failure's words for the line "kirdeco: <name>: <words>", given the system's reason
// for its error.
std::string describe(
    const Failure& failure, const std::string& reason,
    const Translate& translate = [](const char* english) { return english; });

// The messages the replacement gives, the same on every platform.
inline constexpr const char* changed_text =
    N_("is no longer the file it was at the start; it is left as it is");
inline constexpr const char* created_text = N_("was created during the run; it is left as it is");
inline constexpr const char* input_text = N_("is the input file");
inline constexpr const char* unclaimed_text =
    N_("an empty file that held its name for the new output may be left at it");
inline constexpr const char* not_durable_text =
    N_("the new output is in place but may not survive a power cut");

}  // namespace replace
