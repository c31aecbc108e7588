#!/usr/bin/env bash
# The man page on the devices man(1) picks for the C locale (ascii) and for UTF-8 (utf8):
# not one troff warning, and the dialogue in the letters each can show.
#
#   tests/man_page_test.sh GROFF PAGE
set -u
groff=$1
page=$2
failed=0
passed=0
# check DEVICE TEXT: the page renders on DEVICE without a warning and shows TEXT.
check() {
  local out warnings
  warnings=$("$groff" -man -ww -b -T"$1" "$page" 2>&1 >/dev/null)
  out=$("$groff" -man -T"$1" "$page" 2>/dev/null | sed 's/.\x08//g')
  if [ -n "$warnings" ]; then
    echo "FAIL: -T$1 warns: $warnings"
    failed=$((failed + 1))
  elif ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: -T$1 lacks \"$2\""
    failed=$((failed + 1))
  else
    echo "ok: -T$1 shows \"$2\""
    passed=$((passed + 1))
  fi
}
check ascii 'Preobrazovanie russkikh kodirovok ASCII-fajla'
check ascii 'Vvedite imya rezul'"'"'tiruyushchgo fajla - letter-win.txt'
check utf8 'Преобразование русских кодировок ASCII-файла'
check utf8 'Введите имя результирующго файла - letter-win.txt'
check utf8 'Обращение: KIRDECO.EXE InputFileName'
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
