#!/usr/bin/env bash
# The Windows program from end to end under wine: names in Cyrillic, output bytes,
# console bytes when redirected, exit statuses, what a replaced output keeps, every form of
# output name, long paths, interrupted runs, failures of the replacement and the .exe's
# resources, the readmes' folder recipe for cmd.exe and the ZIP's readmes. FAULTS.EXE is
# the program with the replacement's calls made to fail as KIRDECO_FAULT says. The readmes
# are the source's, the ZIP the one beside KIRDECO.EXE, unless given.
#
#   tests/windows_test.sh WINE KIRDECO.EXE OBJCOPY VERSION FAULTS.EXE [WINDOWS-README README ZIP]
set -u
wine=$1
exe=$(realpath "$2")
objcopy=$3
version=$4
faults=$(realpath "$5")
windows_readme=${6:-$(dirname "$(realpath "$0")")/../doc/windows-readme.txt}
readme=${7:-$(dirname "$(realpath "$0")")/../README.md}
zip=${8:-$(dirname "$exe")/kirdeco-$version-win64.zip}
if [ "$(id -u)" = 0 ]; then
  # Wine lets root write a read-only file: the cases run as a user who is not root.
  copy=$(mktemp -d)
  cp "$0" "$exe" "$faults" "$copy" && cp "$windows_readme" "$copy/windows-readme.txt" &&
    cp "$readme" "$copy/README.md" && { [ ! -e "$zip" ] || cp "$zip" "$copy/kirdeco.zip"; } &&
    chown -R nobody "$copy"
  setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups env HOME="$copy" \
    "$copy/$(basename "$0")" "$wine" "$copy/$(basename "$exe")" "$objcopy" "$version" \
    "$copy/$(basename "$faults")" "$copy/windows-readme.txt" "$copy/README.md" "$copy/kirdeco.zip"
  status=$?
  rm -rf "$copy"
  exit $status
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX="$work/prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
"$wine" cmd /c exit >/dev/null 2>&1 || true  # make the prefix once, before the first case

cp866() { printf '%s' "$1" | iconv -f UTF-8 -t CP866; }
title="$(cp866 'Преобразование русских кодировок ASCII-файла')"$'\r\n''Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)'$'\r\n'
# The name comes from a pipe, which echoes nothing: a line end after the prompt.
dialogue() { printf '%s%s%s\r\n%s\r\n' "$title" "$(cp866 'Исходный файл - ')" "$(cp866 "$1")" "$(cp866 'Введите имя результирующго файла - ')"; }

failed=0
passed=0
# verdict STATUS WHAT DETAILS: the case passed when STATUS is 0; else it failed, and why.
verdict() {
  if [ "$1" = 0 ]; then
    echo "ok: $2"
    passed=$((passed + 1))
  else
    echo "FAIL: $2: $3"
    failed=$((failed + 1))
  fi
}
hexof() { od -An -tx1 -v | tr -s ' \n' ' '; }

# check WHAT EXIT INPUT-NAME INPUT-BYTES TYPED OUTPUT-NAME OUTPUT-BYTES|- CONSOLE|- ARGS...
# Bytes are printf formats; "-" for the output: it must not exist; "-" for the console: not checked;
# "dialogue:NAME" for it: the dialogue for the input NAME.
# Set for one case: before (commands run once the input is made), after (commands that must
# succeed after the run), err (the whole of stderr), program (another .exe).
check() {
  local what=$1 exit=$2 in_name=$3 in_bytes=$4 typed=$5 out_name=$6 out_bytes=$7 console=$8
  shift 8
  local dir="$work/case"
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" || exit 1
  [ -n "$in_name" ] && printf "$in_bytes" >"$in_name"
  eval "${before:-}"
  local got_console status
  printf "$typed" | "$wine" "${program:-$exe}" "$@" >"$work/console" 2>"$work/stderr"
  status=$?
  local problems=""
  [ "$status" = "$exit" ] || problems+=" exit $status, not $exit;"
  eval "${after:-}" || problems+=" not so after the run: ${after:-};"
  [ -z "${err+set}" ] || [ "$(tr -d '\r' <"$work/stderr")" = "$err" ] || problems+=" stderr is not [$err];"
  if [ "$out_bytes" = - ]; then
    [ -e "$out_name" ] && [ "$out_name" != "$in_name" ] && problems+=" $out_name exists;"
  elif [ "$(hexof 2>/dev/null <"$out_name")" != "$(printf "$out_bytes" | hexof)" ]; then
    problems+=" $out_name is [$(hexof 2>/dev/null <"$out_name")];"
  fi
  # "dialogue:NAME": the dialogue for the input NAME, whose last line end $(...) would drop
  local wanted
  if [[ $console == dialogue:* ]]; then wanted=$(dialogue "${console#dialogue:}" | hexof); else wanted=$(printf '%s' "$console" | hexof); fi
  if [ "$console" != - ] && [ "$(hexof <"$work/console")" != "$wanted" ]; then
    problems+=" console is [$(hexof <"$work/console")];"
  fi
  [ "$(ls -A | grep -c '^\.kirdeco-')" = 0 ] || problems+=" a temporary file is left;"
  [ -z "$problems" ]
  verdict $? "$what" "$problems stderr: $(cat "$work/stderr")"
  cd "$work" || exit 1
}

