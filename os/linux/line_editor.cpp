#include "os/linux/line_editor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <histedit.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <utility>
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
  decltype(&el_wgets) gets;
  decltype(&el_wgetc) getc;
  decltype(&el_wline) line;
  decltype(&el_winsertstr) insert;
  decltype(&el_deletestr) erase;
  decltype(&el_cursor) move;
  decltype(&el_resize) resize;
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
      find(library.set_wide, "el_wset") && find(library.gets, "el_wgets") &&
      find(library.getc, "el_wgetc") && find(library.line, "el_wline") &&
      find(library.insert, "el_winsertstr") && find(library.erase, "el_deletestr") &&
      find(library.move, "el_cursor") && find(library.resize, "el_resize"))
    return &library;
  dlclose(handle);
  return nullptr;
}

const Library* library = nullptr;
std::string prompt_text;
std::string (*shown_name)(std::string_view);

char* prompt(EditLine*) { return prompt_text.data(); }

// The line is held as wide characters. A byte that is no character of the locale's set (a
// CP866 name's letter in a UTF-8 locale, any byte from 80 on in the C locale) is held as
// one of the lone surrogates U+DC80 to U+DCFF, which no character set has, so that the
// name keeps its bytes; libedit shows it as \U+DCxx.
constexpr wchar_t escaped_byte = 0xDC00;

bool is_escaped(wchar_t c) { return c >= escaped_byte + 0x80 && c <= escaped_byte + 0xFF; }

// The bytes of the character that bytes begin with: 0 where they begin with part of one
// only, -1 where with no character at all.
int character_length(std::string_view bytes, wchar_t* c) {
  std::mbstate_t state{};
  const std::size_t n = std::mbrtowc(c, bytes.data(), bytes.size(), &state);
  if (n == static_cast<std::size_t>(-2)) return 0;
  if (n == static_cast<std::size_t>(-1)) return -1;
  return n == 0 ? 1 : static_cast<int>(n);  // a NUL byte is a character too
}

std::wstring characters_of(std::string_view bytes) {
  std::wstring characters;
  while (!bytes.empty()) {
    wchar_t c = 0;
    const int n = character_length(bytes, &c);
    if (n <= 0) c = escaped_byte | static_cast<unsigned char>(bytes.front());
    characters += c;
    bytes.remove_prefix(n <= 0 ? 1 : static_cast<std::size_t>(n));
  }
  return characters;
}

std::string bytes_of(std::wstring_view characters) {
  std::string bytes;
  for (const wchar_t c : characters) {
    if (is_escaped(c)) {
      bytes += static_cast<char>(c & 0xFF);
      continue;
    }
    char encoded[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t n = std::wcrtomb(encoded, c, &state);
    if (n != static_cast<std::size_t>(-1)) bytes.append(encoded, n);
  }
  return bytes;
}

// The end of the last whole character in the first n bytes.
std::size_t whole_characters(std::string_view bytes, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    wchar_t c = 0;
    const int length = character_length(bytes.substr(at), &c);
    const std::size_t step = length <= 0 ? 1 : static_cast<std::size_t>(length);
    if (at + step > n) break;
    at += step;
  }
  return at;
}

// The columns that characters take on the terminal, as libedit shows them.
std::size_t width_of(std::wstring_view characters) {
  std::size_t columns = 0;
  for (const wchar_t c : characters) {
    const int w = is_escaped(c) ? 7 : wcwidth(c);  // \U+DCxx
    columns += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  return columns;
}

std::size_t terminal_columns() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The signals that would end or stop the program while it edits give the terminal back as
// it was first; continued, the editing goes on with a fresh drawing of the line, as it does
// when the window changes size.
termios original_mode, editing_mode;
volatile std::sig_atomic_t continued = 0, resized = 0;
constexpr int handled[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH};
struct sigaction before[std::size(handled)];

void on_signal(int number) {
  const int error = errno;
  if (number == SIGWINCH) {
    resized = 1;
  } else if (number == SIGCONT) {
    tcsetattr(STDIN_FILENO, TCSADRAIN, &editing_mode);
    continued = 1;
  } else {
    tcsetattr(STDIN_FILENO, TCSADRAIN, &original_mode);
    struct sigaction as_default {}, ours{};
    as_default.sa_handler = SIG_DFL;
    sigaction(number, &as_default, &ours);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(number);  // ends the program, or stops it until it is continued
    sigaction(number, &ours, nullptr);
  }
  errno = error;
}

void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the read waiting for a key is woken
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(handled); ++i) sigaction(handled[i], &action, &before[i]);
}

