// The program from end to end: console bytes, the output file, the exit status.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "support.h"

using namespace std::string_literals;
using test::cp866;
using test::hex;

namespace {

const std::string title = cp866("Преобразование русских кодировок ASCII-файла\n") +
                          "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)\n";
const std::string usage = title + cp866("Обращение: KIRDECO.EXE InputFileName\n");

std::string dialogue(const std::string& input_name) {
  return title + cp866("Исходный файл - ") + input_name + "\n" +
         cp866("Введите имя результирующго файла - ");
}

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // there before the run
  std::vector<std::string> args;
  std::string typed;
  std::string console, err;
  int exit;
  std::string out_name;
  std::optional<std::string> out;  // its bytes after the run; nothing: it must not exist
};

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  test::Sandbox box;
  std::set<std::string> expected_names;
  for (const auto& [name, bytes] : c.files) {
    box.write(name, bytes);
    expected_names.insert(name);
  }
  const test::Result r = test::run(box, {.args = c.args, .typed = c.typed});
  EXPECT_EQ(hex(r.out), hex(c.console));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit, c.exit);
  if (!c.out_name.empty()) {
    const std::optional<std::string> got = box.read(c.out_name);
    EXPECT_EQ(got.has_value(), c.out.has_value()) << c.out_name;
    if (got && c.out) {
      EXPECT_EQ(hex(*got), hex(*c.out));
    }
    if (c.out) expected_names.insert(c.out_name);
  }
  for (const auto& [name, bytes] : c.files) {  // the input is never changed
    if (name != c.out_name) {
      EXPECT_EQ(hex(box.read(name).value_or("")), hex(bytes)) << name;
    }
  }
  EXPECT_EQ(box.names(), expected_names);  // and nothing else is left behind
}