check "Cyrillic input and output names" 0 'входной.txt' '\x80\x8f\xa0\xe0\xef\xf0\r\n' 'результат.txt\n' \
  'результат.txt' '\xc0\xcf\xe0\xf0\xff\xf0\r\n' dialogue:входной.txt 'входной.txt'
check "LF lines gain a CR, nothing more" 0 in.txt 'a\nb\r\n\n' 'out.txt\n' out.txt 'a\r\nb\r\n\r\n' - in.txt
check "final 1A dropped" 0 in.txt 'a\r\n\x1a' 'out.txt\n' out.txt 'a\r\n' - in.txt
check "a tail of several words is one name" 0 'my file.txt' '\xa0' 'o.txt\n' o.txt '\xe0\r\n' - my file.txt
check "typed name with CR and blanks" 0 in.txt 'x' '  out.txt \r\n' out.txt 'x\r\n' - in.txt
check "no argument" 2 '' '' '' out.txt - "$title$(cp866 'Обращение: KIRDECO.EXE InputFileName')"$'\r\n'
check "missing input" 1 '' '' 'out.txt\n' out.txt - dialogue:nothere nothere
check "no name typed" 1 in.txt 'x' '' out.txt - - in.txt
check "output is the input" 1 'входной.txt' '\x80' 'ВХОДНОЙ.TXT\n' 'входной.txt' '\x80' - 'входной.txt'

# An existing output is replaced whole.
dir="$work/replace"
mkdir "$dir" && cd "$dir" && printf '\x80\r\n' >in.txt && printf 'a much longer old output\r\n' >out.txt
printf 'out.txt\n' | "$wine" "$exe" in.txt >/dev/null 2>&1
[ "$(hexof <out.txt)" = "$(printf '\xc0\r\n' | hexof)" ] && [ "$(ls -A | wc -l)" = 2 ]
verdict $? "an existing output is replaced" "[$(hexof <out.txt)] $(ls -A)"

# A name's control bytes are escaped in the one line of a message, kept on the redirected console.
dir="$work/controls"
mkdir "$dir" && cd "$dir"
name=$'no\n\033[2Jsuch'
shown='kirdeco: no\n\033[2Jsuch: '
printf 'out.txt\n' | "$wine" "$exe" "$name" >"$work/console" 2>"$work/stderr"
status=$?
[ "$status" = 1 ] && [ "$(wc -l <"$work/stderr")" = 1 ] &&
  [ "$(head -c ${#shown} "$work/stderr")" = "$shown" ] &&
  [ "$(hexof <"$work/console")" = "$(dialogue "$name" | hexof)" ]
verdict $? "control bytes of a name are escaped in a message" \
  "exit $status, stderr [$(hexof <"$work/stderr")], console [$(hexof <"$work/console")]"
cd "$work" || exit 1


# What an existing output keeps. Wine shows the Unix mode as the file's security (the
# owner's rights, which it gives the group too, and Everyone's, which are the others') and
# the write bits as the read-only attribute.
mode_is() { [ "$(stat -c %a "$1")" = "$2" ]; }
others_have_none() { [ $((0$(stat -c %a "$1") & 7)) = 0 ]; }
attributes() { "$wine" cmd /c attrib "$1" | sed 's/[A-Z]:\\.*//; s/[^A-Z]//g'; }
before='printf old >out.txt; chmod 444 out.txt' after='mode_is out.txt 444' err='kirdeco: out.txt: Access denied.' \
  check "a read-only output is refused" 1 in.txt '\xa0' 'out.txt\n' out.txt 'old' - in.txt
before='printf old >out.txt; chmod 600 out.txt' after='others_have_none out.txt' \
  check "an output only its owner may read stays so" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
before='printf old >out.txt; chmod 200 out.txt' after='mode_is out.txt 200 && chmod 600 out.txt' \
  check "an output the replacement may not read is refused" 1 in.txt '\xa0' 'out.txt\n' out.txt 'old' - in.txt
