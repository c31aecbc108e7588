#!/usr/bin/env python3
"""The output name typed at a terminal: the program on a pseudo-terminal, keys typed as a
terminal sends them, and what it made of them (the files, the status, what it showed).

  prompt_test.py PROGRAM editing   libedit loaded: editing keys, Tab, Ctrl-D, Ctrl-C
  prompt_test.py PROGRAM plain     libedit unloadable: the terminal's own reading, and
                                   names shown as the terminal's character set allows
  prompt_test.py PROGRAM screen    libedit loaded, in tmux: what the window shows after Tab
                                   and after a change of its size, at several widths
"""

import ctypes
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

PROMPT_END = "файла - ".encode()  # the prompt's end as a UTF-8 terminal shows it
LATIN_PROMPT_END = b"fajla - "  # and as one without Cyrillic does
NO_NAME = b"kirdeco: output file: no name was typed\r\n"


def refused(shown):
    return b"kirdeco: output file: the typed name holds the control character " + shown + b"\r\n"


CP866_FOLDER = b"DOS\xaf\xa8\xe1\xec\xac\xae"  # "письмо" in CP866, as an old archive unpacks
FOLDERS = ["my folder", "alpha1", "alpha2", "Письма", os.fsdecode(CP866_FOLDER), ".old"]

# Keys that move nothing in a name and add nothing to it, typed between a and b: each
# sequence is read whole, those no terminal's table lists too.
KEYS_DOING_NOTHING = [
    ("PgUp", b"\033[5~"), ("PgDn", b"\033[6~"), ("Insert", b"\033[2~"), ("F1", b"\033OP"),
    ("F5", b"\033[15~"), ("F12", b"\033[24~"), ("Up", b"\033[A"), ("Down as xterm sends it", b"\033OB"),
    ("Ctrl-Up", b"\033[1;5A"), ("Shift-F5", b"\033[15;2~"), ("rxvt's Shift-Home", b"\033[7$"),
    ("a CSI that no terminal sends", b"\033[99;7;3z"), ("an SS3 that no terminal sends", b"\033O5Q"),
    ("a CSI with an intermediate byte", b"\033[1 q"),
]
# Keys that move a word back, then forward: `ab cd`, back twice, `<`, forward, `>`.
WORD_MOVES = [
    ("Ctrl-Left, Ctrl-Right", b"\033[1;5D", b"\033[1;5C"),
    ("Alt-Left, Alt-Right", b"\033[1;3D", b"\033[1;3C"),
    ("Alt-Left, Alt-Right as ESC ESC [", b"\033\033[D", b"\033\033[C"),
    ("Ctrl-Left, Ctrl-Right as rxvt sends them", b"\033Od", b"\033Oc"),
    ("Ctrl-Left, Ctrl-Right as old xterms sent them", b"\033[5D", b"\033[5C"),
]

