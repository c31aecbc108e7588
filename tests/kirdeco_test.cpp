// The program from end to end: console bytes, the output file, the exit status.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "program.h"
#include "support.h"

using namespace std::string_literals;
using test::cp866;
using test::hex;

namespace {

const std::string title = cp866("Преобразование русских кодировок ASCII-файла\n") +
                          "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)\n";
const std::string usage = title + cp866("Обращение: KIRDECO.EXE InputFileName\n");

// The name comes from a pipe, which echoes nothing: a line end after the prompt.
std::string dialogue(const std::string& input_name) {
  return title + cp866("Исходный файл - ") + input_name + "\n" +
         cp866("Введите имя результирующго файла - ") + "\n";
}

// The rows run with the input in.txt and out.txt typed, and show the dialogue for them,
// unless they say otherwise.
void check_dialogue(test::Case c) {
  if (!c.console) c.console = dialogue("in.txt");
  test::check(c);
}

const std::string in = "in.txt";

TEST(Kirdeco, Conversions) {
  // clang-format off
  const test::Case cases[] = {
      {.what = "the letters of a line", .before = {{in, "\x80\x8f\xa0\xe0\xef\xf0\r\n"}},
       .after = {{"out.txt", "\xc0\xcf\xe0\xf0\xff\xf0\r\n"}}},
      {.what = "box drawing, Ё and ASCII stay", .before = {{in, "\xc9\xcd\xbb \xf0\xf1 Hi, 42!\r\n"}},
       .after = {{"out.txt", "\xc9\xcd\xbb \xf0\xf1 Hi, 42!\r\n"}}},
      {.what = "empty file", .before = {{in, ""}}, .after = {{"out.txt", ""}}},
      {.what = "last line without a line end", .before = {{in, "a\r\n\xa0\xa1"}}, .after = {{"out.txt", "a\r\n\xe0\xe1\r\n"}}},
      {.what = "empty lines", .before = {{in, "\r\n\r\nb\r\n\r\n"}}, .after = {{"out.txt", "\r\n\r\nb\r\n\r\n"}}},
      {.what = "pure ASCII", .before = {{in, "Hello, world!\r\n\tx = 1;\r\n"}},
       .after = {{"out.txt", "Hello, world!\r\n\tx = 1;\r\n"}}},
      {.what = "LF file gains CRs", .before = {{in, "\x80\n\nb\n"}}, .after = {{"out.txt", "\xc0\r\n\r\nb\r\n"}}},
      {.what = "lone CR stays", .before = {{in, "a\rb\r\n"}}, .after = {{"out.txt", "a\rb\r\n"}}},
      {.what = "final 1A is dropped", .before = {{in, "a\r\n\x1a"}}, .after = {{"out.txt", "a\r\n"}}},
      {.what = "1A inside is data", .before = {{in, "a\x1a" "b\r\n"}}, .after = {{"out.txt", "a\x1a" "b\r\n"}}},
      {.what = "existing output is replaced", .before = {{in, "\x80\r\n"}, {"out.txt", "old old old\r\n"}},
       .after = {{"out.txt", "\xc0\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) check_dialogue(c);
}

TEST(Kirdeco, Names) {
  // clang-format off
  const test::Case cases[] = {
      {.what = "a tail of several words is one name", .before = {{"my file.txt", "\x80"}},
       .launch = {.args = {"my", "file.txt"}, .typed = "o\n"}, .console = dialogue("my file.txt"),
       .after = {{"o", "\xc0\r\n"}}},
      {.what = "outer blanks of the tail are trimmed", .before = {{"in", "x"}}, .launch = {.args = {" in ", ""}, .typed = "o\n"},
       .console = dialogue("in"), .after = {{"o", "x\r\n"}}},
      {.what = "no case folding", .before = {{"In.TXT", "x"}}, .launch = {.args = {"In.TXT"}, .typed = "o\n"},
       .console = dialogue("In.TXT"), .after = {{"o", "x\r\n"}}},
      {.what = "typed name with CR and blanks", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "  out.txt \t\r\n"},
       .after = {{"out.txt", "x\r\n"}}},
      {.what = "typed name without a line end", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "out.txt"},
       .after = {{"out.txt", "x\r\n"}}},
      {.what = "a name in double quotes loses them", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "\"my out.txt\"\n"},
       .after = {{"my out.txt", "x\r\n"}}},
      {.what = "other quotes and commas belong to the name", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "a,\"b'\n"},
       .after = {{"a,\"b'", "x\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) check_dialogue(c);
}

TEST(Kirdeco, Failures) {
  const std::string no_input = "kirdeco: nothere: No such file or directory\n";
  const std::string no_name = "kirdeco: output file: no name was typed\n";
  // clang-format off
  const test::Case cases[] = {
      {.what = "no argument", .launch = {.typed = "out.txt\n"}, .console = usage, .exit = 2, .after = {{"out.txt", std::nullopt}}},
      {.what = "blanks only", .launch = {.args = {"  "}, .typed = "out.txt\n"}, .console = usage, .exit = 2,
       .after = {{"out.txt", std::nullopt}}},
      {.what = "missing input", .launch = {.args = {"nothere"}, .typed = "out.txt\n"}, .console = dialogue("nothere"),
       .err = no_input, .exit = 1, .after = {{"out.txt", std::nullopt}}},
      {.what = "missing input leaves an existing output alone", .before = {{"out.txt", "keep"}},
       .launch = {.args = {"nothere"}, .typed = "out.txt\n"}, .console = dialogue("nothere"), .err = no_input, .exit = 1},
      {.what = "missing input is reported before a missing name", .launch = {.args = {"nothere"}},
       .console = dialogue("nothere"), .err = no_input, .exit = 1},
      {.what = "no name: end of input", .before = {{in, "x"}}, .launch = {.args = {in}}, .err = no_name, .exit = 1},
      {.what = "no name: empty line", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "\r\n"}, .err = no_name, .exit = 1},
      {.what = "no name: blanks", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "   \n"}, .err = no_name, .exit = 1},
      {.what = "no name: empty quotes", .before = {{in, "x"}}, .launch = {.args = {in}, .typed = "\"\"\n"}, .err = no_name,
       .exit = 1},
      {.what = "output is the input", .before = {{in, "\x80"}}, .launch = {.args = {in}, .typed = "in.txt\n"},
       .err = "kirdeco: in.txt: is the input file\n", .exit = 1},
      {.what = "output is the input, spelt otherwise", .before = {{in, "\x80"}}, .launch = {.args = {in}, .typed = "./in.txt\n"},
       .err = "kirdeco: ./in.txt: is the input file\n", .exit = 1},
      {.what = "control bytes of an input name are escaped in the message, kept on the redirected console",
       .launch = {.args = {"no\nsuch\033[2J\x9f"}, .typed = "out.txt\n"}, .console = dialogue("no\nsuch\033[2J\x9f"),
       .err = "kirdeco: no\\nsuch\\033[2J\x9f: No such file or directory\n", .exit = 1, .after = {{"out.txt", std::nullopt}}},
      {.what = "control bytes of a typed name are escaped, its letters kept", .before = {{in, "x"}},
       .launch = {.args = {in}, .typed = "a\tb\x7f\x80\xff/c\n"},
       .err = "kirdeco: a\\tb\\177\x80\xff/c: No such file or directory\n", .exit = 1},
  };
  // clang-format on
  for (const test::Case& c : cases) check_dialogue(c);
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

// The program's own block sizes, so that the texts below sit at its block edges.
static_assert(block_size % short_block_size == 0, "a long block edge is a short block edge");
static_assert(short_block_size % small_block_size == 0 && small_blocks_up_to % short_block_size == 0,
              "a short block edge is a small block edge, and the first short block starts at one");
// The smallest inputs given a second and a third thread.
constexpr std::uint64_t two_threads = 2 * bytes_a_thread - block_size;
constexpr std::uint64_t three_threads = 3 * bytes_a_thread - block_size;

// A text of many blocks: lines of letters, ASCII and other bytes, with a CR LF pair, a lone
// CR, a 1A or a lone LF across every small block edge, and so across every short and long
// block edge too.
std::string many_blocks(std::size_t size, bool lf_only) {
  std::mt19937 rng(866);
  const std::string pool = "\x80\x8f\xa0\xaf\xe0\xef\xf0\xb0\xdb  abc,.19\x1a\r";
  std::string text;
  while (text.size() < size) {
    for (std::size_t n = rng() % 120; n > 0; --n) text += pool[rng() % pool.size()];
    text += lf_only ? "\n" : "\r\n";
  }
  text.resize(size);
  const std::string edges[] = {"\r\n", "\rx", "\x1ay", "a\n", "\n\n"};
  for (std::size_t k = 1; k * small_block_size < size; ++k)
    text.replace(k * small_block_size - 1, 2, edges[k % 5]);
  return text;
}

// Runs the program over `text` and checks its output, byte for byte, against the per-line
// reference.
void expect_as_by_lines(const std::string& text) {
  const std::string expected = test::recode_by_lines(text, 1, 2);
  test::Sandbox box;
  box.write("in.txt", text);
  const test::Result r = test::run(box, {.args = {"in.txt"}, .typed = "out.txt\n"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_PRED_FORMAT2(test::same_bytes, box.read("out.txt").value_or(""), expected);
}

// Many blocks through the threads that each take the next, recode it and write it in
// turn: every byte where the per-line reference puts it (under AddressSanitizer this also
// checks the room of the output buffers, which the LF-only text fills most). Small blocks on
// one thread, short blocks and long ones on three where there are the processors, each ending in
// a part of a block, so that whichever thread takes it has the line end still due after it.
TEST(Kirdeco, ManyBlocksMatchTheLineReference) {
  for (const std::uint64_t size :
       {small_blocks_up_to - 12'345, three_threads + 12'345, short_blocks_up_to + 12'345}) {
    for (const bool lf_only : {false, true}) {
      for (const char* end : {"", "\x1a", "\r", "\n"}) {
        SCOPED_TRACE(std::to_string(size) + " bytes of " + (lf_only ? "LF-only" : "CR LF") +
                     " text ending in " + hex(end));
        expect_as_by_lines(many_blocks(size, lf_only) + end);
      }
    }
  }
}

// At the edges of the program's blocks, and around one long block, from where the output
// is first given the input's size: outputs shorter than the input (a dropped 1A), as long,
// and longer (LF-only lines). Each exactly the per-line reference.
TEST(Kirdeco, BlockEdgesAndOutputLengths) {
  struct Row {
    const char* what;
    std::uint64_t size;
    const char* line_end;
    const char* end;
  };
  // clang-format off
  const Row rows[] = {
      {"a byte short of a small block: read whole", small_block_size - 1, "\r\n", ""},
      {"one small block", small_block_size, "\r\n", ""},
      {"a byte more: two small blocks", small_block_size + 1, "\r\n", ""},
      {"a CR LF across the small blocks' edge", small_block_size + 1, "\r\n", "\r\n"},
      {"a final 1A alone after the edge", small_block_size + 1, "\r\n", "\r\n\x1a"},
      {"an LF alone after the edge, after an LF", small_block_size + 1, "\n", "\n"},
      {"two small blocks: the text ends at the edge", 2 * small_block_size, "\r\n", "\r\n"},
      {"the largest file of small blocks, ending at an edge", small_blocks_up_to, "\r\n", "\r\n"},
      {"the smallest of short blocks: a CR LF across the edge", small_blocks_up_to + 1, "\r\n", "\r\n"},
      {"an LF alone after a short blocks' edge", small_blocks_up_to + short_block_size + 1, "\n", "\n"},
      {"the largest file of short blocks, ending at an edge", short_blocks_up_to, "\r\n", "\r\n"},
      {"the smallest of long blocks: a CR LF across the edge", short_blocks_up_to + 1, "\r\n", "\r\n"},
      {"the first size given a second thread, ending in a lone CR at an edge", two_threads, "\r\n", "\r"},
      {"a byte short of a long block", block_size - 1, "\r\n", ""},
      {"one long block: the output not given a size", block_size, "\r\n", ""},
      {"a byte more: the output given the input's size", block_size + 1, "\r\n", ""},
      {"a dropped 1A, the output not given a size", block_size, "\r\n", "\r\n\x1a"},
      {"a dropped 1A: shorter than the size given", block_size + 5, "\r\n", "\r\n\x1a"},
      {"a dropped 1A in a small file", 100, "\r\n", "\r\n\x1a"},
      {"LF-only lines, the output not given a size", block_size, "\n", ""},
      {"LF-only lines: longer than the size given", block_size + 1, "\n", "x"},
      {"LF-only lines in a small file", 100, "\n", "x"},
  };
  // clang-format on
  for (const Row& row : rows) {
    std::string text;
    while (text.size() < row.size) text += std::string("\x80\xa0\xe0 line") + row.line_end;
    text.resize(row.size - std::string(row.end).size());
    text += row.end;
    SCOPED_TRACE(std::string(row.what) + ": " + std::to_string(row.size) + " bytes ending in " +
                 hex(text.substr(text.size() - 3)));
    expect_as_by_lines(text);
  }
}

// A kernel's file whose size reads 0 whatever it holds, and which the kernel makes again
// up to the offset for every read that does not go on from the last, is read from start to
// end as a pipe is: no read at an offset (with the size taken at its word, one a byte).
TEST(Kirdeco, AFileWhoseSizeSaysNothingIsReadInWholeBlocks) {
  if (!test::can_trace()) GTEST_SKIP() << test::cannot_trace;
  const std::string kernel_file = "/proc/filesystems";  // the same for every reader
  std::ifstream source(kernel_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(source), {}};
  ASSERT_GT(text.size(), 100u);
  test::Sandbox box;
  const std::filesystem::path log = box.root() / "calls";
  // -P: the calls on that file only, not the loader's on the libraries.
  const test::Result r =
      test::run(box, {.args = {kernel_file},
                      .typed = "out.txt\n",
                      .wrapper = {test::tracer, "-f", "-qq", "-o", log.string(), "-P", kernel_file,
                                  "-e", "trace=pread64", "-E", "ASAN_OPTIONS=detect_leaks=0"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit, 0);
  EXPECT_PRED_FORMAT2(test::same_bytes, box.read("out.txt").value_or(""),
                      test::recode_by_lines(text, 1, 2));
  std::ifstream calls(log);
  std::size_t reads = 0;
  for (std::string line; std::getline(calls, line);) reads += line.find("pread64(") != line.npos;
  EXPECT_EQ(reads, 0u) << "reads at an offset, of " << text.size() << " bytes";
}

// Locales made for the test in dir, for LOCPATH; false when localedef cannot make them.
bool make_locales(const std::filesystem::path& dir) {
  const std::pair<std::string, std::string> locales[] = {{"de_DE", "ISO-8859-1"},
                                                         {"ru_RU", "KOI8-R"}};
  for (const auto& [source, charset] : locales) {
    const std::filesystem::path made = dir / (source + "." + charset);
    const std::string command =
        "localedef -i " + source + " -f " + charset + " '" + made.string() + "' >/dev/null 2>&1";
    // localedef's status counts warnings too: what it made is what tells.
    if (std::system(command.c_str()) == -1 || !std::filesystem::exists(made / "LC_CTYPE"))
      return false;
  }
  return true;
}

struct TerminalCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> locale;  // of LC_ALL, LC_CTYPE, LANG
  bool made_locales;                                        // LOCPATH names the test's own locales
  std::vector<std::string> args;
  std::string shown;  // the pty turns LF into CR LF
  int exit;
};

// What a terminal shows: the texts in its character set, taken from the locale or, where
// that is not installed, from the locale's name; Latin letters where the set has no
// Cyrillic; a name's control bytes escaped.
TEST(Kirdeco, TerminalShowsTheTextsInItsCharacterSet) {
  const std::string utf8 =
      "Преобразование русских кодировок ASCII-файла\r\n"
      "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)\r\n";
  const std::string utf8_usage = utf8 + "Обращение: KIRDECO.EXE InputFileName\r\n";
  const std::string latin_usage =
      "Preobrazovanie russkix kodirovok ASCII-fajla\r\n"
      "Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)\r\n"
      "Obrashhenie: KIRDECO.EXE InputFileName\r\n";
  const std::string koi8_usage = test::iconv_convert("UTF-8", "KOI8-R", utf8_usage).value();
  // clang-format off
  const TerminalCase cases[] = {
      {"UTF-8", {{"LANG", "C.UTF-8"}}, false, {}, utf8_usage, 2},
      {"the C locale", {{"LANG", "C"}}, false, {}, latin_usage, 2},
      {"a Latin-1 locale", {{"LANG", "de_DE.ISO-8859-1"}}, true, {}, latin_usage, 2},
      {"a KOI8-R locale", {{"LANG", "ru_RU.KOI8-R"}}, true, {}, koi8_usage, 2},
      {"a UTF-8 locale not installed", {{"LANG", "de_DE.UTF-8"}}, false, {}, utf8_usage, 2},
      {"a Latin-1 locale not installed", {{"LANG", "fr_FR.ISO-8859-15"}}, false, {}, latin_usage, 2},
      {"a KOI8-R locale not installed, spelt short", {{"LANG", "ru_RU.koi8r"}}, false, {}, koi8_usage, 2},
      {"a locale not installed that names no character set", {{"LANG", "de_DE"}}, false, {}, latin_usage, 2},
      {"LC_ALL comes first", {{"LC_ALL", "de_DE.UTF-8"}, {"LC_CTYPE", "fr_FR.ISO-8859-15"}, {"LANG", "C"}}, false, {},
       utf8_usage, 2},
      {"then LC_CTYPE", {{"LC_CTYPE", "fr_FR.ISO-8859-15"}, {"LANG", "de_DE.UTF-8"}}, false, {}, latin_usage, 2},
      {"an empty variable is passed over", {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "de_DE.UTF-8"}}, false, {},
       utf8_usage, 2},
      {"a bidirectional override in a name is escaped, as it would turn the line around", {{"LANG", "C.UTF-8"}}, false,
       {"a\u202eb"},
       utf8 + "Исходный файл - a\\342\\200\\256b\r\nВведите имя результирующго файла - "
              "kirdeco: a\\342\\200\\256b: No such file or directory\r\n", 1},
      {"control bytes of a name are escaped, its letters kept", {{"LANG", "C.UTF-8"}}, false,
       {"no\nsuch\033[2J\x9f"},
       utf8 + "Исходный файл - no\\nsuch\\033[2J\\237\r\nВведите имя результирующго файла - "
              "kirdeco: no\\nsuch\\033[2J\\237: No such file or directory\r\n", 1},
  };
  // clang-format on
  test::Sandbox box;
  const std::filesystem::path locales = box.root() / "locales";
  std::filesystem::create_directory(locales);
  const bool have_locales = make_locales(locales);
  bool skipped = false;
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.made_locales && !have_locales) {
      skipped = true;
      continue;
    }
    const test::Command command(c.args);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"}) unsetenv(name);
      for (const auto& [name, value] : c.locale) setenv(name, value, 1);
      if (c.made_locales) setenv("LOCPATH", locales.c_str(), 1);
      if (chdir(box.dir().c_str()) != 0) _exit(120);
      execv(command.path(), command.argv());
      _exit(122);
    }
    // An empty line typed, not echoed.
    termios mode;
    tcgetattr(terminal, &mode);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(terminal, TCSANOW, &mode);
    ASSERT_EQ(write(terminal, "\n", 1), 1);
    std::string shown;
    char buffer[512];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_EQ(hex(shown), hex(c.shown));
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
  }
  if (skipped) GTEST_SKIP() << "localedef could not make the test's locales (install locales)";
}

}  // namespace