mkdir "$work/attrib" && cd "$work/attrib" && : >probe && "$wine" cmd /c 'attrib +h probe & attrib +s probe' >/dev/null 2>&1
if [ "$(attributes probe)" = ASH ]; then
  before='printf old >out.txt; "$wine" cmd /c "attrib +h out.txt & attrib +s out.txt" >/dev/null' \
    after='[ "$(attributes out.txt)" = ASH ]' \
    check "Hidden and System stay" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
else
  echo "skip: Hidden and System stay: this file system keeps no DOS attributes for wine (no user xattrs)"
fi
cd "$work" || exit 1

# Every form of output name: the temporary file is made where the output goes. The current
# directory (C:\k\ro) is read-only, so a temporary file put there fails the case. ("/new.txt"
# is not among them: wine takes a name that starts with / for a Unix path.)
drive_c="$WINEPREFIX/drive_c"
mkdir -p "$work/d" "$work/unc"
ln -s "$work/d" "$WINEPREFIX/dosdevices/d:"
place() {
  local what=$1 typed=$2 lands=$3
  rm -rf "$drive_c/k" "$drive_c/new.txt" "$work/d/"* "$work/unc/"*
  mkdir -p "$drive_c/k/ro" "$drive_c/k/out" && printf '\xa0' >"$drive_c/k/ro/in.txt" && chmod 555 "$drive_c/k/ro"
  (cd "$drive_c/k/ro" && printf '%s\n' "$typed" | "$wine" "$exe" in.txt >/dev/null 2>"$work/stderr")
  local status=$? left
  left=$(find "$drive_c" "$work/d" "$work/unc" -maxdepth 3 -name '.kirdeco-*' | head -n 1)
  chmod 755 "$drive_c/k/ro"
  [ "$status" = 0 ] && [ "$(hexof 2>/dev/null <"$lands")" = "$(printf '\xe0\r\n' | hexof)" ] && [ -z "$left" ]
  verdict $? "$what" \
    "exit $status, $lands is [$(hexof 2>/dev/null <"$lands")] ${left:+, $left is left}; stderr: $(cat "$work/stderr")"
}
place "relative name" '..\out\new.txt' "$drive_c/k/out/new.txt"
place "drive-relative name" 'D:new.txt' "$work/d/new.txt"
place "root-relative name" '\new.txt' "$drive_c/new.txt"
place "root-relative name in a directory" '\k\out\new.txt' "$drive_c/k/out/new.txt"
place "absolute name" 'C:\k\out\new.txt' "$drive_c/k/out/new.txt"
# Only now, as with it wine would take a name such as \\.kirdeco-... for a server's.
mkdir -p "$WINEPREFIX/dosdevices/unc/srv" && ln -s "$work/unc" "$WINEPREFIX/dosdevices/unc/srv/share"
place "UNC name" '\\srv\share\new.txt' "$work/unc/new.txt"
place "\\\\?\\ name" '\\?\C:\k\out\new.txt' "$drive_c/k/out/new.txt"

# A file replaced in a drive's root (Y:, a folder of its own) succeeds: the directory
# flushed after the replacement is the root, "Y:\", not the volume "Y:". Wine gives a file
# reached through a Unix link the path of where it is, so a link into the root is one too.
mkdir -p "$work/y" && ln -s "$work/y" "$WINEPREFIX/dosdevices/y:"
in_root() {
  local what=$1 typed=$2 dir="$work/root"
  rm -rf "$dir" "$work/y/"* "$work/y/".kirdeco-* && mkdir "$dir" && cd "$dir" || exit 1
  printf '\xa0' >in.txt && printf old >"$work/y/x.txt" && ln -s "$work/y/x.txt" link.txt
  printf '%s\n' "$typed" | KIRDECO_CALLS=calls.log "$wine" "$faults" in.txt >/dev/null 2>"$work/stderr"
  local status=$?
  [ "$status" = 0 ] && [ "$(hexof <"$work/y/x.txt")" = "$(printf '\xe0\r\n' | hexof)" ] &&
    [ "$(ls -A "$work/y")" = x.txt ] && [ -L link.txt ] &&
    [ "$(cat calls.log)" = "$(printf 'flush file\nreplace\nflush directory')" ]
  verdict $? "$what" "exit $status, Y:\\ holds [$(ls -A "$work/y")], calls [$(tr '\n' ' ' <calls.log)]; stderr: $(cat "$work/stderr")"
  cd "$work" || exit 1
}
in_root "a file in a drive's root" 'Y:\x.txt'
in_root "a file in a drive's root, drive-relative" 'Y:x.txt'
in_root "a file in a drive's root, \\\\?\\ name" '\\?\Y:\x.txt'
in_root "a link into a drive's root" 'link.txt'

