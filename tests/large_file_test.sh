#!/bin/sh
# An input of 4.4 GB, past what 32 bits count, converted whole: the words at its start,
# across 2 GiB, across 4 GiB and at its end recoded, every other byte kept, the output as
# long as the input. The input is a hole but for its words (read as NULs), and the output
# goes through a FIFO to cmp, so the test needs no disk for either.
#
#   large_file_test.sh PROGRAM
set -eu
program=$1
work=$(mktemp -d "$PWD/large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

size=4400000000
truncate -s "$size" big.txt
if [ "$(du -k big.txt | cut -f1)" -gt 1024 ]; then
  echo "skipped: the file system here makes no holes in a file, and the input would take 4.4 GB"
  exit 0
fi

# put OFFSET TEXT: TEXT (printf's escapes, CP866) written at OFFSET, and the differences
# cmp -l is to show for it: the place counted from 1, the byte before and after, in octal.
: >expected
put() {
  printf "$2" | dd of=big.txt bs=1 seek="$1" conv=notrunc status=none
  printf "$2" | od -An -v -tu1 | tr -s ' ' '\n' | grep . | awk -v at="$1" '
    { to = $1 >= 128 && $1 <= 175 ? $1 + 64 : $1 >= 224 && $1 <= 239 ? $1 + 16 : $1
      if (to != $1) printf "%.0f %o %o\n", at + NR, $1, to }' >>expected
}
put 0 '\215\240\347\240\253\256\r\n'                     # Начало
put 2147483646 '\244\242\240\r\n'                        # два, across 2 GiB
put 4294967293 '\347\245\342\353\340\245\r\n'            # четыре, across 4 GiB
put $((size - 7)) '\252\256\255\245\346\r\n'             # конец, the last line

mkfifo out
cmp -l big.txt out >differences 2>cmp-said &
cmp=$!
status=0
echo out | "$program" big.txt >/dev/null 2>said || status=$?
# A program that never opened the output leaves cmp waiting for a writer: it gets one here
# (a FIFO opened for both never waits), and then the end of the output.
exec 3<>out
exec 3>&-
wait "$cmp" || true

failures=0
if [ "$status" -ne 0 ]; then
  echo "FAIL: the program ended with $status: $(cat said)"
  failures=1
fi
if [ -s cmp-said ]; then
  echo "FAIL: the output is not as long as the input: $(cat cmp-said)"
  failures=1
fi
awk '{ print $1, $2, $3 }' differences >shown
if ! cmp -s expected shown; then
  echo "FAIL: the bytes that differ from the input (place, input, output) are not as expected:"
  diff expected shown || true
  failures=1
fi
[ "$failures" -eq 0 ] && echo "ok: $size bytes converted, the words at 0, 2 GiB, 4 GiB and the end recoded"
exit "$failures"
