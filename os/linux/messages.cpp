// The program's own words in the user's language on Linux: GNU gettext's catalogue, found
// beside the program (see catalogue_folder()), in the language the
// environment's LC_ALL, LC_MESSAGES or LANG give, and the system's reasons in that language
// too. Looked up only when a failure is shown, so that a run that succeeds pays nothing.

#include <errno.h>
#ifndef KIRDECO_STATIC
#include <iconv.h>
#endif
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

// How the words reach the locale's character set: as the catalogues give them (UTF-8, or a
// set the C library converts to), through the program's own tables of the Russian sets from
// UTF-8 (so that a static program needs no converter for them), or not at all where the set
// has no Russian letters (an ASCII terminal, Latin-1): English rather than question marks.
enum class Words { as_given, from_utf8, english };
Words words = Words::as_given;
std::string charset;

// Whether the C library can convert Russian letters to the locale's character set.
bool converts_cyrillic() {
#ifdef KIRDECO_STATIC
  return false;  // a static program has no converters to load
#else
  const iconv_t to_locale = iconv_open(charset.c_str(), "UTF-8");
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

// The catalogue of an installed program is in <prefix>/share/locale for <prefix>/bin/kirdeco;
// in the build tree, where the program is in no bin folder, in share/locale beside it.
std::string catalogue_folder() {
  char program[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  std::string prefix(program, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return {};
  prefix.erase(slash);
  if (prefix.ends_with("/bin")) prefix.erase(prefix.size() - 4);
  return prefix + "/share/locale";
}

void start_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int saved = errno;  // the failure being reported
    if (std::setlocale(LC_ALL, "") != nullptr) {
      charset = nl_langinfo(CODESET);
      if (console::is_utf8(charset)) {
        words = Words::as_given;
      } else if (console::in_russian_charset(charset, "")) {
        words = Words::from_utf8;
        bind_textdomain_codeset("kirdeco", "UTF-8");
        bind_textdomain_codeset("libc", "UTF-8");  // the system's reasons
      } else if (!converts_cyrillic()) {
        words = Words::english;
        std::setlocale(LC_MESSAGES, "C");
      }
    }
    if (const std::string folder = catalogue_folder(); !folder.empty())
      bindtextdomain("kirdeco", folder.c_str());
    errno = saved;
  });
}

std::string in_locale(const char* text) {
  return words == Words::from_utf8 ? console::in_russian_charset(charset, text).value_or(text)
                                   : std::string(text);
}

}  // namespace

std::string translated(const char* english) {
  start_messages();
  return in_locale(dgettext("kirdeco", english));
}

std::string linux_files::error_text(int error) {
  start_messages();
  return in_locale(std::strerror(error));
}

std::string os::last_error() { return linux_files::error_text(errno); }

}  // namespace platform
