#!/usr/bin/env bash
# The Linux archive as a user of any distribution gets it: its checksum holds, it holds the
# program, the man pages and, under share/doc/kirdeco/, the README, the licence and the notice
# of the libraries inside, unpacked into a prefix it puts nothing beside bin/ and share/, and
# its program, which must need no library at all, converts in an empty chroot, keeps a
# replaced file's ACL and attributes there, and shows the dialogue on a UTF-8 terminal in its
# characters.
#
#   archive_test.sh ARCHIVE SAMPLE [EMULATOR]
#
# EMULATOR (a static qemu-user) runs a program of another processor, in the chroot too.
set -euo pipefail
archive=$(realpath "$1")
sample=$(realpath "$2")
emulator=${3:-}
[ -n "$emulator" ] && emulator=$(command -v "$emulator")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skipped=()

(cd "$(dirname "$archive")" && sha256sum --quiet -c "$archive.sha256") || fail "the checksum does not hold"
base=$(basename "$archive" .tar.gz)
expected="$base/
$base/bin/
$base/bin/kirdeco
$base/share/
$base/share/doc/
$base/share/doc/kirdeco/
$base/share/doc/kirdeco/LICENSE
$base/share/doc/kirdeco/NOTICE
$base/share/doc/kirdeco/README.md
$base/share/locale/
$base/share/locale/ru/
$base/share/locale/ru/LC_MESSAGES/
$base/share/locale/ru/LC_MESSAGES/kirdeco.mo
$base/share/man/
$base/share/man/man1/
$base/share/man/man1/kirdeco.1
$base/share/man/ru/
$base/share/man/ru/man1/
$base/share/man/ru/man1/kirdeco.1"
listed=$(tar -tzf "$archive")
[ "$listed" = "$expected" ] || fail "the archive holds:
$listed"
owners=$(tar -tvzf "$archive" | awk '{ print $2 }' | sort -u)
[ "$owners" = 0/0 ] || fail "owned by $owners, not root"
tar -xzf "$archive" -C "$work"
program=$work/$base/bin/kirdeco

# The README's recipe puts only bin/ and share/ into the prefix.
mkdir "$work/prefix"
tar -xzf "$archive" --strip-components=1 -C "$work/prefix"
top=$(ls -A "$work/prefix" | tr '\n' ' ')
[ "$top" = "bin share " ] || fail "unpacked into a prefix, it puts there: $top"
tr '\200-\257\340-\357' '\300-\377' <"$sample" >"$work/expected.txt"

# A program that the kernel runs with no loader: no program interpreter in its headers.
python3 - "$program" <<'PY' || fail "the program names a loader: it is not static"
import struct, sys
data = open(sys.argv[1], "rb").read()
is64, little = data[4] == 2, data[5] == 1
e = "<" if little else ">"
phoff, = struct.unpack_from(e + "Q", data, 32) if is64 else struct.unpack_from(e + "I", data, 28)
phentsize, phnum = struct.unpack_from(e + "HH", data, 54 if is64 else 42)
types = [struct.unpack_from(e + "I", data, phoff + i * phentsize)[0] for i in range(phnum)]
sys.exit(3 in types)  # PT_INTERP
PY

# In a root holding nothing but the program, the input (and the emulator): no library, no
# /proc, no /dev.
if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null; then
  root=$work/root
  mkdir "$root"
  cp "$program" "$root/kirdeco"
  cp "$sample" "$root/in.txt"
  in_root=(/kirdeco)
  if [ -n "$emulator" ]; then
    cp "$emulator" "$root/emulator"
    in_root=(/emulator /kirdeco)
  fi
  if ! echo /out.txt | chroot "$root" "${in_root[@]}" /in.txt >/dev/null; then
    fail "the program does not run in an empty chroot"
  elif ! cmp -s "$root/out.txt" "$work/expected.txt"; then
    fail "in an empty chroot the output is not the sample converted"
  fi
  if command -v setfacl >/dev/null && command -v setfattr >/dev/null; then
    setfacl -m u:nobody:rw- "$root/out.txt"
    setfattr -n user.kirdeco -v kept "$root/out.txt"
    before="$(getfacl -c "$root/out.txt" 2>/dev/null) $(getfattr -n user.kirdeco "$root/out.txt" 2>/dev/null)"
    echo "x" >"$root/in.txt"
    echo /out.txt | chroot "$root" "${in_root[@]}" /in.txt >/dev/null || fail "replacing in the chroot failed"
    after="$(getfacl -c "$root/out.txt" 2>/dev/null) $(getfattr -n user.kirdeco "$root/out.txt" 2>/dev/null)"
    [ "$(cat "$root/out.txt")" = "$(printf 'x\r')" ] || fail "the replaced file is not the new output"
    [ "$after" = "$before" ] || fail "the replaced file's ACL and attribute were not kept: $after"
  else
    skipped+=("setfacl or setfattr not found (Debian: acl attr): the ACL and attributes are not checked")
  fi
else
  skipped+=("chroot needs root: the program is not run in an empty root")
fi

# On a pseudo-terminal in a UTF-8 locale that is not installed, the texts shown are the
# CP866 ones, redirected, in UTF-8 (the terminal turning each LF into CR LF).
env -i ${emulator:+"$emulator"} "$program" 2>/dev/null >"$work/texts.cp866" || true
python3 - "$program" "$work/texts.cp866" "$emulator" <<'PY' || fail "the dialogue on a UTF-8 terminal"
import os, pty, sys
program, texts, emulator = sys.argv[1], sys.argv[2], sys.argv[3]
expected = open(texts, "rb").read().decode("cp866").replace("\n", "\r\n").encode()
pid, fd = pty.fork()
if pid == 0:
    argv = ([emulator] if emulator else []) + [program]
    os.execve(argv[0], argv, {"LANG": "ru_RU.UTF-8"})
shown = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
os.waitpid(pid, 0)
if shown != expected:
    print("the terminal showed", shown, "not", expected)
    sys.exit(1)
PY

for why in "${skipped[@]}"; do echo "skipped: $why"; done
[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
[ ${#skipped[@]} = 0 ] && echo "ok: the archive"
exit 0