# what, keys, files and folders made, exit status (or -SIGNAL), bytes the terminal shows,
# and the locale where it is not C.UTF-8
EDITING = [
    (f"{what} does nothing", b"a" + keys + b"b\r", {"ab"}, 0, []) for what, keys in KEYS_DOING_NOTHING
] + [
    (f"{what} move a word", b"ab cd" + left + left + b"<" + right + b">\r", {"<ab> cd"}, 0, [])
    for what, left, right in WORD_MOVES
] + [
    ("Shift-Left moves a character", b"ab\033[1;2Dc\r", {"acb"}, 0, []),
    ("Delete with Shift", b"ab\033[D\033[3;2~\r", {"a"}, 0, []),
    ("Tab completes a CP866 name to its own bytes", b"DOS\tx\r", {os.fsdecode(CP866_FOLDER + b"/x")}, 0, []),
    ("the C locale: Cyrillic typed and completed keeps its bytes", "Пис\tx\r".encode(), {"Письма/x"}, 0,
     [], "C"),
    ("the C locale: Cyrillic typed keeps its bytes", "Пит\t.new\r".encode(), {"Пит.new"}, 0, [], "C"),

    ("Left twice moves the cursor", b"out.tx\033[D\033[DX\r", {"out.Xtx"}, 0, []),
    ("Home and End as tmux sends them", b"ut.txt\033[1~o\033[4~2\r", {"out.txt2"}, 0, []),
    ("Home and End as xterm sends them", b"ut.txt\033OHo\033OF3\r", {"out.txt3"}, 0, []),
    ("Ctrl-A, Delete, Ctrl-E", b"xout\x01\033[3~\x05.txt\r", {"out.txt"}, 0, []),
    ("Ctrl-U clears the line", b"junk\x15out.txt\r", {"out.txt"}, 0, []),
    ("Ctrl-K cuts the rest", b"abc\x01\033[C\x0b.txt\r", {"a.txt"}, 0, []),
    ("Ctrl-W cuts a word", b"a b\x17c\r", {"a c"}, 0, []),
    ("Ctrl-D inside the line deletes", b"ab\x01\x04\r", {"b"}, 0, []),
    # A Ctrl-D that the terminal took before libedit had it, handed over as a NUL.
    ("a NUL on an empty line ends the input", b"\x00", set(), 1, []),
    ("a NUL inside the line is nothing", b"ab\x00c\r", {"abc"}, 0, []),
    ("Tab, one match: a folder with a blank", b"my\tout.txt\r", {"my folder/out.txt"}, 0, []),
    ("Tab, several matches: as far as they agree, then listed", b"al\t\t1/x\r",
     {"alpha1/x"}, 0, [b"\r\nalpha1/  alpha2/\r\n"]),
    ("Tab, no match: nothing", b"zz\tz\r", {"zzz"}, 0, []),
    ("Tab, a hidden name once its dot is typed", b".o\tx\r", {".old/x"}, 0, []),
    ("a dropped file's quoted name", b"'my folder/it'\\''s.txt' \r", {"my folder/it's.txt"}, 0, []),
    ("Ctrl-D on an empty line: the message on a line of its own", b"\x04", set(), 1,
     [PROMPT_END + b"\r\n" + NO_NAME]),
    ("Ctrl-C", b"abc\x03", set(), -signal.SIGINT, []),
    ("a control character typed after Ctrl-V is refused", b"a\x16\033b\r", set(), 1,
     [refused(b"\\033")]),
    ("a UTF-8 locale not installed: edited all the same", b"out.tx\033[D\033[DX\r", {"out.Xtx"}, 0,
     [], "xx_XX.UTF-8"),
    ("another locale not installed: the C library cannot measure the prompt, no editing",
     b"out.tx\033[D\r", set(), 1, [refused(b"\\033")], "xx_XX.KOI8-R"),
    # typed before the program starts, as a script would: read as the terminal hands it over
    ("a line typed ahead", b"out.txt\r", {"out.txt"}, 0, [], "C.UTF-8", "ahead"),
    ("Ctrl-D typed ahead", b"\x04", set(), 1, [PROMPT_END + b"\r\n" + NO_NAME], "C.UTF-8", "ahead"),
    # from a pipe, which echoes nothing, as in `echo out.txt | kirdeco in.txt`
    ("a name piped in: the prompt's line ended", b"out.txt\n", {"out.txt"}, 0, [PROMPT_END + b"\r\n"],
     "C.UTF-8", "piped"),
    ("no name piped in: the message on a line of its own", b"", set(), 1, [PROMPT_END + b"\r\n" + NO_NAME],
     "C.UTF-8", "piped"),
]

PLAIN = [
    ("a name with blanks", b"my out.txt\r", {"my out.txt"}, 0, []),
    ("an arrow is refused", b"out.tx\033[D\r", set(), 1, [refused(b"\\033")]),
    ("Tab is refused", b"my\tx\r", set(), 1, [refused(b"\\t")]),
    ("a control character typed after Ctrl-V is refused", b"a\x16\x01b\r", set(), 1,
     [refused(b"\\001")]),
    ("a dropped file's quoted name", b"'my folder/it'\\''s.txt' \r", {"my folder/it's.txt"}, 0, []),
    ("Ctrl-D on an empty line: the message on a line of its own", b"\x04", set(), 1,
     [PROMPT_END + b"\r\n" + NO_NAME]),
    ("Ctrl-C", b"abc\x03", set(), -signal.SIGINT, []),
]

# what, locale, input name, how the label line and the message show it
SHOWN = [
    ("UTF-8: a valid name stays", "C.UTF-8", "вход.txt".encode(), "вход.txt".encode()),
    ("UTF-8: bytes that are no UTF-8 escaped", "C.UTF-8", b"a\x9f\xd0.txt", b"a\\237\\320.txt"),
    ("UTF-8: a control character of U+0080 to U+009F escaped", "C.UTF-8", b"a\xc2\x9b",
     b"a\\302\\233"),
    ("ASCII: every byte from 80 on escaped", "C", "вх".encode(), b"\\320\\262\\321\\205"),
    ("ISO 8859-1 named by a locale not installed: its letters stay, its C1 controls escaped",
     "xx_XX.ISO-8859-1", b"\xe9\x9b", b"\xe9\\233"),
]


def prompt_end(locale):
    """The prompt's end as a terminal of the locale's character set shows it."""
    if locale.endswith("UTF-8"):
        return PROMPT_END
    return "файла - ".encode("koi8_r") if locale.endswith("KOI8-R") else LATIN_PROMPT_END