void release_signals() {
  for (std::size_t i = 0; i < std::size(handled); ++i) sigaction(handled[i], &before[i], nullptr);
}

// The line drawn anew where the window changed size: terminals that rewrap their lines
// keep the cursor where it was in the line, so it goes up to the prompt's first row; the
// rows that the line took at the old width and takes at the new one are cleared one by one
// (a terminal may keep a screen cleared from its first row whole, to show it again when the
// window grows), and the line is drawn again at the new width.
std::size_t columns_known = 0;  // the width the line was last drawn at

void redraw_after_resize(EditLine* editor) {
  const LineInfoW* line = library->line(editor);
  const std::size_t prompt_width = width_of(characters_of(prompt_text));
  const std::size_t column =
      prompt_width + width_of(std::wstring_view(line->buffer, line->cursor - line->buffer));
  const std::size_t end =
      prompt_width + width_of(std::wstring_view(line->buffer, line->lastchar - line->buffer));
  const std::size_t columns = terminal_columns();
  const std::size_t rows = end / std::min(columns, std::max<std::size_t>(columns_known, 1)) + 1;
  columns_known = columns;
  std::string text = column / columns > 0 ? "\033[" + std::to_string(column / columns) + "A" : "";
  text += "\r\0337";  // the first row, kept
  for (std::size_t row = 0; row < rows; ++row) text += "\033[2K\033[B";  // down stops at the last row
  write_out(text + "\0338");
  library->set(editor, EL_REFRESH);
}

// The next key's character; the bytes of a terminal in the locale's character set, each
// one that is none of its characters escaped (see characters_of).
std::string pending;  // bytes read after one that began no character

bool mode_known = false;  // editing_mode, once libedit has set it

int read_character(EditLine* editor, wchar_t* c) {
  if (!std::exchange(mode_known, true)) tcgetattr(STDIN_FILENO, &editing_mode);
  std::string bytes;
  for (;;) {
    if (pending.empty()) {
      char byte;
      const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
      const int error = errno;
      // A signal that came while waiting or just before is seen to before the key is.
      if (std::exchange(continued, 0) != 0) {
        resized = 0;
        library->resize(editor);
        library->set(editor, EL_REFRESH);
      } else if (std::exchange(resized, 0) != 0) {
        library->resize(editor);
        redraw_after_resize(editor);
      }
      if (got < 0 && error == EINTR) continue;
      errno = error;
      if (got <= 0) return static_cast<int>(got);
      pending += byte;
    }
    bytes += pending.front();
    pending.erase(0, 1);
    const int n = character_length(bytes, c);
    if (n > 0) return 1;
    if (n < 0 || bytes.size() == MB_LEN_MAX) {
      *c = escaped_byte | static_cast<unsigned char>(bytes.front());
      pending.insert(0, bytes.substr(1));
      return 1;
    }
  }
}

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

// The columns that a shown name takes on the terminal.
std::size_t shown_width(const std::string& text) { return width_of(characters_of(text)); }

