#!/bin/sh
# The README's shell recipes work as printed: each line is looked up in the README word for
# word and run by sh (a POSIX shell, dash on Debian) on a small DOS text with Ё, № and a
# frame, with the program on PATH as "kirdeco".
#
#   tests/readme_recipes_test.sh README PROGRAM
set -u
export LC_ALL=C  # bytes are compared as bytes, whatever the caller's locale
readme=$1
program=$2
case $readme in /*) ;; *) readme=$PWD/$readme ;; esac
case $program in /*) ;; *) program=$PWD/$program ;; esac
failed=0
passed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/files"
ln -s "$program" "$work/bin/kirdeco"
PATH=$work/bin:$PATH
cd "$work/files" || exit 1

# letter.txt, CP866 with CR LF: "Привет", a frame, "Ёлки № 5", "ёж".
printf '\217\340\250\242\245\342\r\n\311\315\315\273\r\n\360\253\252\250 \374 5\r\n\361\246\r\n' >letter.txt
# Its lines, in UTF-8 as iconv shows CP1251 and CP866 text.
win_utf8=$(printf 'Привет\r\nЙНН»\r\nрлки ь 5\r\nсж\r')
dos_lines_yo=$(printf '3:Ёлки № 5\r\n4:ёж\r')
dos_lines_frame=$(printf '2:╔══╗\r')

# run LINE: LINE is a line of the README (blanks before it aside) or in its text as
# `LINE`; sh runs it here, and leaves its standard output in $out and its status in $status.
run() {
  if ! sed 's/^ *//' "$readme" | grep -qxF -- "$1" && ! grep -qF -- "\`$1\`" "$readme"; then
    printf 'FAIL: the README no longer has: %s\n' "$1"
    failed=$((failed + 1))
    out=
    return 1
  fi
  status=0
  out=$(sh -c "$1" 2>"$work/stderr") || status=$?
}

# expect WHAT WANTED: $out is WANTED.
expect() {
  if [ "$out" = "$2" ]; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAIL: $1: got"
    printf '%s\n' "$out" | od -c | head -n 20
    echo "wanted"
    printf '%s\n' "$2" | od -c | head -n 20
    cat "$work/stderr"
    failed=$((failed + 1))
  fi
}

# The quick start's sample, in a copy of the tree's layout.
mkdir -p build/release examples
ln -s "$program" build/release/kirdeco
cp letter.txt examples/sample-cp866.txt
run 'echo build/sample-cp1251.txt | ./build/release/kirdeco examples/sample-cp866.txt' &&
  run 'iconv -f CP1251 -t UTF-8 build/sample-cp1251.txt' && expect "quick start: the sample converted" "$win_utf8"
rm -rf build examples

# One file, the name from a pipe, then every way the README checks the result.
run 'echo letter-win.txt | kirdeco letter.txt' && run 'iconv -f CP1251 -t UTF-8 letter-win.txt | less    # read it on a UTF-8 terminal' &&
  expect "a name from a pipe, read back with iconv and less" "$win_utf8"
run 'file letter-win.txt                               # "... with CRLF line terminators"'
case $out in
  *'with CRLF line terminators') expect "file sees CR LF line ends" "$out" ;;
  *) expect "file sees CR LF line ends" "letter-win.txt: ... with CRLF line terminators" ;;
esac
run 'cmp letter.txt letter-win.txt | head -n 1         # where the first difference is'
case $out in  # "byte 1" in most locales, "char 1" in the C locale
  'letter.txt letter-win.txt differ: '*' 1, line 1') expect "cmp shows the first difference" "$out" ;;
  *) expect "cmp shows the first difference" "letter.txt letter-win.txt differ: byte 1, line 1" ;;
esac
# The result check holds for a file with the end-of-file mark and for one without it, and
# shows a real difference.
tr_check="tr '\\200-\\257\\340-\\357' '\\300-\\377' < letter.txt | LC_ALL=C sed \"\\\$s/\$(printf '\\032')\\\$//\" | cmp - letter-win.txt"
run "$tr_check" && expect "tr makes the same output" ""
cp letter.txt plain.txt && printf '\032' >>letter.txt
echo letter-win.txt | kirdeco letter.txt >/dev/null
run "$tr_check" && expect "tr makes the same output, the end-of-file mark dropped" ""
printf 'x' >>letter-win.txt
run "$tr_check"
[ "$status" != 0 ] && out=differs
expect "the check sees an output that differs" differs
mv plain.txt letter.txt && echo letter-win.txt | kirdeco letter.txt >/dev/null

