#!/usr/bin/env bash
# The Windows program from end to end under wine: names in Cyrillic, output bytes,
# console bytes when redirected, exit statuses.
#
#   tests/windows_test.sh WINE KIRDECO.EXE
set -u
wine=$1
exe=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX="$work/prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
"$wine" cmd /c exit >/dev/null 2>&1 || true  # make the prefix once, before the first case

cp866() { printf '%s' "$1" | iconv -f UTF-8 -t CP866; }
title="$(cp866 'Преобразование русских кодировок ASCII-файла')"$'\r\n''Alternative Cyrillic (DOS, CP866) ->  Windows Cyrillic (CP1251)'$'\r\n'
dialogue() { printf '%s%s%s\r\n%s' "$title" "$(cp866 'Исходный файл - ')" "$(cp866 "$1")" "$(cp866 'Введите имя результирующго файла - ')"; }

failed=0
passed=0
hexof() { od -An -tx1 -v | tr -s ' \n' ' '; }

# check WHAT EXIT INPUT-NAME INPUT-BYTES TYPED OUTPUT-NAME OUTPUT-BYTES|- CONSOLE|- ARGS...
# Bytes are printf formats; "-" for the output: it must not exist; "-" for the console: not checked.
check() {
  local what=$1 exit=$2 in_name=$3 in_bytes=$4 typed=$5 out_name=$6 out_bytes=$7 console=$8
  shift 8
  local dir="$work/case"
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" || exit 1
  [ -n "$in_name" ] && printf "$in_bytes" >"$in_name"
  local got_console status
  printf "$typed" | "$wine" "$exe" "$@" >"$work/console" 2>"$work/stderr"
  status=$?
  local problems=""
  [ "$status" = "$exit" ] || problems+=" exit $status, not $exit;"
  if [ "$out_bytes" = - ]; then
    [ -e "$out_name" ] && [ "$out_name" != "$in_name" ] && problems+=" $out_name exists;"
  elif [ "$(hexof <"$out_name" 2>/dev/null)" != "$(printf "$out_bytes" | hexof)" ]; then
    problems+=" $out_name is [$(hexof <"$out_name" 2>/dev/null)];"
  fi
  if [ "$console" != - ] && [ "$(hexof <"$work/console")" != "$(printf '%s' "$console" | hexof)" ]; then
    problems+=" console is [$(hexof <"$work/console")];"
  fi
  [ "$(ls -A | grep -c '^\.kirdeco-')" = 0 ] || problems+=" a temporary file is left;"
  if [ -n "$problems" ]; then
    echo "FAIL: $what:$problems stderr: $(cat "$work/stderr")"
    failed=$((failed + 1))
  else
    echo "ok: $what"
    passed=$((passed + 1))
  fi
  cd "$work" || exit 1
}

check "Cyrillic input and output names" 0 'входной.txt' '\x80\x8f\xa0\xe0\xef\xf0\r\n' 'результат.txt\n' \
  'результат.txt' '\xc0\xcf\xe0\xf0\xff\xf0\r\n' "$(dialogue 'входной.txt')" 'входной.txt'
check "LF lines gain a CR, nothing more" 0 in.txt 'a\nb\r\n\n' 'out.txt\n' out.txt 'a\r\nb\r\n\r\n' - in.txt
check "final 1A dropped" 0 in.txt 'a\r\n\x1a' 'out.txt\n' out.txt 'a\r\n' - in.txt
check "a tail of several words is one name" 0 'my file.txt' '\xa0' 'o.txt\n' o.txt '\xe0\r\n' - my file.txt
check "typed name with CR and blanks" 0 in.txt 'x' '  out.txt \r\n' out.txt 'x\r\n' - in.txt
check "no argument" 2 '' '' '' out.txt - "$title$(cp866 'Обращение: KIRDECO.EXE InputFileName')"$'\r\n'
check "missing input" 1 '' '' 'out.txt\n' out.txt - "$(dialogue nothere)" nothere
check "no name typed" 1 in.txt 'x' '' out.txt - - in.txt
check "output is the input" 1 'входной.txt' '\x80' 'ВХОДНОЙ.TXT\n' 'входной.txt' '\x80' - 'входной.txt'

# An existing output is replaced whole.
dir="$work/replace"
mkdir "$dir" && cd "$dir" && printf '\x80\r\n' >in.txt && printf 'a much longer old output\r\n' >out.txt
printf 'out.txt\n' | "$wine" "$exe" in.txt >/dev/null 2>&1
if [ "$(hexof <out.txt)" = "$(printf '\xc0\r\n' | hexof)" ] && [ "$(ls -A | wc -l)" = 2 ]; then
  echo "ok: an existing output is replaced"
  passed=$((passed + 1))
else
  echo "FAIL: an existing output is replaced: [$(hexof <out.txt)] $(ls -A)"
  failed=$((failed + 1))
fi

# Several blocks, through the reading and writing threads, into room set aside first:
# every byte as tr maps it, on CR LF lines that ending in a 1A leave the output a byte
# shorter than the input.
dir="$work/blocks"
mkdir "$dir" && cd "$dir" || exit 1
for ((i = 0; i < 50000; i++)); do printf '\x80\x8f\xa0\xaf\xe0\xef line %05d\r\n' "$i"; done >lines.txt
for ((i = 0; i < 4; i++)); do cat lines.txt; done >in.txt && printf '\x1a' >>in.txt
tr '\200-\257\340-\357' '\300-\377' <in.txt | head -c -1 >expected.txt
printf 'out.txt\n' | timeout 120 "$wine" "$exe" in.txt >/dev/null 2>&1  # a lost wake-up hangs
if cmp -s out.txt expected.txt && [ "$(ls -A | wc -l)" = 4 ]; then
  echo "ok: several blocks"
  passed=$((passed + 1))
else
  echo "FAIL: several blocks: $(cmp out.txt expected.txt 2>&1) $(ls -A)"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