// Whether the user answers y (or a blank) to the question before a long list, as shells ask
// it; n (or Delete, Ctrl-G) is no, any other key rings the bell.
bool asked_to_list(EditLine* editor, const std::string& below, std::size_t n) {
  write_out(below + "Display all " + std::to_string(n) + " possibilities? (y or n)");
  for (;;) {
    wchar_t answer = 0;
    if (library->getc(editor, &answer) != 1) return false;
    if (answer == 'y' || answer == 'Y' || answer == ' ') return true;
    if (answer == 'n' || answer == 'N' || answer == 0x7F || answer == 0x07) return false;
    write_out("\a");
  }
}

// The names in columns below the line, as shells list them, and the line drawn again under
// them. More than a hundred are listed only when asked for, as shells do.
void list(EditLine* editor, const std::vector<std::string>& names, const std::string& directory) {
  const LineInfoW* line = library->line(editor);
  const std::size_t columns = terminal_columns();
  const std::size_t prompt_width = shown_width(prompt_text);
  const std::size_t cursor_row =
      (prompt_width + width_of(std::wstring_view(line->buffer, line->cursor - line->buffer))) / columns;
  const std::size_t end_row =
      (prompt_width + width_of(std::wstring_view(line->buffer, line->lastchar - line->buffer))) / columns;
  const std::string below(end_row - cursor_row + 1, '\n');  // the line's last row ended
  const bool asked = names.size() > 100;
  if (asked && !asked_to_list(editor, below, names.size())) {
    write_out("\n");
    library->set(editor, EL_REFRESH);
    return;
  }
  std::string text = asked ? std::string("\n") : below;
  std::vector<std::string> shown;
  std::size_t widest = 0;
  for (const std::string& name : names) {
    shown.push_back(shown_name(name) + (is_directory(directory + name) ? "/" : ""));
    widest = std::max(widest, shown_width(shown.back()));
  }
  const std::size_t across = std::max<std::size_t>(1, (columns + 2) / (widest + 2));
  const std::size_t rows = (shown.size() + across - 1) / across;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t at = row; at < shown.size(); at += rows) {
      text += shown[at];
      if (at + rows < shown.size()) text.append(widest + 2 - shown_width(shown[at]), ' ');
    }
    text += '\n';
  }
  write_out(text);
  library->set(editor, EL_REFRESH);
}

// The line and cursor that the last Tab left where it could complete no further: a Tab
// again there lists the names.
std::wstring after_last_tab;
std::size_t cursor_after_last_tab = 0;

// Tab: the line up to the cursor is a path; its last part is completed as far as the names
// that it begins agree, with a slash after a directory. Where they agree no further, a
// second Tab lists them. A name is put in without quotes, even with blanks in it: a typed
// name needs none.
unsigned char complete(EditLine* editor, int) {
  const LineInfoW* line = library->line(editor);
  const std::wstring whole(line->buffer, line->lastchar);
  const std::size_t cursor = static_cast<std::size_t>(line->cursor - line->buffer);
  const std::string typed = bytes_of(std::wstring_view(line->buffer, cursor));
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
  shared = whole_characters(names.front(), shared);
  std::string more = names.front().substr(stem.size(), shared - stem.size());
  if (names.size() == 1 && is_directory(directory + names.front())) more += '/';
  if (!more.empty()) {
    if (library->insert(editor, characters_of(more).c_str()) != 0) return CC_ERROR;
    const LineInfoW* now = library->line(editor);
    after_last_tab.assign(now->buffer, now->lastchar);
    cursor_after_last_tab = static_cast<std::size_t>(now->cursor - now->buffer);
    return CC_REFRESH;
  }
  if (names.size() == 1) return CC_NORM;
  if (whole != after_last_tab || cursor != cursor_after_last_tab) {
    after_last_tab = whole;
    cursor_after_last_tab = cursor;
    return CC_ERROR;  // the bell, as shells ring it
  }
  list(editor, names, directory);
  return CC_NORM;
}

// Whether a character belongs to a word, for the moves by word: letters and digits, and
// the escaped bytes, which are most likely letters of another character set.
bool in_word(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) || is_escaped(c); }