TEST(Kirdeco, Conversions) {
  const std::string in = "in.txt";
  // clang-format off
  const Case cases[] = {
      {"the letters of a line", {{in, "\x80\x8f\xa0\xe0\xef\xf0\r\n"}}, {in}, "out.txt\n",
       dialogue(in), "", 0, "out.txt", "\xc0\xcf\xe0\xf0\xff\xf0\r\n"},
      {"box drawing, Ё and ASCII stay", {{in, "\xc9\xcd\xbb \xf0\xf1 Hi, 42!\r\n"}}, {in}, "out.txt\n",
       dialogue(in), "", 0, "out.txt", "\xc9\xcd\xbb \xf0\xf1 Hi, 42!\r\n"},
      {"empty file", {{in, ""}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt", ""},
      {"last line without a line end", {{in, "a\r\n\xa0\xa1"}}, {in}, "out.txt\n", dialogue(in), "", 0,
       "out.txt", "a\r\n\xe0\xe1\r\n"},
      {"empty lines", {{in, "\r\n\r\nb\r\n\r\n"}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt",
       "\r\n\r\nb\r\n\r\n"},
      {"pure ASCII", {{in, "Hello, world!\r\n\tx = 1;\r\n"}}, {in}, "out.txt\n", dialogue(in), "", 0,
       "out.txt", "Hello, world!\r\n\tx = 1;\r\n"},
      {"LF file gains CRs", {{in, "\x80\n\nb\n"}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt",
       "\xc0\r\n\r\nb\r\n"},
      {"lone CR stays", {{in, "a\rb\r\n"}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt", "a\rb\r\n"},
      {"final 1A is dropped", {{in, "a\r\n\x1a"}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt", "a\r\n"},
      {"1A inside is data", {{in, "a\x1a" "b\r\n"}}, {in}, "out.txt\n", dialogue(in), "", 0, "out.txt",
       "a\x1a" "b\r\n"},
      {"existing output is replaced", {{in, "\x80\r\n"}, {"out.txt", "old old old\r\n"}}, {in}, "out.txt\n",
       dialogue(in), "", 0, "out.txt", "\xc0\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) check(c);
}

TEST(Kirdeco, Names) {
  // clang-format off
  const Case cases[] = {
      {"a tail of several words is one name", {{"my file.txt", "\x80"}}, {"my", "file.txt"}, "o\n",
       dialogue("my file.txt"), "", 0, "o", "\xc0\r\n"},
      {"outer blanks of the tail are trimmed", {{"in", "x"}}, {" in ", ""}, "o\n", dialogue("in"), "", 0,
       "o", "x\r\n"},
      {"no case folding", {{"In.TXT", "x"}}, {"In.TXT"}, "o\n", dialogue("In.TXT"), "", 0, "o", "x\r\n"},
      {"typed name with CR and blanks", {{"in", "x"}}, {"in"}, "  out.txt \t\r\n", dialogue("in"), "", 0,
       "out.txt", "x\r\n"},
      {"typed name without a line end", {{"in", "x"}}, {"in"}, "out.txt", dialogue("in"), "", 0, "out.txt",
       "x\r\n"},
      {"a name in double quotes loses them", {{"in", "x"}}, {"in"}, "\"my out.txt\"\n", dialogue("in"), "", 0,
       "my out.txt", "x\r\n"},
      {"other quotes and commas belong to the name", {{"in", "x"}}, {"in"}, "a,\"b'\n", dialogue("in"), "", 0,
       "a,\"b'", "x\r\n"},
  };
  // clang-format on
  for (const Case& c : cases) check(c);
}

TEST(Kirdeco, Failures) {
  const std::string in = "in.txt";
  // clang-format off
  const Case cases[] = {
      {"no argument", {}, {}, "out.txt\n", usage, "", 2, "out.txt", std::nullopt},
      {"blanks only", {}, {"  "}, "out.txt\n", usage, "", 2, "out.txt", std::nullopt},
      {"missing input", {}, {"nothere"}, "out.txt\n", dialogue("nothere"),
       "kirdeco: nothere: No such file or directory\n", 1, "out.txt", std::nullopt},
      {"missing input leaves an existing output alone", {{"out.txt", "keep"}}, {"nothere"}, "out.txt\n",
       dialogue("nothere"), "kirdeco: nothere: No such file or directory\n", 1, "out.txt", "keep"},
      {"missing input is reported before a missing name", {}, {"nothere"}, "", dialogue("nothere"),
       "kirdeco: nothere: No such file or directory\n", 1, "", std::nullopt},
      {"no name: end of input", {{in, "x"}}, {in}, "", dialogue(in),
       "kirdeco: output file: no name was typed\n", 1, "", std::nullopt},
      {"no name: empty line", {{in, "x"}}, {in}, "\r\n", dialogue(in),
       "kirdeco: output file: no name was typed\n", 1, "", std::nullopt},
      {"no name: blanks", {{in, "x"}}, {in}, "   \n", dialogue(in),
       "kirdeco: output file: no name was typed\n", 1, "", std::nullopt},
      {"no name: empty quotes", {{in, "x"}}, {in}, "\"\"\n", dialogue(in),
       "kirdeco: output file: no name was typed\n", 1, "", std::nullopt},
      {"output is the input", {{in, "\x80"}}, {in}, "in.txt\n", dialogue(in),
       "kirdeco: in.txt: is the input file\n", 1, in, "\x80"},
      {"output is the input, spelt otherwise", {{in, "\x80"}}, {in}, "./in.txt\n", dialogue(in),
       "kirdeco: ./in.txt: is the input file\n", 1, in, "\x80"},
  };
  // clang-format on
  for (const Case& c : cases) check(c);
}

// A hard or symbolic link to the input is the input too.
TEST(Kirdeco, LinksToTheInputAreRefused) {
  for (const bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    test::Sandbox box;
    box.write("in.txt", "\x80\r\n");
    const std::string target = (box.dir() / "in.txt").string(),
                      link = (box.dir() / "link").string();
    ASSERT_EQ(
        symbolic ? symlink(target.c_str(), link.c_str()) : ::link(target.c_str(), link.c_str()), 0);
    const test::Result r = test::run(box, {.args = {"in.txt"}, .typed = "link\n"});
    EXPECT_EQ(r.err, "kirdeco: link: is the input file\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(hex(box.read("in.txt").value()), hex("\x80\r\n"));
    EXPECT_EQ(box.names(), (std::set<std::string>{"in.txt", "link"}));
  }
}

// On a UTF-8 terminal the texts are shown in UTF-8 (the pty turns LF into CR LF).
TEST(Kirdeco, TerminalShowsTheTextsInItsCharacterSet) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "C.UTF-8", 1);
    execl(KIRDECO_BINARY, KIRDECO_BINARY, static_cast<char*>(nullptr));
    _exit(122);
  }
  std::string shown;
  char buffer[512];
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  EXPECT_EQ(shown,
            "Преобразование русских кодировок ASCII-файла\r\n"
            "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)\r\n"
            "Обращение: KIRDECO.EXE InputFileName\r\n");
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
