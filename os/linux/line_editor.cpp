#include "os/linux/line_editor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <histedit.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "os/platform.h"

namespace line_editor {

namespace {

// libedit's functions. It is loaded only where a name is typed at a terminal, so that every
// other run starts without it and the package needs it only as a recommendation.
struct Library {
  decltype(&el_init) init;
  decltype(&el_end) end;
  decltype(&el_set) set;
  // For the names of functions, which the narrow el_set copies and never frees.
  decltype(&el_wset) set_wide;
  decltype(&el_gets) gets;
  decltype(&el_line) line;
  decltype(&el_insertstr) insert;
  decltype(&el_deletestr) erase;
  decltype(&el_cursor) move;
};

const Library* load() {
  void* handle = dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static Library library;
  const auto find = [handle](auto& function, const char* symbol) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, symbol));
    return function != nullptr;
  };
  if (find(library.init, "el_init") && find(library.end, "el_end") && find(library.set, "el_set") &&
      find(library.set_wide, "el_wset") && find(library.gets, "el_gets") &&
      find(library.line, "el_line") && find(library.insert, "el_insertstr") &&
      find(library.erase, "el_deletestr") && find(library.move, "el_cursor"))
    return &library;
  dlclose(handle);
  return nullptr;
}

const Library* library = nullptr;
std::string prompt_text;
std::string (*shown_name)(std::string_view);

char* prompt(EditLine*) { return prompt_text.data(); }

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory that begin with stem, sorted; hidden ones only for a stem that
// begins with a dot, as in a shell.
std::vector<std::string> names_beginning(const std::string& directory, const std::string& stem) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (name.front() == '.' && stem.empty())) continue;
    if (name.substr(0, stem.size()) == stem) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The columns that a text takes on the terminal.
std::size_t width_of(const std::string& text) {
  std::vector<wchar_t> wide(text.size() + 1);
  const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  if (n == static_cast<std::size_t>(-1)) return text.size();
  const int columns = wcswidth(wide.data(), n);
  return columns < 0 ? n : static_cast<std::size_t>(columns);
}

// The names in columns below the line, as shells list them; libedit then draws the line again.
void list(const std::vector<std::string>& names, const std::string& directory) {
  std::vector<std::string> shown;
  std::size_t widest = 0;
  for (const std::string& name : names) {
    shown.push_back(shown_name(name) + (is_directory(directory + name) ? "/" : ""));
    widest = std::max(widest, width_of(shown.back()));
  }
  winsize size{};
  const std::size_t columns =
      ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  const std::size_t across = std::max<std::size_t>(1, (columns + 2) / (widest + 2));
  const std::size_t rows = (shown.size() + across - 1) / across;
  std::string text = "\n";
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t at = row; at < shown.size(); at += rows) {
      text += shown[at];
      if (at + rows < shown.size()) text.append(widest + 2 - width_of(shown[at]), ' ');
    }
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Tab: the line up to the cursor is a path; its last part is completed as far as the names
// that it begins agree, with a slash after a directory. Where they agree no further, they
// are listed. Nothing is quoted: what is typed is the name.
unsigned char complete(EditLine* editor, int) {
  const LineInfo* line = library->line(editor);
  const std::string typed(line->buffer, line->cursor);
  const std::size_t slash = typed.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string stem = typed.substr(directory.size());
  const std::vector<std::string> names = names_beginning(directory, stem);
  if (names.empty()) return CC_ERROR;
  std::size_t shared = names.front().size();  // the length of what they all begin with
  for (const std::string& name : names) {
    std::size_t same = 0;
    while (same < shared && same < name.size() && name[same] == names.front()[same]) ++same;
    shared = same;
  }
  std::string more = names.front().substr(stem.size(), shared - stem.size());
  if (names.size() == 1 && is_directory(directory + names.front())) more += '/';
  if (!more.empty()) return library->insert(editor, more.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  if (names.size() == 1) return CC_NORM;
  list(names, directory);
  return CC_REDISPLAY;
}

// Ctrl-D: on an empty line the end of the input, shown as nothing (libedit's own shows ^D);
// elsewhere it deletes the character under the cursor.
unsigned char end_or_delete(EditLine* editor, int) {
  const LineInfo* line = library->line(editor);
  if (line->buffer == line->lastchar) return CC_EOF;
  if (line->cursor == line->lastchar) return CC_NORM;
  library->move(editor, 1);
  library->erase(editor, 1);
  return CC_REFRESH;
}

// A NUL byte: a Ctrl-D that reached the terminal after the check for typed-ahead input but
// before libedit took the terminal over, which the terminal then hands over as a NUL. On an
// empty line the end of the input; elsewhere nothing, as no name holds one.
unsigned char end_of_input_sent_early(EditLine* editor, int) {
  const LineInfo* line = library->line(editor);
  return line->buffer == line->lastchar ? CC_EOF : CC_NORM;
}

}  // namespace

bool available() {
  static const Library* const loaded = load();
  library = loaded;
  return library != nullptr;
}

std::optional<std::string> read(const std::string& prompt_shown,
                                std::string (*shown)(std::string_view)) {
  prompt_text = prompt_shown;
  shown_name = shown;
  EditLine* editor = library->init("kirdeco", stdin, stdout, stderr);
  if (editor == nullptr) platform::fatal_system(platform::translated("standard input"));
  library->set(editor, EL_EDITOR, "emacs");
  library->set(editor, EL_SIGNAL, 1);  // Ctrl-C gives the terminal back as it was, then ends
  library->set(editor, EL_PROMPT, prompt);
  library->set_wide(editor, EL_ADDFN, L"kirdeco-complete", L"Complete a file name", complete);
  library->set(editor, EL_BIND, "^I", "kirdeco-complete", nullptr);
  library->set_wide(editor, EL_ADDFN, L"kirdeco-end-or-delete",
                    L"End the input or delete a character", end_or_delete);
  library->set(editor, EL_BIND, "^D", "kirdeco-end-or-delete", nullptr);
  library->set_wide(editor, EL_ADDFN, L"kirdeco-end-sent-early",
                    L"End the input where a Ctrl-D came as a NUL", end_of_input_sent_early);
  library->set(editor, EL_BIND, "^@", "kirdeco-end-sent-early", nullptr);
  // Home, End and Delete as the common terminals send them, whatever TERM says.
  for (const char* home : {"\033[1~", "\033[7~", "\033[H", "\033OH"})
    library->set(editor, EL_BIND, home, "ed-move-to-beg", nullptr);
  for (const char* end : {"\033[4~", "\033[8~", "\033[F", "\033OF"})
    library->set(editor, EL_BIND, end, "ed-move-to-end", nullptr);
  library->set(editor, EL_BIND, "\033[3~", "ed-delete-next-char", nullptr);
  int count = 0;
  const char* got = library->gets(editor, &count);
  const int error = errno;
  std::optional<std::string> line;
  if (got != nullptr && count > 0) {
    line.emplace(got, static_cast<std::size_t>(count));
    if (line->back() == '\n') line->pop_back();
  }
  library->end(editor);
  errno = error;
  if (got == nullptr && count < 0) platform::fatal_system(platform::translated("standard input"));
  return line;
}

}  // namespace line_editor