// The cursor one word on (to the end of the next word) or back (to the start of this or
// the last), as shells move it.
unsigned char move_word(EditLine* editor, bool forward) {
  const LineInfoW* line = library->line(editor);
  const wchar_t* at = line->cursor;
  if (forward) {
    while (at < line->lastchar && !in_word(*at)) ++at;
    while (at < line->lastchar && in_word(*at)) ++at;
  } else {
    while (at > line->buffer && !in_word(at[-1])) --at;
    while (at > line->buffer && in_word(at[-1])) --at;
  }
  library->move(editor, static_cast<int>(at - line->cursor));
  return CC_CURSOR;
}

unsigned char move_by(EditLine* editor, int characters) {
  library->move(editor, characters);
  return CC_CURSOR;
}

unsigned char move_to(EditLine* editor, bool end) {
  const LineInfoW* line = library->line(editor);
  library->move(editor, static_cast<int>((end ? line->lastchar : line->buffer) - line->cursor));
  return CC_CURSOR;
}

unsigned char delete_next(EditLine* editor) {
  const LineInfoW* line = library->line(editor);
  if (line->cursor == line->lastchar) return CC_ERROR;
  library->move(editor, 1);
  library->erase(editor, 1);
  return CC_REFRESH;
}

// What a key's escape sequence does: the arrows left and right (with Ctrl, Alt or Meta a
// word), Home, End, Delete; every other key (up, down, PgUp, PgDn, Insert, the function
// keys, ones no terminal table lists) nothing. `numbers` are its parameters.
unsigned char act_on(EditLine* editor, wchar_t final, const std::vector<int>& numbers, bool alt) {
  // The modifiers are the second parameter, 1 and the sum of Shift 1, Alt 2, Ctrl 4, Meta 8;
  // after ~ the first is the key. An arrow's only parameter is its modifiers (ESC [ 5 D).
  const int first = numbers.empty() ? 0 : numbers[0];
  const int plus_one = numbers.size() >= 2 ? numbers[1] : final != '~' ? first : 0;
  const int modifiers = plus_one > 1 ? plus_one - 1 : 0;
  const bool by_word = alt || (modifiers & (2 | 4 | 8)) != 0;  // not with Shift alone
  switch (final) {
    case 'C': return by_word ? move_word(editor, true) : move_by(editor, 1);
    case 'D': return by_word ? move_word(editor, false) : move_by(editor, -1);
    case 'c': return move_word(editor, true);  // Ctrl-Right as rxvt sends it
    case 'd': return move_word(editor, false);
    case 'H': return move_to(editor, false);
    case 'F': return move_to(editor, true);
    case '~':
      if (first == 1 || first == 7) return move_to(editor, false);
      if (first == 4 || first == 8) return move_to(editor, true);
      if (first == 3) return delete_next(editor);
      return CC_NORM;
    default: return CC_NORM;
  }
}

// A key's escape sequence after its ESC [ (CSI) or ESC O (SS3): parameter bytes (0 to 9,
// ; and the like), intermediate bytes and one final byte, all read here so that none of
// them enters the name, whatever key sent them.
unsigned char sequence(EditLine* editor, bool alt) {
  std::vector<int> numbers(1, 0);
  for (;;) {
    wchar_t c = 0;
    if (library->getc(editor, &c) != 1) return CC_EOF;
    if (c >= '0' && c <= '9') {
      numbers.back() = std::min(numbers.back() * 10 + static_cast<int>(c - '0'), 9999);
    } else if (c == ';' || c == ':') {
      numbers.push_back(0);
    } else if (c == '$' || (c >= 0x40 && c <= 0x7E)) {  // rxvt ends some keys with $
      if (numbers.size() == 1 && numbers[0] == 0) numbers.clear();
      return act_on(editor, c, numbers, alt);
    } else if (c < 0x20 || c > 0x7E) {
      return CC_NORM;  // not a sequence after all: it and what came before are dropped
    }
  }
}

