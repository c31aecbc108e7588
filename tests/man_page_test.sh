#!/usr/bin/env bash
# The man page on the devices man(1) picks for the C locale (ascii) and for UTF-8 (utf8):
# not one troff warning, and the dialogue as the program itself shows it on a terminal in
# each locale. Every rendering holds both forms, as man may keep one formatted page for all.
#
#   tests/man_page_test.sh GROFF PAGE PROGRAM
set -u
export LC_ALL=C  # bytes are compared as bytes, whatever the caller's locale
groff=$1
page=$2
program=$3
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

# check DEVICE LOCALE...: the page renders on DEVICE without a warning, and shows the
# program's texts as it shows them in each LOCALE.
check() {
  local device=$1 warnings locale usage dialogue
  shift
  warnings=$("$groff" -man -ww -b -T"$device" "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: -T$device warns: $warnings"
    failed=$((failed + 1))
  fi
  # -P-cbu: plain letters, without the overstrike of bold and underlined text.
  rendering=$("$groff" -man -T"$device" -P-cbu "$page" 2>/dev/null | sed 's/^ *//; s/ *$//')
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
  if tr '\n' ' ' <<<"$rendering" | grep -qF 'so kirdeco my file.txt reads my file.txt.'; then
    echo "ok: -T$device: one blank between words"
    passed=$((passed + 1))
  else
    echo "FAIL: -T$device: blanks stretched in \"kirdeco my file.txt reads my file.txt\""
    failed=$((failed + 1))
  fi
}

# man may keep a page formatted once and show it on every device, so no text may depend
# on the device.
if grep -nE '\\\*\[\.T\]|\\\*\(\.T|\\n\[?\.T|^\.i[fe] !?[nt]' "$page"; then
  echo "FAIL: the page's text depends on the device (the lines above)"
  failed=$((failed + 1))
fi
check ascii C
check utf8 C.UTF-8 C
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