# The input reached through a drive letter and the output through the UNC name of the same
# folder is refused as the input.
ln -s "$work/unc" "$WINEPREFIX/dosdevices/u:"
rm -rf "$work/unc/"* && printf '\xa0' >"$work/unc/in.txt"
printf '%s\n' '\\srv\share\in.txt' | "$wine" "$exe" 'U:\in.txt' >/dev/null 2>"$work/stderr"
status=$?
[ "$status" = 1 ] && [ "$(tr -d '\r' <"$work/stderr")" = 'kirdeco: \\srv\share\in.txt: is the input file' ] &&
  [ "$(hexof <"$work/unc/in.txt")" = "$(printf '\xa0' | hexof)" ]
verdict $? "the input by a drive letter, the output by its UNC name" "exit $status; stderr: $(cat "$work/stderr")"

# Paths longer than Windows' old limit of 260 characters, for the input and the output
# (wine has no such limit; on Windows the manifest lets them through).
long="$work/long"
for i in 1 2 3 4 5 6; do long+="/$(printf 'directory-%02d-%040d' "$i" 0)"; done
mkdir -p "$long" && printf '\xa0' >"$long/in.txt"
long_dos="Z:$(printf '%s' "$long" | tr / '\\')"
printf '%s\n' "$long_dos\\out.txt" | "$wine" "$exe" "$long_dos\\in.txt" >/dev/null 2>"$work/stderr"
status=$?
[ "${#long_dos}" -gt 260 ] && [ "$status" = 0 ] && [ "$(hexof 2>/dev/null <"$long/out.txt")" = "$(printf '\xe0\r\n' | hexof)" ]
verdict $? "paths of ${#long_dos} characters" "exit $status; stderr: $(cat "$work/stderr")"

# A run ended while it converts, its input a FIFO that stays open: the old output is kept
# and no part of the new one is left, even when the program is given no chance to clean up
# (wine's server deletes a file set to go with its handle when the process dies). Ctrl-C
# (SIGINT under wine) ends it with Windows' status for that, STATUS_CONTROL_C_EXIT, of which
# a Unix parent sees the low byte; the status after taskkill /f is that of taskkill.
interrupt() {
  local what=$1 expected=$2 stop=$3
  local dir="$work/interrupt"
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" || exit 1
  mkfifo in.fifo && printf 'old\r\n' >out.txt
  "$wine" "${program:-$exe}" in.fifo <<<'out.txt' >/dev/null 2>"$work/stderr" &
  pid=$!
  exec 3>in.fifo
  printf '\x80 the first line\r\n' >&3
  local i left
  for ((i = 0; i < 300; i++)); do  # the program has started when its new file is there
    [ -n "$(ls -A | grep '^\.kirdeco-')" ] && break
    sleep 0.1
  done
  eval "$stop"
  wait "$pid"
  local status=$?
  exec 3>&-
  for ((i = 0; i < 50; i++)); do  # wine's server closes a killed process's files soon after
    left=$(ls -A | grep '^\.kirdeco-')
    [ -z "$left" ] && break
    sleep 0.1
  done
  { [ "$expected" = - ] || [ "$status" = "$expected" ]; } && [ -z "$left" ] && [ "$(cat out.txt)" = $'old\r' ]
  verdict $? "$what" "exit $status (expected $expected); left: [$left]; out.txt [$(hexof <out.txt)]; stderr: $(cat "$work/stderr")"
  cd "$work" || exit 1
}
interrupt "Ctrl-C removes the new file and fails" $((0xC000013A & 0xff)) 'kill -INT $pid'
interrupt "a forced end leaves no new file" 137 'kill -KILL $pid'
KIRDECO_FAULT=no-delete-on-close program=$faults \
  interrupt "Ctrl-C where the file system cannot delete a file on closing" $((0xC000013A & 0xff)) 'kill -INT $pid'
interrupt "taskkill /f leaves no new file" - '"$wine" taskkill /f /im "$(basename "$exe")" >/dev/null 2>&1'

# What happens at the output's name while the program converts (its input a FIFO fed in two
# parts) is what the end of the run finds: a file made there or put there is left alone and
# the run fails; permissions changed meanwhile are the ones the new output gets.
meanwhile() {
  local what=$1 exit=$2 old=$3 action=$4 after=$5 err=$6
  local dir="$work/meanwhile"
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" || exit 1
  mkfifo in.fifo
  [ "$old" = - ] || printf '%s' "$old" >out.txt
  "$wine" "$exe" in.fifo <<<'out.txt' >/dev/null 2>"$work/stderr" &
  local pid=$! i
  exec 3>in.fifo
  printf '\x80\r\n' >&3
  for ((i = 0; i < 300; i++)); do  # the program has started when its new file is there
    [ -n "$(ls -A | grep '^\.kirdeco-')" ] && break
    sleep 0.1
  done
  eval "$action"
  exec 3>&-
  wait "$pid"
  local status=$?
  [ "$status" = "$exit" ] && eval "$after" && [ -z "$(ls -A | grep '^\.kirdeco-')" ] &&
    [ "$(tr -d '\r' <"$work/stderr")" = "$err" ]
  verdict $? "$what" "exit $status (expected $exit); files [$(ls -A)]; out.txt [$(hexof 2>/dev/null <out.txt)]; stderr: $(cat "$work/stderr")"
  cd "$work" || exit 1
}
meanwhile "a file made at a new output's name meanwhile stays" 1 - 'printf secret >out.txt' \
  '[ "$(cat out.txt)" = secret ]' 'kirdeco: out.txt: was created during the run; it is left as it is'
