// The program's rules for the names it is given, in process.

#include "dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TailCase {
  std::vector<std::string> words;
  std::string name;
};

TEST(Dialogue, CommandTail) {
  const TailCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"  ", "\t"}, ""},
      {{"in.txt"}, "in.txt"},
      {{"my", "file.txt"}, "my file.txt"},
      {{" in ", ""}, "in"},
      {{"a  b"}, "a  b"},  // blanks inside a word are the name's
      {{"In.TXT"}, "In.TXT"},
      {{"\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4.txt"}, "\xd0\xb2\xd1\x85\xd0\xbe\xd0\xb4.txt"},
  };
  for (const TailCase& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(dialogue::command_tail(c.words), c.name) << shown;
  }
}

struct TypedCase {
  std::string line, name;
};

TEST(Dialogue, TypedName) {
  const TypedCase cases[] = {
      {"out.txt", "out.txt"},
      {"out.txt\r", "out.txt"},
      {"  out.txt \t\r", "out.txt"},
      {"\r", ""},
      {"   ", ""},
      {"", ""},
      {"\"my out.txt\"", "my out.txt"},
      {" \"my out.txt\" \r", "my out.txt"},
      {"\"\"", ""},
      {"\"", "\""},  // one quote is not a pair
      {"a,\"b'", "a,\"b'"},
      {"\"a\"b", "\"a\"b"},
      {"out.txt\r\r", "out.txt\r"},  // only one CR is the keyboard's
  };
  for (const TypedCase& c : cases) EXPECT_EQ(dialogue::typed_name(c.line), c.name) << c.line;
}

}  // namespace
