// The program's own words in the user's language on Linux: GNU gettext's catalogue, found
// beside the program (<prefix>/share/locale for <prefix>/bin/kirdeco), in the language the
// environment's LC_ALL, LC_MESSAGES or LANG give, and the system's reasons in that language
// too. Looked up only when a failure is shown, so that a run that succeeds pays nothing.

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <mutex>
#include <string>

#include "dialogue/console.h"
#include "os/linux/files.h"
#include "os/platform.h"
#include "os/platform_internal.h"

namespace platform {

namespace {

// Whether the locale's character set has the Russian letters; where it has not (an ASCII
// terminal, Latin-1), the words stay English rather than become question marks.
bool shows_cyrillic() {
#ifdef KIRDECO_STATIC
  // A static program has no converters to load: the words only where they need none.
  return console::is_utf8(nl_langinfo(CODESET));
#else
  const iconv_t to_locale = iconv_open(nl_langinfo(CODESET), "UTF-8");
  if (to_locale == reinterpret_cast<iconv_t>(-1)) return false;
  char letter[] = "\xd0\xb6";  // ж
  char shown[8];
  char* in = letter;
  char* out = shown;
  std::size_t in_left = 2, out_left = sizeof shown;
  const bool converted =
      iconv(to_locale, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(to_locale);
  return converted;
#endif
}

void start_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int saved = errno;  // the failure being reported
    if (std::setlocale(LC_ALL, "") != nullptr && !shows_cyrillic())
      std::setlocale(LC_MESSAGES, "C");
    char program[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    std::string prefix(program, n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int up = 0; up < 2 && !prefix.empty(); ++up) prefix.erase(prefix.rfind('/'));
    if (!prefix.empty()) bindtextdomain("kirdeco", (prefix + "/share/locale").c_str());
    errno = saved;
  });
}

}  // namespace

std::string translated(const char* english) {
  start_messages();
  return dgettext("kirdeco", english);
}

std::string linux_files::error_text(int error) {
  start_messages();
  return std::strerror(error);
}

std::string os::last_error() { return linux_files::error_text(errno); }

}  // namespace platform
