#!/usr/bin/env bash
# The man pages, English and Russian, on the devices man(1) picks for the C locale (ascii)
# and for UTF-8 (utf8): not one troff warning, and the dialogue as the program itself shows
# it on a terminal in each locale. Every rendering holds both forms, as man may keep one
# formatted page for all. The Russian page has the English one's sections in the same order
# and the same commands.
#
#   tests/man_page_test.sh GROFF PAGE PROGRAM RUSSIAN-PAGE
set -u
export LC_ALL=C  # bytes are compared as bytes, whatever the caller's locale
groff=$1
page=$2
program=$3
russian_page=$4
case $program in /*) ;; *) program=$PWD/$program ;; esac
failed=0
passed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/letter.txt"

# on_terminal LOCALE ARG...: what the program shows on a terminal in LOCALE, started with
# ARGs in a folder holding letter.txt, nothing typed; its messages on stderr left out.
on_terminal() {
  local locale=$1 command
  shift
  printf -v command '%q ' "$program" "$@"
  (cd "$work" && env -i PATH="$PATH" LC_ALL="$locale" script -qec "exec $command 2>/dev/null" /dev/null \
    </dev/null | tr -d '\r')
}

# expect WHAT TEXT: TEXT, a line the program showed, is a line of the rendering.
expect() {
  if [ -z "$2" ]; then
    echo "FAIL: $1: the program showed nothing"
    failed=$((failed + 1))
  elif ! grep -qxF -- "$2" <<<"$rendering"; then
    echo "FAIL: $1: the page lacks \"$2\""
    failed=$((failed + 1))
  else
    echo "ok: $1: \"$2\""
    passed=$((passed + 1))
  fi
}

# check PAGE DEVICE LOCALE...: PAGE renders on DEVICE without a warning, and shows the
# program's texts as it shows them in each LOCALE. PAGE may be UTF-8 (-K: preconv, as man
# runs it).
check() {
  local page=$1 device=$2 warnings locale usage dialogue
  shift 2
  warnings=$("$groff" -Kutf8 -man -ww -b -T"$device" "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page -T$device warns: $warnings"
    failed=$((failed + 1))
  fi
  # -P-cbu: plain letters, without the overstrike of bold and underlined text.
  rendering=$("$groff" -Kutf8 -man -T"$device" -P-cbu "$page" 2>/dev/null | sed 's/^ *//; s/ *$//')
  for locale in "$@"; do
    usage=$(on_terminal "$locale")
    dialogue=$(on_terminal "$locale" letter.txt)
    expect "-T$device, $locale, title" "$(sed -n 1p <<<"$usage")"
    expect "-T$device, $locale, title" "$(sed -n 2p <<<"$usage")"
    expect "-T$device, $locale, usage" "$(sed -n 3p <<<"$usage")"
    expect "-T$device, $locale, input" "$(sed -n 3p <<<"$dialogue")"
    expect "-T$device, $locale, prompt" "$(sed -n 4p <<<"$dialogue")letter-win.txt"
  done
  # The folder's recipe can be pasted into a shell as the README gives it.
  expect "-T$device, a folder's recipe" \
    '(for f in *.[tT][xX][tT]; do echo "win/$f" | kirdeco "./$f" >/dev/null || exit; done)'
  # Blanks stay single: a justified line would show "reads  my  file.txt".
  if tr '\n' ' ' <<<"$rendering" | grep -qE 'kirdeco my file.txt (reads|читает|[?]{6}) my file.txt.'; then
    echo "ok: -T$device: one blank between words"
    passed=$((passed + 1))
  else
    echo "FAIL: -T$device: blanks stretched in \"kirdeco my file.txt reads my file.txt\""
    failed=$((failed + 1))
  fi
}

# The sections of a page, in order, the English names for the Russian ones.
sections() {
  sed -n 's/^\.SH //p' "$1" | tr -d '"' | sed '
    s/^ИМЯ$/NAME/; s/^ОБЗОР$/SYNOPSIS/; s/^ОПИСАНИЕ$/DESCRIPTION/; s/^ДИАЛОГ$/DIALOGUE/
    s/^КОНЦЫ СТРОК И КОНЕЦ ФАЙЛА$/LINE ENDS AND END OF FILE/; s/^НАДЁЖНОСТЬ$/RELIABILITY/
    s/^КОД ЗАВЕРШЕНИЯ$/EXIT STATUS/; s/^БИБЛИОТЕКА$/THE LIBRARY/; s/^ОКРУЖЕНИЕ$/ENVIRONMENT/
    s/^ФАЙЛЫ$/FILES/; s/^ПРИМЕРЫ$/EXAMPLES/; s/^СМОТРИТЕ ТАКЖЕ$/SEE ALSO/'
}

# The commands of a page: each section's number, then the tag of each of its items (exit
# statuses, variables, files) and, in the synopsis, the examples and the list of other
# pages, each line in bold.
commands() {
  awk '/^\.SH / { n++; print "section " n; next }
       tag { print; tag = 0; next }
       /^\.TP/ { tag = 1; next }
       (n == 2 || n == section_of_examples || n == section_of_see_also) && /^\.BR? / { print }
      ' section_of_examples="$(sections "$1" | grep -nxF EXAMPLES | cut -d: -f1)" \
        section_of_see_also="$(sections "$1" | grep -nxF 'SEE ALSO' | cut -d: -f1)" "$1"
}

# same WHAT ENGLISH RUSSIAN: the two lists are the same; else the first difference.
same() {
  local first
  first=$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | grep -m 2 '^[<>]')
  if [ -z "$first" ]; then
    echo "ok: the Russian page has the English one's $1"
    passed=$((passed + 1))
  else
    echo "FAIL: the Russian page's $1 differ from the English one's (<: English, >: Russian): $first"
    failed=$((failed + 1))
  fi
}

# man may keep a page formatted once and show it on every device, so no text may depend
# on the device.
for each in "$page" "$russian_page"; do
  if grep -nE '\\\*\[\.T\]|\\\*\(\.T|\\n\[?\.T|^\.i[fe] !?[nt]' "$each"; then
    echo "FAIL: $each: the page's text depends on the device (the lines above)"
    failed=$((failed + 1))
  fi
done
check "$page" ascii C
check "$page" utf8 C.UTF-8 C
check "$russian_page" ascii C
check "$russian_page" utf8 C.UTF-8 C
# man-db finds the Russian page's encoding itself, from its first line.
if command -v man >/dev/null; then
  for locale in C.UTF-8 C; do
    shown=$(env -i PATH="$PATH" LC_ALL=$locale MANPAGER=cat MANWIDTH=80 man --warnings -l "$russian_page" 2>&1)
    case $locale in C) name='???' ;; *) name='ИМЯ' ;; esac
    if [ "$(sed -n 3p <<<"$shown")" = "$name" ] && ! grep -q warning <<<"$shown"; then
      echo "ok: man -l shows the Russian page in $locale without a warning"
      passed=$((passed + 1))
    else
      echo "FAIL: man -l in $locale shows the Russian page as: $(head -n 5 <<<"$shown")"
      failed=$((failed + 1))
    fi
  done
else
  echo "skip: man -l: man-db is missing (Debian: man-db)"
fi
same sections "$(sections "$page")" "$(sections "$russian_page")"
same commands "$(commands "$page")" "$(commands "$russian_page")"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
