// Failure lines in the user's language: Russian under a Russian locale, in its character
// set, and English under C or a locale that is not installed. The program runs as it is
// installed, beside its catalogue (<prefix>/bin and <prefix>/share/locale), and as it is
// built, with its catalogue beside it in the build tree; the locales are made by the test
// itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// An installed program in a folder of its own, and the locales it may run under.
class Installed {
 public:
  Installed() {
    std::string pattern = (fs::temp_directory_path() / "kirdeco-installed-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    prefix_ = pattern;
    chmod(prefix_.c_str(), 0755);  // a run as another user reads it too
    std::error_code e;
    fs::create_directories(prefix_ / "bin", e);
    fs::copy_file(KIRDECO_PROGRAM, prefix_ / "bin" / "kirdeco", e);
    fs::create_directories(prefix_ / "share", e);
    fs::copy(KIRDECO_CATALOGUE_DIR, prefix_ / "share" / "locale", fs::copy_options::recursive, e);
    fs::create_directories(prefix_ / "locales", e);
    made_ = true;
    for (const char* charset : {"UTF-8", "KOI8-R", "CP1251", "IBM866"}) {
      const std::string make = "localedef -i ru_RU -f " + std::string(charset) + " '" +
                               (prefix_ / "locales" / ("ru_RU." + std::string(charset))).string() +
                               "' >/dev/null 2>&1";
      made_ = made_ && std::system(make.c_str()) == 0;
    }
    // A terminal in a Latin set, which has no Russian letters to show.
    const std::string latin = "localedef -i de_DE -f ISO-8859-1 '" +
                              (prefix_ / "locales" / "de_DE.ISO-8859-1").string() + "' >/dev/null 2>&1";
    made_ = made_ && std::system(latin.c_str()) == 0;
  }
  ~Installed() {
    std::error_code ignored;
    if (!prefix_.empty()) fs::remove_all(prefix_, ignored);
  }
  bool made() const { return made_; }
  std::string program() const { return (prefix_ / "bin" / "kirdeco").string(); }
  std::string locales() const { return "LOCPATH=" + (prefix_ / "locales").string(); }

 private:
  fs::path prefix_;
  bool made_ = false;
};

// A way for the program to fail. The files in before are written first, then prepare, if set,
// changes the sandbox, then launch runs. The test fills in the program and the environment itself,
// so rows leave them out. Both lines are kept in UTF-8, and the Russian one is converted to the
// locale's character set before it is compared.
struct Failure {
  const char* what;
  std::vector<std::pair<std::string, std::string>> before;
  std::function<void(const test::Sandbox&)> prepare;
  test::Launch launch;
  std::string english, russian;  // the line; "{dir}" stands for the sandbox's directory
};

// The directory differs from one sandbox to the next, so it can be put in only once the box
// exists. Only the first "{dir}" is replaced, and a line without one comes back unchanged.
std::string with_dir(std::string line, const test::Sandbox& box) {
  if (const std::size_t at = line.find("{dir}"); at != std::string::npos)
    line.replace(at, 5, box.dir().string());
  return line;
}

// Whether `line`, without the program's name and the file names in it, has Latin letters.
bool has_latin(std::string line, const std::vector<std::string>& names) {
  // Names are erased in the order given, so a longer name must come before one it contains:
  // erasing "in" first would turn "/dev/stdin" into "/dev/std", which is no longer found and
  // leaves Latin letters behind. An empty name is passed over because it would be found forever.
  for (const std::string& name : names)
    for (std::size_t at; !name.empty() && (at = line.find(name)) != std::string::npos;)
      line.erase(at, name.size());
  // In UTF-8 the bytes of a Cyrillic letter are all 80 or above, so none of them falls in these
  // ASCII ranges.
  for (const char c : line.substr(std::string("kirdeco: ").size()))
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

TEST(Messages, FailureLinesSpeakTheLocalesLanguage) {
#ifdef KIRDECO_EMULATED
  GTEST_SKIP() << "the program runs under an emulator here, which a copy of it would not";
#endif
  const Installed installed;
  if (!installed.made())
    GTEST_SKIP() << "localedef cannot make ru_RU in UTF-8, KOI8-R, CP1251 and IBM866, or de_DE in "
                    "ISO-8859-1, here (Debian: locales)";
  const test::Launch plain{.args = {"in"}, .typed = "out\n"};
  const auto typed = [](const std::string& name) {
    return test::Launch{.args = {"in"}, .typed = name + "\n"};
  };
  std::vector<Failure> failures = {
      {"a missing input",
       {},
       {},
       {.args = {"nosuch"}, .typed = "out\n"},
       "kirdeco: nosuch: No such file or directory\n",
       "kirdeco: nosuch: Нет такого файла или каталога\n"},
      {"no name typed",
       {{"in", "x"}},
       {},
       typed(""),
       "kirdeco: output file: no name was typed\n",
       "kirdeco: выходной файл: имя не введено\n"},
      {"the input as the output",
       {{"in", "x"}},
       {},
       typed("in"),
       "kirdeco: in: is the input file\n",
       "kirdeco: in: это исходный файл\n"},
      {"a directory as the output",
       {{"in", "x"}},
       [](const test::Sandbox& b) { fs::create_directory(b.dir() / "d"); },
       typed("d"),
       "kirdeco: d: Is a directory\n",
       "kirdeco: d: Это каталог\n"},
      {"a full disk",
       {{"in", "x"}},
       {},
       typed("/dev/full"),
       "kirdeco: /dev/full: No space left on device\n",
       "kirdeco: /dev/full: На устройстве не осталось свободного места\n"},
      {"standard input as the output",
       {{"in", "x"}},
       {},
       typed("/dev/stdin"),
       "kirdeco: /dev/stdin: is the standard input\n",
       "kirdeco: /dev/stdin: это стандартный ввод программы\n"},
  };
  if (test::can_run_as_nobody()) {
    const auto locked = [](const test::Sandbox& b) { chmod(b.dir().c_str(), 0755); };
    test::Launch nobody = plain;
    nobody.as_nobody = true;
    failures.push_back(
        {"a directory that may not be written",
         {{"in", "x"}},
         locked,
         nobody,
         "kirdeco: out: cannot create the new file in its directory {dir}: Permission denied\n",
         "kirdeco: out: не удаётся создать новый файл в каталоге {dir}: Отказано в доступе\n"});
  }
  // The Russian sets but UTF-8 have the program's own tables, the static program's too.
  const struct {
    const char* locale;
    const char* charset;  // of the Russian lines; nothing: the English ones
    bool built = false;   // the program as it is in the build tree
    const char* language = nullptr;  // LANGUAGE, which asks for Russian whatever the set
  } locales[] = {
      {"LANG=ru_RU.UTF-8", "UTF-8"},
      {"LANG=ru_RU.KOI8-R", "KOI8-R"},
      {"LANG=ru_RU.CP1251", "CP1251"},
      {"LANG=ru_RU.IBM866", "CP866"},
      {"LC_ALL=ru_RU.UTF-8", "UTF-8"},
      {"LANG=ru_RU.UTF-8", "UTF-8", true},
      {"LANG=C", nullptr},
      {"LANG=xx_XX.UTF-8", nullptr},  // not installed
      {"LANG=ru_RU.UTF-8", nullptr},  // with LC_MESSAGES=C
      {"LANG=de_DE.ISO-8859-1", nullptr, false, "LANGUAGE=ru"},  // English, not question marks
  };
  for (const auto& locale : locales) {
    const bool messages_c =
        locale.charset == nullptr && std::string(locale.locale) == "LANG=ru_RU.UTF-8";
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(f.what) + " under " + locale.locale +
                   (messages_c ? " LC_MESSAGES=C" : "") + (locale.built ? ", in the build tree" : "") +
                   (locale.language != nullptr ? std::string(" ") + locale.language : ""));
      test::Sandbox box;
      for (const auto& [name, bytes] : f.before) box.write(name, bytes);
      if (f.prepare) f.prepare(box);
      test::Launch launch = f.launch;
      launch.program = locale.built ? KIRDECO_PROGRAM : installed.program();
      launch.environment = {locale.locale, installed.locales()};
      if (messages_c) launch.environment.push_back("LC_MESSAGES=C");
      if (locale.language != nullptr) launch.environment.push_back(locale.language);
      const test::Result r = test::run(box, launch);
      EXPECT_EQ(r.exit, 1);
      if (locale.charset == nullptr) {
        EXPECT_EQ(r.err, with_dir(f.english, box));
        continue;
      }
      const std::string expected = with_dir(f.russian, box);
      const std::optional<std::string> in_charset =
          test::iconv_convert("UTF-8", locale.charset, expected);
      ASSERT_TRUE(in_charset);
      EXPECT_EQ(r.err, *in_charset);
      EXPECT_FALSE(has_latin(
          expected, {box.dir().string(), "nosuch", "/dev/full", "/dev/stdin", "out", "in", "d"}))
          << expected;
    }
  }
}

}  // namespace