meanwhile "a file put at the output's name meanwhile stays" 1 old 'printf other >o && mv o out.txt' \
  '[ "$(cat out.txt)" = other ]' 'kirdeco: out.txt: is no longer the file it was at the start; it is left as it is'
meanwhile "an output removed meanwhile stays removed" 1 old 'rm out.txt' \
  '[ ! -e out.txt ]' 'kirdeco: out.txt: is no longer the file it was at the start; it is left as it is'
meanwhile "permissions narrowed meanwhile are kept" 0 old 'chmod 600 out.txt' \
  'others_have_none out.txt && [ "$(hexof <out.txt)" = "$(printf "\xc0\r\n" | hexof)" ]' ''

# A typed name longer than any path is refused at once, in one short line.
dir="$work/long-name"
mkdir "$dir" && cd "$dir" && printf 'x' >in.txt
head -c 1000000 /dev/zero | tr '\0' a | "$wine" "$exe" in.txt >/dev/null 2>"$work/stderr"
status=$?
[ "$status" = 1 ] && [ "$(wc -l <"$work/stderr")" = 1 ] && [ "$(wc -c <"$work/stderr")" -lt 100 ] &&
  [ "$(head -c 22 "$work/stderr")" = 'kirdeco: output file: ' ] && [ "$(ls -A)" = in.txt ]
verdict $? "a typed name of a million characters" "exit $status, stderr of $(wc -c <"$work/stderr") bytes: $(head -c 200 "$work/stderr")"
cd "$work" || exit 1

# Failures of the replacement that wine cannot cause, injected into the program's calls as
# Windows documents them: one complete copy always stays, under the output's name or one the
# message gives.
starts() { [[ "$(tr -d '\r' <"$work/stderr")" == "$1"* ]]; }
program=$faults before='printf old >out.txt; export KIRDECO_FAULT=1175' after='starts "kirdeco: out.txt: cannot put the new file in its place: "' \
  check "ReplaceFileW that cannot remove the old file (1175)" 1 in.txt '\xa0' 'out.txt\n' out.txt 'old' - in.txt
program=$faults before='printf old >out.txt; export KIRDECO_FAULT=1176' after='starts "kirdeco: out.txt: cannot put the new file in its place: "' \
  check "ReplaceFileW that cannot rename the new file (1176)" 1 in.txt '\xa0' 'out.txt\n' out.txt 'old' - in.txt
program=$faults before='printf old >out.txt; export KIRDECO_FAULT=1177' after='[ "$(ls -A | wc -l)" = 2 ]' \
  check "ReplaceFileW that moved the old file away but not the new one in (1177)" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
program=$faults before='printf old >out.txt; export KIRDECO_FAULT=swap' err='kirdeco: out.txt: is no longer the file it was at the start; it is left as it is' \
  check "a file put at the output's name just before the replacement is put back" 1 in.txt '\xa0' 'out.txt\n' out.txt 'other' - in.txt
# The old file, which cannot be deleted by closing it, is removed by its name.
program=$faults before='printf old >out.txt; export KIRDECO_FAULT=no-delete-on-close' after='[ "$(ls -A | wc -l)" = 2 ]' \
  check "an output replaced where the file system cannot delete a file on closing" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
unset KIRDECO_FAULT

# The new file's data are on the disk before it takes the output's name, and that name is
# written through: by the move itself, or after ReplaceFileW (which cannot) by the directory.
calls_are() { [ "$(cat calls.log)" = "$(printf "$1")" ]; }
program=$faults before='export KIRDECO_CALLS=calls.log' after='calls_are "flush file\nmove written through"' \
  check "a new output is flushed, then moved written through" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
program=$faults before='printf old >out.txt; export KIRDECO_CALLS=calls.log' after='calls_are "flush file\nreplace\nflush directory"' \
  check "a replacing output is flushed, then put in place, then its directory flushed" 0 in.txt '\xa0' 'out.txt\n' out.txt '\xe0\r\n' - in.txt