def environment(locale, libraries):
    env = {"PATH": "/usr/bin:/bin", "LANG": locale, "TERM": "xterm"}
    if libraries:
        env["LD_LIBRARY_PATH"] = libraries
    # A sanitizer's settings pass to the program as to the test.
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    return env


def drain(fd, until, seconds):
    """What the terminal shows until `until` is among it (b"": until the program ends)."""
    shown = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (not until or until not in shown):
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the program has gone
            break
        if not chunk:
            break
        shown += chunk
    return shown


def run(program, directory, args, keys, locale, libraries, prompt_end=PROMPT_END, piped=False):
    """The program started on a new terminal; keys typed once the prompt is shown (prompt_end
    None: at once, before it starts), or piped in. The status (-SIGNAL where a signal ended
    it), what it showed, and whether the terminal was given back echoing and reading lines."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        if piped:
            read_end, write_end = os.pipe()
            os.write(write_end, keys)
            os.close(write_end)
            os.dup2(read_end, 0)
        os.execve(program, [program] + args, environment(locale, libraries))
    shown = drain(fd, prompt_end, 20) if prompt_end else b""
    if not piped:
        os.write(fd, keys)
    shown += drain(fd, b"", 20)
    mode = termios.tcgetattr(fd)[3]
    restored = bool(mode & termios.ECHO) and bool(mode & termios.ICANON)
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == 0:  # still waiting after the keys: it hangs, and is ended here (-SIGKILL)
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return code, shown, restored


def made(directory):
    """Every file and folder below directory, but for those that each case starts with."""
    found = set()
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), directory))
    return found - {"in.txt"} - set(FOLDERS)


def check_typing(program, cases, libraries):
    failures = 0
    for what, keys, files, status, shows, *more in cases:
        locale = more[0] if more else "C.UTF-8"
        ahead, piped = more[1:] == ["ahead"], more[1:] == ["piped"]
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "in.txt"), "wb") as f:
                f.write(b"\x80\r\n")
            for folder in FOLDERS:
                os.mkdir(os.path.join(directory, folder))
            code, shown, restored = run(program, directory, ["in.txt"], keys, locale, libraries,
                                        None if ahead else prompt_end(locale), piped)
            found = made(directory)
            problems = []
            if code != status:
                problems.append(f"status {code}, not {status}")
            if found != files:
                problems.append(f"made {sorted(found)}, not {sorted(files)}")
            for text in shows:
                if text not in shown:
                    problems.append(f"the terminal does not show {text!r}")
            if not restored:
                problems.append("the terminal is left without echo or line reading")
        failures += report(what, problems, shown)
    return failures


def check_shown(program, libraries):
    failures = 0
    for what, locale, name, escaped in SHOWN:
        with tempfile.TemporaryDirectory() as directory:
            code, shown, _ = run(program, directory, [os.fsdecode(name)], b"\r", locale,
                                 libraries, prompt_end(locale))
            problems = []
            if b" - " + escaped + b"\r\n" not in shown:
                problems.append(f"the label line does not show {escaped!r}")
            if b"kirdeco: " + escaped + b": No such file or directory\r\n" not in shown:
                problems.append(f"the message does not show {escaped!r}")
            if code != 1:
                problems.append(f"status {code}, not 1")
        failures += report(what, problems, shown)
    return failures


class Window:
    """The program in a tmux window of its own server, its keys sent as tmux sends a user's."""

    def __init__(self, program, directory, width, libraries):
        self.server = ["tmux", "-L", f"kirdeco-test-{os.getpid()}", "-f", "/dev/null"]
        env = " ".join(f"{k}={v}" for k, v in environment("C.UTF-8", libraries).items())
        self.tmux("new-session", "-d", "-x", str(width), "-y", "24", "-c", directory,
                  f"env -i {env} TERM=screen {program} in.txt; sleep 60")
        self.until(lambda screen: joined(PROMPT_TEXT) in joined(screen))

    def tmux(self, *args):
        return subprocess.run(self.server + list(args), check=True, capture_output=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p").decode()

    def keys(self, *keys):
        """Each a tmux key name, or "=text" for the text as typed."""
        for key in keys:
            self.tmux("send-keys", *(["-l", key[1:]] if key.startswith("=") else [key]))

    def until(self, seen, seconds=20):
        """The screen once seen(screen) holds, or as it is when the time is up."""
        deadline = time.monotonic() + seconds
        while True:
            screen = self.screen()
            if seen(screen) or time.monotonic() > deadline:
                return screen
            time.sleep(0.05)

    def close(self):
        subprocess.run(self.server + ["kill-server"], capture_output=True)


LONG_FOLDER = "Документы/архив 1991 года/отдел кадров"
LISTED = ["Письмо.txt", "Приказ_1.txt", "Приказ_2.txt"]
PROMPT_TEXT = "Введите имя результирующго файла - "
LABEL = "Исходный файл - in.txt"


def joined(text):
    """The text without its line ends and blanks, so that a line wrapped on the screen reads
    whole (tmux gives a row without its blanks at the end)."""
    return text.replace("\n", "").replace(" ", "")


def check_screens(program):
    failures = 0
    for width in (20, 30, 46, 80, 100):
        with tempfile.TemporaryDirectory() as directory:
            os.makedirs(os.path.join(directory, LONG_FOLDER))
            for name in LISTED:
                open(os.path.join(directory, LONG_FOLDER, name), "wb").close()
            for n in range(150):
                open(os.path.join(directory, f"DOC{n:03}.TXT"), "wb").close()
            open(os.path.join(directory, "in.txt"), "wb").close()
            window = Window(program, directory, width, None)
            try:
                # A new width, then keys: the line drawn once at the new width, the label line kept.
                resized = width + 24 if width < 46 else width // 2
                window.keys(f"=новый отчёт за 1991 год, {width} колонок.txt")
                typed = f"{PROMPT_TEXT}новый отчёт за 1991 год, {width} колонок.txt"
                window.until(lambda s: joined(s).endswith(joined(typed)), 5)
                window.tmux("resize-window", "-x", str(resized))
                window.keys("Left", "Left", "=X")  # libedit would draw these at the width it knew
                typed = typed[:-2] + "X" + typed[-2:]
                screen = window.until(lambda s: joined(s).count(joined(typed)) == 1 and LABEL in s and
                                      len(s.splitlines()[0]) <= resized, 5)
                problems = []
                if joined(screen).count(joined(PROMPT_TEXT)) != 1 or not joined(screen).endswith(joined(typed)):
                    problems.append("the line is not drawn once at the new width")
                if LABEL not in screen:
                    problems.append("the label line is gone")
                failures += report(f"{width} columns, then {resized}: drawn again", problems,
                                   screen.encode())
                # Tab, Tab where prompt and name wrap: the list stays, the line below it.
                window.keys("C-u", f"={LONG_FOLDER}/П", "Tab", "Tab")
                screen = window.until(lambda s: all(n in s for n in LISTED) and s.count(PROMPT_TEXT[:15]) >= 2, 5)
                problems = [f"{name} is not shown" for name in LISTED if name not in screen]
                if not joined(screen).endswith(joined(f"{LONG_FOLDER}/П")):
                    problems.append("the line is not drawn again below the list")
                failures += report(f"{width} columns: Tab, Tab lists the names", problems, screen.encode())
                # A long list is asked for first; n lists nothing.
                window.keys("C-u", "=DOC", "Tab", "Tab")
                screen = window.until(lambda s: "possibilities? (y or n)" in s, 5)
                problems = [] if joined("Display all 150 possibilities? (y or n)") in joined(screen) else ["not asked"]
                window.keys("n")
                screen = window.until(lambda s: joined(s).endswith(joined(PROMPT_TEXT + "DOC")), 5)
                if "DOC000.TXT" in screen:
                    problems.append("listed after n")
                window.keys("Tab", "Tab", "y")
                screen = window.until(lambda s: "DOC149.TXT" in s, 5)
                if "DOC149.TXT" not in screen:
                    problems.append("not listed after y")
                failures += report(f"{width} columns: a list of 150 asked for", problems, screen.encode())
            finally:
                window.close()
    return failures


def report(what, problems, shown):
    if not problems:
        print(f"ok: {what}")
        return 0
    print(f"FAIL: {what}: {'; '.join(problems)}; the terminal showed {shown!r}")
    return 1


def main():
    program, mode = os.path.realpath(sys.argv[1]), sys.argv[2]
    if mode == "screen":
        if shutil.which("tmux") is None:
            print("skipped: tmux not found (Debian: tmux), the screen after Tab and a resize is not checked")
            return 0
        failures = check_screens(program)
    elif mode == "editing":
        try:
            ctypes.CDLL("libedit.so.2")
        except OSError:
            print("skipped: libedit.so.2 cannot be loaded here (Debian: libedit2)")
            return 0
        failures = check_typing(program, EDITING, None)
    else:
        # A libedit.so.2 that is no library comes first in the search: it cannot be loaded.
        broken = tempfile.mkdtemp()
        try:
            open(os.path.join(broken, "libedit.so.2"), "wb").close()
            failures = check_typing(program, PLAIN, broken) + check_shown(program, broken)
        finally:
            shutil.rmtree(broken)
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