# Before converting: the checks tell DOS text from UTF-8 and Windows text.
utf8_check='iconv -f UTF-8 -t UTF-8 letter.txt >/dev/null 2>&1 && echo "UTF-8 or plain ASCII: do not convert"'
dos_count="LC_ALL=C tr -cd '\\200-\\257' < letter.txt | wc -c   # CP866's А to Я and а to п: many in DOS text"
win_count="LC_ALL=C tr -cd '\\360-\\377' < letter.txt | wc -c   # CP1251's р to я: many in Windows text"
cp letter.txt dos.txt
text='Привет, мир! Съешь же ещё этих мягких французских булок, да выпей чаю.'
for encoding in UTF-8 CP866 CP1251; do
  printf '%s\r\n' "$text" | iconv -f UTF-8 -t "$encoding" >letter.txt
  run "$utf8_check"
  case $encoding in UTF-8) is_utf8=yes ;; *) is_utf8=no ;; esac
  [ -n "$out" ] && out=yes || out=no
  expect "$encoding text: the UTF-8 check says $is_utf8" "$is_utf8"
  run "$dos_count" && dos=$out
  run "$win_count" && win=$out
  # UTF-8's Cyrillic is bytes 80 to BF too: the counts tell only the other two apart.
  case $encoding in
    CP866) [ "$dos" -gt $((win * 5)) ] && out=DOS || out=Windows ;;
    CP1251) [ "$win" -gt $((dos * 5)) ] && out=Windows || out=DOS ;;
  esac
  [ "$encoding" = UTF-8 ] || expect "$encoding text: the counts ($dos, $win) say $encoding" \
    "$( [ "$encoding" = CP866 ] && echo DOS || echo Windows)"
done
mv dos.txt letter.txt

# A folder of files, quiet: DOS names in upper case, names with blanks, one beginning with a
# blank, all converted and nothing printed; the files beside them that are not text left.
folder='(for f in *.[tT][xX][tT]; do echo "win/$f" | kirdeco "./$f" >/dev/null || exit; done)'
names='a.txt DOC001.TXT Mixed.Txt b_c.txt _lead.txt'
mkdir folder && for f in $names; do cp letter.txt "folder/$(echo "$f" | tr _ ' ')"; done
cp letter.txt folder/notes.doc
cd folder || exit 1
if run 'mkdir -p win' && run "$folder"; then
  out="[$out$(cat "$work/stderr")] status $status"
  expect "a folder, quietly: nothing printed, status 0" "[] status 0"
  for f in $names; do
    f=$(echo "$f" | tr _ ' ')
    out=$(iconv -f CP1251 -t UTF-8 "win/$f" 2>&1)
    expect "a folder: win/$f converted" "$win_utf8"
  done
  out=$(ls win | grep -c doc)
  expect "a folder: other files left" 0
  # A failure stops the loop at once, with a non-zero status and one line naming the file.
  rm -rf win && mkdir -p win/DOC001.TXT
  run "$folder"
  out="status $status, $(ls win | tr '\n' ' ')$(grep -c DOC001.TXT "$work/stderr") of $(wc -l <"$work/stderr") lines name it"
  expect "a folder: the first failure stops it" "status 1,  lead.txt DOC001.TXT 1 of 1 lines name it"
fi
cd .. || exit 1

# Troubleshooting: the lines that hold Ё, ё, № and frames, in a POSIX shell.
run "LC_ALL=C grep -n \"\$(printf '[\\360\\361\\374]')\" letter.txt | iconv -f CP866 -t UTF-8   # Ё ё №" &&
  expect "the lines with Ё, ё and №" "$dos_lines_yo"
run "LC_ALL=C grep -n \"\$(printf '[\\260-\\337]')\" letter.txt | iconv -f CP866 -t UTF-8      # frames" &&
  expect "the lines with frames" "$dos_lines_frame"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