unset KIRDECO_CALLS

# Where the new file cannot take the output's name once the old one has left it, both stay
# whole, the new one under a name the message gives: 1177 and then no move possible, or the
# old file moved to another name than the backup one asked for.
for fault in 1177-move 1177-elsewhere; do
  dir="$work/both-kept"
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" && printf '\xa0' >in.txt && printf old >out.txt
  printf 'out.txt\n' | KIRDECO_FAULT=$fault "$wine" "$faults" in.txt >/dev/null 2>"$work/stderr"
  status=$?
  named=yes
  for name in $(ls -A | grep '^\.kirdeco-'); do grep -qF "\\$name" "$work/stderr" || named=no; done
  contents=$(for name in $(ls -A | grep -v '^in\.txt$'); do hexof <"$name"; echo; done | sort)
  expected=$( (printf old | hexof; echo; printf '\xe0\r\n' | hexof; echo) | sort)
  [ "$status" = 1 ] && [ ! -e out.txt ] && [ "$named" = yes ] && [ "$contents" = "$expected" ]
  verdict $? "$fault: the new and the old output are kept, the new one named" \
    "exit $status, files [$(ls -A)], stderr: $(cat "$work/stderr")"
  cd "$work" || exit 1
done

# The .exe carries its version and a manifest that declares it long-path aware.
"$objcopy" -O binary --only-section=.rsrc "$exe" "$work/rsrc" 2>/dev/null
resources=$(tr -d '\0' <"$work/rsrc")
printf '%s' "$resources" | grep -q "ProductVersion$version" &&
  printf '%s' "$resources" | grep -q '<longPathAware[^>]*>true</longPathAware>'
verdict $? "version $version and a long-path aware manifest in the resources" \
  "the resources hold no ProductVersion $version or no long-path aware manifest"

# Several blocks, through the reading thread and the two that recode and write them, into
# room set aside first: every byte as tr maps it, on CR LF lines that ending in a 1A leave
# the output a byte shorter than the input.
dir="$work/blocks"
mkdir "$dir" && cd "$dir" || exit 1
for ((i = 0; i < 50000; i++)); do printf '\x80\x8f\xa0\xaf\xe0\xef line %05d\r\n' "$i"; done >lines.txt
for ((i = 0; i < 4; i++)); do cat lines.txt; done >in.txt && printf '\x1a' >>in.txt
tr '\200-\257\340-\357' '\300-\377' <in.txt | head -c -1 >expected.txt
printf 'out.txt\n' | timeout 120 "$wine" "$exe" in.txt >/dev/null 2>&1  # a lost wake-up hangs
cmp -s out.txt expected.txt && [ "$(ls -A | wc -l)" = 4 ]
verdict $? "several blocks" "$(cmp out.txt expected.txt 2>&1) $(ls -A)"

# The folder recipe of the readmes, as printed, by wine's cmd over DOS names in upper case and
# others: every .txt file converted and nothing shown; a failing file stops the loop, with a
# status of 1 and the program's one line, which names it. The line goes to cmd through a
# variable, as wine would quote its double quotes on the way from a Unix command line.
recipe=$(tr -d '\r' <"$windows_readme" | sed -n 's/^  \(cmd \/q \/c "for .*\)$/\1/p')
[ -n "$recipe" ] && grep -qxF -- "$recipe" "$readme"
verdict $? "the folder recipe is the same in both readmes" "[$recipe] is not a line of $readme"
folder="$work/folder"
mkdir "$folder" && cd "$folder" && cp "$exe" kirdeco.exe || exit 1
names='A.TXT DOC001.TXT DOC002.TXT Mixed.Txt notes.txt'
for name in $names; do printf '\x80\xa0 %s\r\n' "$name" >"$name"; done
printf '\x80' >other.doc
"$wine" cmd /c mkdir win >/dev/null 2>&1
RECIPE=$recipe "$wine" cmd /c %RECIPE% </dev/null >"$work/console" 2>"$work/stderr"
status=$?
problems=""
for name in $names; do
  [ "$(hexof 2>/dev/null <"win/$name")" = "$(printf '\xc0\xe0 %s\r\n' "$name" | hexof)" ] || problems+=" win/$name is not converted;"
done
[ "$status" = 0 ] && [ -z "$problems" ] && [ ! -e win/other.doc ] && [ ! -s "$work/console" ] && [ ! -s "$work/stderr" ]
verdict $? "the folder recipe converts every .txt file quietly" \
  "exit $status;$problems win holds [$(ls win)]; console [$(cat "$work/console")] stderr [$(cat "$work/stderr")]"