unsigned char key_sequence(EditLine* editor, int) { return sequence(editor, false); }
// ESC ESC [: Alt with an arrow, as some terminals send it.
unsigned char alt_key_sequence(EditLine* editor, int) { return sequence(editor, true); }

// Ctrl-D: on an empty line the end of the input, shown as nothing (libedit's own shows ^D);
// elsewhere it deletes the character under the cursor.
unsigned char end_or_delete(EditLine* editor, int) {
  const LineInfoW* line = library->line(editor);
  if (line->buffer == line->lastchar) return CC_EOF;
  if (line->cursor == line->lastchar) return CC_NORM;
  return delete_next(editor);
}

// A NUL byte: a Ctrl-D that reached the terminal after the check for typed-ahead input but
// before libedit took the terminal over, which the terminal then hands over as a NUL. On an
// empty line the end of the input; elsewhere nothing, as no name holds one.
unsigned char end_of_input_sent_early(EditLine* editor, int) {
  const LineInfoW* line = library->line(editor);
  return line->buffer == line->lastchar ? CC_EOF : CC_NORM;
}

void bind(EditLine* editor, const char* keys, const wchar_t* name, const wchar_t* help,
          unsigned char (*function)(EditLine*, int)) {
  library->set_wide(editor, EL_ADDFN, name, help, function);
  const std::wstring wide_keys = characters_of(keys);
  library->set_wide(editor, EL_BIND, wide_keys.c_str(), name, nullptr);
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
  after_last_tab.clear();
  mode_known = false;
  columns_known = terminal_columns();
  EditLine* editor = library->init("kirdeco", stdin, stdout, stderr);
  if (editor == nullptr) platform::fatal_system(platform::translated("standard input"));
  library->set(editor, EL_EDITOR, "emacs");
  library->set(editor, EL_PROMPT, prompt);
  library->set(editor, EL_GETCFN, read_character);
  bind(editor, "^I", L"kirdeco-complete", L"Complete a file name", complete);
  bind(editor, "^D", L"kirdeco-end-or-delete", L"End the input or delete a character",
       end_or_delete);
  bind(editor, "^@", L"kirdeco-end-sent-early", L"End the input where a Ctrl-D came as a NUL",
       end_of_input_sent_early);
  // Every key's sequence is read whole here, in place of libedit's table of a few.
  bind(editor, "\033[", L"kirdeco-csi", L"A key's CSI sequence", key_sequence);
  bind(editor, "\033O", L"kirdeco-ss3", L"A key's SS3 sequence", key_sequence);
  bind(editor, "\033\033[", L"kirdeco-alt-csi", L"Alt and a key's CSI sequence", alt_key_sequence);
  // libedit shows the prompt before it turns the terminal's echo and line reading off: a key
  // typed in between (Ctrl-C, Ctrl-D, Ctrl-U) would be the terminal's, so they are off first.
  // libedit keeps the mode it found at its start to give back at the end.
  tcgetattr(STDIN_FILENO, &original_mode);
  catch_signals();
  termios keys_as_typed = original_mode;
  keys_as_typed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  keys_as_typed.c_cc[VMIN] = 1;
  keys_as_typed.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSADRAIN, &keys_as_typed);
  int count = 0;
  const wchar_t* got = library->gets(editor, &count);
  const int error = errno;
  std::optional<std::string> line;
  if (got != nullptr && count > 0) {
    line.emplace(bytes_of(std::wstring_view(got, static_cast<std::size_t>(count))));
    if (line->back() == '\n') line->pop_back();
  }
  library->end(editor);
  release_signals();
  errno = error;
  if (got == nullptr && count < 0) platform::fatal_system(platform::translated("standard input"));
  return line;
}

}  // namespace line_editor
