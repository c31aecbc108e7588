// The failure lines' words, in process: the arguments put into a message in the order the
// English one has them or in the order a translation gives, and every message of the Russian
// catalogue keeping each of its arguments once.

#include "replace/failure.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct FillCase {
  std::string words;
  std::vector<std::string> args;
  std::string filled;
};

TEST(Failure, ArgumentsInTheirPlaces) {
  const FillCase cases[] = {
      {"no arguments", {}, "no arguments"},
      {"in %s", {"a"}, "in a"},
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%2$s and %1$s", {"a", "b"}, "b and a"},  // a translation's own order
      {"%1$s, %1$s", {"a"}, "a, a"},
      {"%10$s", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"%s and %s", {"a"}, "a and %s"},  // beyond the arguments: as it is
      {"%3$s", {"a", "b"}, "%3$s"},
      {"%0$s %$s %1$d %1s %", {"a"}, "%0$s %$s %1$d %1s %"},  // not directives
      {"100% %s", {"sure"}, "100% sure"},
      {"%s", {"%1$s"}, "%1$s"},  // an argument is not filled in again
      {"%99999999999999999999$s", {"a"}, "%99999999999999999999$s"},
  };
  for (const FillCase& c : cases) EXPECT_EQ(replace::fill(c.words, c.args), c.filled) << c.words;
}

TEST(Failure, DescribedWithTheReasonAndWhatIsLeft) {
  replace::Failure failure(replace::N_("cannot name the new file in its directory %s"), 28, {"/w"});
  EXPECT_EQ(replace::describe(failure, "No space left on device"),
            "cannot name the new file in its directory /w: No space left on device");
  failure.left = ".kirdeco-AbCdEf";
  EXPECT_EQ(replace::describe(failure, "No space left on device"),
            "cannot name the new file in its directory /w: No space left on device; the new file "
            "is left as .kirdeco-AbCdEf");
  const replace::Failure reason_only({}, 5);
  EXPECT_EQ(replace::describe(reason_only, "Input/output error"), "Input/output error");
  const auto russian = [](const char* english) {
    return std::string(english) == "; the new file is left as %s" ? "; оставлен %s"
                                                                  : "%1$s: каталог";
  };
  failure.what = "cannot name the new file in its directory %s";
  EXPECT_EQ(replace::describe(failure, "нет места", russian),
            "/w: каталог: нет места; оставлен "
            ".kirdeco-AbCdEf");
}

// One message of a catalogue.
struct Entry {
  int line = 0;
  bool c_format = false;
  std::string id, str;
};

// A string of a catalogue's line, its escapes undone.
std::string unquoted(const std::string& line) {
  const std::size_t open = line.find('"');
  std::string text;
  for (std::size_t i = open + 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && i + 2 < line.size()) {
      const char c = line[++i];
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      text += line[i];
    }
  }
  return text;
}

std::vector<Entry> entries_of(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Entry> entries;
  Entry entry;
  std::string* part = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("#,") && line.find("c-format") != std::string::npos) {
      entry.c_format = true;
    } else if (line.starts_with("msgid ")) {
      entry.line = number;
      entry.id = unquoted(line);
      part = &entry.id;
    } else if (line.starts_with("msgstr ")) {
      entry.str = unquoted(line);
      part = &entry.str;
    } else if (line.starts_with("\"") && part != nullptr) {
      *part += unquoted(line);
    } else if (line.empty() && part != nullptr) {
      entries.push_back(entry);
      entry = {};
      part = nullptr;
    }
  }
  if (part != nullptr) entries.push_back(entry);
  return entries;
}

// How often `part` is in `text`.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every message of the catalogue, English and Russian, with distinct arguments: the English
// has them in the order the program passes them, and the Russian has each of them once, in
// whatever order it writes them (reordered only by %1$s, %2$s, ..., as a plain %s is always
// the next); nothing is left of a directive for an argument the message has not.
TEST(Failure, EveryMessageOfTheCatalogueKeepsItsArguments) {
  const std::vector<Entry> entries = entries_of(KIRDECO_SOURCE_DIR "/po/ru.po");
  ASSERT_GT(entries.size(), 1u);
  for (const Entry& e : entries) {
    if (e.id.empty() || e.str.empty()) continue;  // the header; an untranslated one
    SCOPED_TRACE("po/ru.po:" + std::to_string(e.line) + ": " + e.id);
    const int n = occurrences(e.id, "%s");
    EXPECT_EQ(e.c_format, n > 0) << "marked c-format where, and only where, it takes arguments";
    std::vector<std::string> args;
    for (int i = 1; i <= n; ++i) args.push_back(std::string("<").append(std::to_string(i)) + '>');
    std::string in_order;
    for (const std::string& arg : args) in_order += arg;
    std::string english = replace::fill(e.id, args), seen;
    for (std::size_t at = english.find('<'); at != std::string::npos;
         at = english.find('<', at + 1))
      if (at + 1 < english.size() && std::isdigit(static_cast<unsigned char>(english[at + 1])))
        seen += english.substr(at, english.find('>', at) + 1 - at);  // not a "<" of the words
    EXPECT_EQ(seen, in_order) << english;
    const std::string russian = replace::fill(e.str, args);
    for (const std::string& arg : args)
      EXPECT_EQ(occurrences(russian, arg), 1) << arg << " in " << russian;
    EXPECT_EQ(russian.find('%'), std::string::npos) << russian;
  }
}

}  // namespace
