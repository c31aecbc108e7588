#!/usr/bin/env bash
# The program on the media old DOS files come on, as FUSE mounts them here: FAT (fusefat),
# exFAT (exfat-fuse, on a loop device) and NTFS (ntfs-3g), each on a small image of its own.
# On each: a new output is made and an existing one replaced, whole and with nothing beside
# them; where names ignore case, the input typed in other letters is refused as the input; on
# a full medium the old output is kept and nothing is left. A medium that cannot be mounted
# here is named with the reason; where none can, the test is skipped.
#
#   media_test.sh PROGRAM
set -uo pipefail
program=$(realpath "$1")
export LC_ALL=C PATH=$PATH:/usr/sbin:/sbin  # English failure lines; mkfs for any user
work=$(mktemp -d "${TMPDIR:-/tmp}/kirdeco-media.XXXXXX")
mounted=()
loop=
cleanup() {
  local dir
  for dir in "${mounted[@]}"; do fusermount -u "$dir" 2>/dev/null || umount "$dir" 2>/dev/null; done
  [ -z "$loop" ] || losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ran=()
missing=()

# CR LF lines of CP866 letters, and what they become.
lines() { awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "%07d \200\201\202 \240\241\242 \340\341\342\r\n", i }'; }
lines 20 >"$work/small.in"
tr '\200-\257\340-\357' '\300-\377' <"$work/small.in" >"$work/small.new"
lines 500000 >"$work/big.in"  # 10 MB, more than a medium holds
printf 'the old output\r\n' >"$work/old"

# convert INPUT OUTPUT: runs the program, its failure line in $work/err; sets status.
convert() {
  echo "$2" | "$program" "$1" >/dev/null 2>"$work/err"
  status=$?
}

# mount_medium NAME DIR: makes an image and mounts it at DIR, or says why it cannot (run in
# this shell, so that the loop device it sets up is detached at the end).
mount_medium() {
  local image=$work/$1.img
  truncate -s 8M "$image"
  case $1 in
    fusefat)
      mkfs.vfat "$image" >/dev/null && fusefat -o rw+ "$image" "$2" >/dev/null 2>&1 ;;
    ntfs-3g)
      mkntfs -F -Q "$image" >/dev/null 2>&1 && ntfs-3g "$image" "$2" 2>/dev/null ;;
    exfat-fuse)
      # It needs a block device, which only root can make of an image.
      [ "$(id -u)" = 0 ] || { echo "exfat-fuse needs a loop device, which only root can set up"; return 1; }
      mkfs.exfat "$image" >/dev/null && loop=$(losetup -f --show "$image" 2>/dev/null) ||
        { echo "no loop device"; return 1; }
      mount.exfat-fuse "$loop" "$2" >/dev/null 2>&1 ;;
  esac || { echo "$1 could not mount its image"; return 1; }
}

# listing DIR: its names, one a line.
listing() { ls -A "$1"; }

try_medium() {  # NAME PROGRAM(S) CASE-INSENSITIVE(yes/no)
  local name=$1 tool=$2 folds=$3 dir=$work/$1 why before
  command -v "$tool" >/dev/null || { missing+=("$name: $tool not found (Debian: $name)"); return; }
  mkdir "$dir"
  if ! mount_medium "$name" "$dir" >"$work/why"; then
    why=$(cat "$work/why")
    missing+=("$name: ${why:-could not mount}")
    return
  fi
  mounted+=("$dir")
  ran+=("$name")

  before=$(listing "$dir")
  convert "$work/small.in" "$dir/NEW.TXT"
  [ "$status" = 0 ] || fail "$name: a new output: exit $status, $(cat "$work/err")"
  cmp -s "$work/small.new" "$dir/NEW.TXT" || fail "$name: a new output is not the converted input"
  [ "$(listing "$dir")" = "$(printf '%s\n' $before NEW.TXT | sed '/^$/d' | sort)" ] ||
    fail "$name: after a new output the medium holds: $(listing "$dir" | tr '\n' ' ')"

  cp "$work/old" "$dir/OUT.TXT"
  before=$(listing "$dir")
  convert "$work/small.in" "$dir/OUT.TXT"
  [ "$status" = 0 ] || fail "$name: replacing an output: exit $status, $(cat "$work/err")"
  cmp -s "$work/small.new" "$dir/OUT.TXT" || fail "$name: a replaced output is not the converted input"
  [ "$(listing "$dir")" = "$before" ] || fail "$name: after a replacement the medium holds: $(listing "$dir" | tr '\n' ' ')"

  if [ "$folds" = yes ]; then
    cp "$work/small.in" "$dir/doc.txt"
    convert "$dir/doc.txt" "$dir/DOC.TXT"
    [ "$status" = 1 ] && [ "$(cat "$work/err")" = "kirdeco: $dir/DOC.TXT: is the input file" ] ||
      fail "$name: the input typed in capitals: exit $status, $(cat "$work/err")"
    cmp -s "$work/small.in" "$dir/doc.txt" || fail "$name: the input typed in capitals was changed"
    rm -f "$dir/doc.txt"
  fi

  before=$(listing "$dir")
  convert "$work/big.in" "$dir/OUT.TXT"
  # One line with the system's reason (fusefat's is "Operation not permitted").
  [ "$status" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] && grep -q "^kirdeco: $dir/OUT.TXT: [^:]*$" "$work/err" ||
    fail "$name: a full medium: exit $status, $(cat "$work/err")"
  cmp -s "$work/small.new" "$dir/OUT.TXT" || fail "$name: on a full medium the old output was not kept"
  [ "$(listing "$dir")" = "$before" ] || fail "$name: on a full medium it holds: $(listing "$dir" | tr '\n' ' ')"
}

if [ ! -c /dev/fuse ] || [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  echo "skipped: /dev/fuse cannot be used here, so no medium can be mounted"
  exit 0
fi
try_medium fusefat fusefat yes
try_medium exfat-fuse mount.exfat-fuse yes
try_medium ntfs-3g ntfs-3g no
for why in "${missing[@]}"; do echo "not tried: $why"; done
if [ ${#ran[@]} = 0 ]; then
  echo "skipped: no medium could be mounted"
  exit 0
fi
echo "tried on: ${ran[*]}"
[ "$failures" = 0 ]