rm -rf win && mkdir -p win/A.TXT
RECIPE=$recipe "$wine" cmd /c %RECIPE% </dev/null >"$work/console" 2>"$work/stderr"
status=$?
[ "$status" = 1 ] && [ "$(ls win)" = A.TXT ] && [ "$(tr -d '\r' <"$work/stderr" | wc -l)" = 1 ] &&
  grep -q 'A\.TXT' "$work/stderr" && [ ! -s "$work/console" ]
verdict $? "the folder recipe stops at the first failure" \
  "exit $status; win holds [$(ls win)]; console [$(cat "$work/console")] stderr [$(cat "$work/stderr")]"
cd "$work" || exit 1

# The ZIP's readmes and licence as Notepad shows them: UTF-8 with a byte-order mark, CR LF
# line ends; the readmes as in the source, telling what Tab and a window from Explorer do,
# and pointing to no file the ZIP lacks.
if [ -e "$zip" ]; then
  unzipped="$work/unzipped"
  mkdir "$unzipped" &&
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$unzipped"
  crlf() { [ -s "$1" ] && [ "$(tr -cd '\n' <"$1" | wc -c)" = "$(grep -c "$(printf '\r')\$" "$1")" ] &&
    [ "$(tail -c 2 "$1" | hexof)" = " 0d 0a " ]; }
  for text in README.txt README.ru.txt; do
    file="$unzipped/$text"
    problems=""
    [ "$(head -c 3 "$file" 2>/dev/null | hexof)" = " ef bb bf " ] || problems+=" no byte-order mark;"
    iconv -f UTF-8 -t UTF-8 "$file" >/dev/null 2>&1 || problems+=" not UTF-8;"
    crlf "$file" || problems+=" not CR LF lines;"
    grep -q 'Tab' "$file" || problems+=" says nothing of Tab;"
    grep -q 'Explorer' "$file" || problems+=" says nothing of a window from Explorer;"
    grep -q 'README.md' "$file" &&
      ! tr '\r\n' '  ' <"$file" | grep -q 'README\.md[^.]*\(not in this ZIP\|в этом архиве его нет\)' &&
      problems+=" points to README.md as if it were here;"
    [ -z "$problems" ]
    verdict $? "the ZIP's $text: UTF-8 with a BOM, CR LF, what the console does" "$problems"
  done
  grep -q 'Преобразование файла' "$unzipped/README.ru.txt" && cmp -s "$unzipped/README.txt" "$windows_readme"
  verdict $? "the ZIP's readmes are the source's, in English and Russian" "$(ls "$unzipped")"
  crlf "$unzipped/LICENSE" && grep -q 'the kirdeco developers' "$unzipped/LICENSE"
  verdict $? "the ZIP's LICENSE: the licence with CR LF line ends" "$(head -c 80 "$unzipped/LICENSE" | hexof)"
else
  echo "skip: the ZIP's readmes: no $zip (it is made only where kirdeco is the top project)"
fi

# The console as a user has it, on a pseudo-terminal that wine makes the program's console:
# started so, the program is the console's only process, as when started from Explorer;
# under cmd /c it shares it. console.py SHOWN KEYS COMMAND...: once SHOWN (UTF-8) is on the
# screen, KEYS (Python escapes) are typed; it prints "held STATUS" where the program then
# waited for a key after its hint, "ended STATUS" where it ended without waiting, or
# "hangs", and on a second line the screen's end.
cat >"$work/console.py" <<'EOF'
import os, pty, select, sys, time
shown = sys.argv[1].encode()
keys = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
hint = "Нажмите любую клавишу".encode()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[3], sys.argv[3:])
screen, status = b"", None

def ended():
    global status
    if status is None:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
    return status is not None

def watch(text, seconds):
    """Reads the screen until text is on it, the program has ended or the time is up."""
    global screen
    deadline = time.monotonic() + seconds
    while text not in screen and time.monotonic() < deadline:
        gone = ended()
        if select.select([fd], [], [], 0.1)[0]:
            try:
                screen += os.read(fd, 4096)
                continue
            except OSError:
                pass
        if gone:
            break
    return text in screen

watch(shown, 60)
for key in keys:  # one at a time, as typed
    os.write(fd, bytes([key]))
    time.sleep(0.05)
held = False
if watch(hint, 20):
    time.sleep(1)
    held = not ended()
    os.write(fd, b"x")
deadline = time.monotonic() + 30
while not ended() and time.monotonic() < deadline:
    time.sleep(0.1)
if status is None:
    os.kill(pid, 9)
print("hangs" if status is None else f"{'held' if held else 'ended'} {status}")
print(repr(screen[-400:]))
EOF
# console_case WHAT EXPECTED AFTER SHOWN KEYS COMMAND...: console.py's first line is
# EXPECTED and the command AFTER succeeds, in a folder with in.txt, "my folder", alpha1
# and alpha2.
console_case() {
  local what=$1 expected=$2 after=$3 result
  shift 3
  rm -rf "$work/console" && mkdir "$work/console" && cd "$work/console" || exit 1
  printf '\x80\r\n' >in.txt && mkdir 'my folder' alpha1 alpha2
  result=$(python3 "$work/console.py" "$@" 2>&1)
  [ "${result%%$'\n'*}" = "$expected" ] && eval "$after"
  verdict $? "$what" "not $expected, or not so after the run: $after; $result"
  cd "$work" || exit 1
}
# made PATHS: what the run made besides those, each followed by a blank.
made() {
  [ "$(find . -mindepth 1 | grep -vxF -e ./in.txt -e './my folder' -e ./alpha1 -e ./alpha2 | sort | tr '\n' ' ')" = "$1" ]
}
prompt=результирующго
exe_dos="Z:${exe//\//\\}"
if command -v python3 >/dev/null; then
  console_case "usage, the console's only process: waits for a key" 'held 2' 'made ""' InputFileName '' "$wine" "$exe"
  console_case "usage under cmd /c, which shares the console: does not wait" 'ended 2' 'made ""' InputFileName '' \
    "$wine" cmd /c "$exe_dos"
  console_case "a failure, the console's only process: waits for a key" 'held 1' 'made ""' "$prompt" 'o\r' \
    "$wine" "$exe" nothere
  console_case "a failure under cmd /c: does not wait" 'ended 1' 'made ""' "$prompt" 'o\r' "$wine" cmd /c "$exe_dos" nothere
  console_case "a success ends at once" 'ended 0' 'made "./out.txt "' "$prompt" 'out.txt\r' "$wine" "$exe" in.txt
  console_case "Tab, one match: a folder with a blank" 'ended 0' 'made "./my folder/new.txt "' "$prompt" \
    'my\tnew.txt\r' "$wine" "$exe" in.txt
  console_case "Tab again: the next match" 'ended 0' 'made "./alpha2/x "' "$prompt" 'al\t\tx\r' "$wine" "$exe" in.txt
  console_case "a control character typed is refused" 'held 1' 'made ""' "$prompt" 'a\x01b\r' "$wine" "$exe" in.txt
else
  echo "skip: the console's wait for a key and Tab: python3 (Debian: python3) is needed to drive a console"
fi

# Redirected, the dialogue and a failure are both CP866, so that a log of both reads with
# one iconv; a character CP866 lacks is written \u{XXXX}, so that the name stays apart.
dir="$work/log"
mkdir "$dir" && cd "$dir" || exit 1
printf 'out.txt\n' | "$wine" "$exe" 'нет€.txt' >log.txt 2>&1
status=$?
expected="Преобразование русских кодировок ASCII-файла
Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)
Исходный файл - нет\\u{20AC}.txt
Введите имя результирующго файла - 
kirdeco: нет\\u{20AC}.txt: File not found."
got=$(iconv -f CP866 -t UTF-8 <log.txt | tr -d '\r')
[ "$status" = 1 ] && [ "$got" = "$expected" ]
verdict $? "a redirected log reads in CP866 throughout" "exit $status; iconv -f CP866 gives [$got]"
# Not a letter that looks alike (e for é), and a character beyond the first 65536 as one.
printf 'out.txt\n' | "$wine" "$exe" 'é😀.txt' >log.txt 2>&1
got=$(iconv -f CP866 -t UTF-8 <log.txt | tr -d '\r' | tail -n 1)
expected="kirdeco: \\u{00E9}\\u{1F600}.txt: File not found."
[ "$got" = "$expected" ]
verdict $? "a character CP866 lacks is never written as one that looks alike" "[$got]"
cd "$work" || exit 1

# With a Russian interface language (wine takes it from LANG), the program's own words of a
# failure line are Russian, as the system's reason is; with an English one, English.
dir="$work/language"
mkdir "$dir" && cd "$dir" || exit 1
printf 'x' >in.txt
for language in ru_RU.UTF-8 en_US.UTF-8; do
  printf '\n' | LANG=$language LC_ALL=$language "$wine" "$exe" in.txt >/dev/null 2>err.txt
  status=$?
  got=$(iconv -f CP866 -t UTF-8 <err.txt | tr -d '\r')
  case $language in
    ru*) expected="kirdeco: выходной файл: имя не введено" ;;
    *) expected="kirdeco: output file: no name was typed" ;;
  esac
  [ "$status" = 1 ] && [ "$got" = "$expected" ]
  verdict $? "the failure line's words in the interface language ($language)" "exit $status; [$got]"
done
cd "$work" || exit 1

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
