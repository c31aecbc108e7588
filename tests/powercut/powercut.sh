#!/usr/bin/env bash
# Power cuts around a replacement: the program replaces a 24 MiB and a 600 KiB output on
# an ext4, xfs, btrfs, FAT32 (vfat) or exFAT disk of a virtual machine, the machine is killed
# at a chosen delay after the program said it was done, or at a random moment while it runs,
# and the disk is then mounted again and each output compared with the old and the new
# content.
#
# The disk is a raw image with cache=unsafe: what the guest handed to its disk survives
# the cut, what sat in its page cache does not. The guest runs under TCG, so no KVM is
# needed. Nothing here needs root.
set -euo pipefail

usage() {
  cat <<EOF
usage: $0 [-f ext4,xfs,btrfs,vfat,exfat] [-n AFTER] [-r DURING] [-j JOBS] [--long] PROGRAM

Cuts the power AFTER times per file system after the program's "done" (the delays
${delays[*]} s in turn) and DURING times at a random moment while it runs, JOBS
virtual machines at a time, and prints a table. Fails if an output is lost, or if a cut
after "done" did not keep the new output.

  -f LIST   file systems (default: ext4,xfs,btrfs,vfat,exfat)
  -n AFTER  cuts after "done" per file system (default: 16, each delay twice)
  -r DURING cuts during the run per file system (default: 4)
  -j JOBS   virtual machines at a time (default: half the processors)
  --long    -n 80 -r 20, for a report (the default is CI's short campaign)
EOF
  exit 2
}

delays=(0 0.1 0.5 1 2 5 10 30)
start_wait=180  # seconds from power on to the start, where a boot takes about 10
filesystems=ext4,xfs,btrfs,vfat,exfat
after=16
during=4
jobs=$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))
while [ $# -gt 1 ]; do
  case $1 in
    -f) filesystems=$2; shift 2 ;;
    -n) after=$2; shift 2 ;;
    -r) during=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --long) after=80 during=20; shift ;;
    *) usage ;;
  esac
done
[ $# -eq 1 ] || usage
[ -x "$1" ] || usage
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
export LC_ALL=C PATH=$PATH:/usr/sbin:/sbin  # mkfs, the checkers and modprobe, for any user

skip() {
  echo "powercut: skipped: $*" >&2
  exit 0
}
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not found (Debian: qemu-system-x86)"
kernel=$(printf '%s\n' /boot/vmlinuz-*-cloud-amd64 | sort -V | tail -n 1)
[ -e "$kernel" ] || kernel=
[ -n "$kernel" ] || skip "no /boot/vmlinuz-*-cloud-amd64 (Debian: linux-image-cloud-amd64)"
[ -r "$kernel" ] || skip "$kernel cannot be read"
version=${kernel#/boot/vmlinuz-}
if [ ! -x /bin/busybox ] || ldd /bin/busybox >/dev/null 2>&1; then
  skip "no static /bin/busybox (Debian: busybox-static)"
fi
for tool in cpio:cpio modprobe:kmod mkfs.ext4:e2fsprogs mkfs.xfs:xfsprogs mkfs.btrfs:btrfs-progs \
  mkfs.vfat:dosfstools mkfs.exfat:exfatprogs; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found (Debian: ${tool#*:})"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kirdeco-powercut.XXXXXX")
# On the way out, the cuts still running and their virtual machines are ended, each by its
# process id.
stop_all() {
  local pid
  for pid in $(jobs -p) $(cat "$work"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  wait
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
fail() {
  echo "powercut: $*" >&2
  exit 1
}

# The inputs: CR LF lines of ASCII and CP866 letters, each line numbered so that no two
# blocks are alike. The old outputs are as long, with other lines.
lines() {  # COUNT FIRST
  awk -v count="$1" -v first="$2" 'BEGIN {
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz, .-"
    alphabet = alphabet alphabet
    for (i = 0; i < count; i++) printf "%08d %s\r\n", first + i, substr(alphabet, i % 57 + 1, 53)
  }'
}
cp866() { tr 'A-Za-pq-z' '\200-\231\240-\257\340-\351'; }
cp1251() { tr '\200-\257\340-\357' '\300-\377'; }
mkdir "$work/files"
for file in big:393216 small:9600; do  # 24 MiB and 600 KiB of 64-byte lines
  name=${file%%:*} count=${file#*:}
  lines "$count" 0 | cp866 >"$work/files/$name.in"
  lines "$count" 50000000 | cp866 | cp1251 >"$work/files/$name.out"
  cp1251 <"$work/files/$name.in" >"$work/$name.new"
  echo "$work/$name.host" | "$program" "$work/files/$name.in" >/dev/null ||
    fail "the program failed on the host"
  cmp "$work/$name.new" "$work/$name.host" || fail "the program's $name output is not the expected one"
  declare "old_$name=$(sha256sum <"$work/files/$name.out" | cut -d' ' -f1)"
  declare "new_$name=$(sha256sum <"$work/$name.new" | cut -d' ' -f1)"
done
(cd "$work/files" && tar --format=ustar --owner=0 --group=0 -cf "$work/files.tar" big.in big.out small.in small.out)

# The initramfs: busybox, the program with the libraries it links and those it loads
# when it replaces a file, the init script and the modules for the disk and the file
# systems (ext4 is built into the kernel), with the character sets FAT's and exFAT's
# default mount options name.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules,etc}
cp /bin/busybox "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$program" "$root/kirdeco"
libraries() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'; }
{
  libraries "$program"
  for library in libacl.so.1 libattr.so.1; do
    # awk reads to the end: leaving early could end ldconfig by SIGPIPE, failing the pipe.
    path=$(ldconfig -p | awk -v name="$library" '$1 == name && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$path" ] || skip "$library not found (Debian: libacl1, libattr1)"
    echo "$path"
    libraries "$path"
  done
} | sort -u | while read -r library; do cp -L --parents "$library" "$root"; done
[ -f /etc/xattr.conf ] && cp /etc/xattr.conf "$root/etc/"
for module in virtio_pci virtio_blk virtio_rng xfs btrfs vfat exfat nls_cp437 nls_ascii nls_iso8859-1 \
  nls_utf8; do
  modprobe -S "$version" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r path; do
  cp "$path" "$root/modules/"
  basename "$path" >>"$root/modules/order"
done
(cd "$root" && find . | sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initrd"

# vm MODE FSTYPE IMAGE [MORE QEMU ARGUMENTS]: sets vm to the command that boots the guest,
# its console on standard output.
vm() {
  # shellcheck disable=SC2054 # the commas are qemu's
  vm=(qemu-system-x86_64 -accel tcg,thread=multi -cpu max -M q35 -smp 2 -m 1024 -nodefaults
    -display none -serial stdio -no-reboot -kernel "$kernel" -initrd "$work/initrd"
    -append "console=ttyS0 quiet panic=-1 mode=$1 fstype=$2"
    -drive "file=$3,format=raw,if=virtio,cache=unsafe" -device virtio-rng-pci "${@:4}")
}

# boot_through LOG: boots vm and waits for the guest to power off (5 minutes at most, where
# it takes seconds), the console in LOG.
boot_through() {
  timeout 300 "${vm[@]}" </dev/null >"$1" 2>&1 &
  echo $! >"$1.pid"
  wait $! || true
  rm -f "$1.pid"
}

# One template disk per file system, made by mkfs with its defaults and filled by the
# guest itself, so that no loop mount is needed.
prepare() {  # FSTYPE
  local fs=$1 image=$work/$1.img
  truncate -s 512M "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    vfat) mkfs.vfat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    *) fail "unknown file system $fs" ;;
  esac
  vm prepare "$fs" "$image" -drive "file=$work/files.tar,format=raw,if=virtio,readonly=on"
  boot_through "$work/$fs.prepare.log"
  grep -q 'kirdeco-powercut: prepared' "$work/$fs.prepare.log" || {
    cat "$work/$fs.prepare.log" >&2
    fail "$fs: the template disk could not be prepared"
  }
  # The names, as the guest tried them: refused on FAT and exFAT, taken elsewhere.
  local capitals="names capitals 0 " colon="names colon 0 "
  if [ "$fs" = vfat ] || [ "$fs" = exfat ]; then
    capitals="names capitals 1 kirdeco: /mnt/DOC.TXT: is the input file"
    colon="names colon 1 kirdeco: /mnt/a:b: is not a name its file system can hold: none of \\ : * ? \" < > | and no dot or blank at its end"
  fi
  local line
  for line in "$capitals" "$colon"; do
    tr -d '\r' <"$work/$fs.prepare.log" | grep -qxF "kirdeco-powercut: $line" ||
      fail "$fs: not \"$line\" but: $(grep 'kirdeco-powercut: names' "$work/$fs.prepare.log")"
  done
  ! grep -q 'kirdeco-powercut: names: ' "$work/$fs.prepare.log" || fail "$fs: the input typed in capitals was changed"
}

# check_fs FSTYPE IMAGE: the file system's own checker finds nothing wrong. After any cut
# FAT's checker finds the dirty bit set, the boot sector's backup and the free cluster count
# behind, and the clusters of a file that had no entry yet (fat-unclean lists those lines):
# that alone is no damage, as no file lost anything. Nor is the other program's log losing
# the line it was adding at the cut (its entry written, its new cluster not): FAT keeps no
# order between the two for any program; the outputs are judged by their bytes.
check_fs() {
  case $1 in
    ext4) e2fsck -fn "$2" ;;
    xfs) xfs_repair -n -f "$2" ;;
    btrfs) btrfs check --readonly "$2" ;;
    vfat) fsck.vfat -n "$2" ;;
    exfat) fsck.exfat -n "$2" ;;
  esac >"$2.fsck" 2>&1 && return
  [ "$1" = vfat ] &&
    ! awk '$0 == "/beside.log" { other = 1; next } other && /^  / { next } { other = 0; print }' "$2.fsck" |
      grep -q -v -f "$here/fat-unclean"
}

# run_once: boots the guest on $image and follows its console into $log, cutting the
# power as $kind and $seconds say; sets started, finished and statuses. Before the start
# the wait for a line is short, as the boot takes seconds; the run itself may take long.
run_once() {
  local fifo=$work/cut-$id.fifo
  mkfifo "$fifo"
  vm run "$fs" "$image"
  "${vm[@]}" </dev/null >"$fifo" 2>&1 &
  local qemu=$! killer='' line wait=$start_wait
  echo "$qemu" >"$log.pid"
  while IFS= read -r -t "$wait" line; do
    line=${line%$'\r'}
    printf '%s\n' "$line" >>"$log"
    case $line in
      *"kirdeco-powercut: start"*)
        started=$EPOCHREALTIME wait=900
        if [ "$kind" = during ]; then
          (sleep "$seconds" && kill -KILL "$qemu") 2>/dev/null &
          killer=$!
        fi
        ;;
      *"kirdeco-powercut: done "*)
        finished=$EPOCHREALTIME statuses=${line##*kirdeco-powercut: done }
        if [ "$kind" = after ]; then
          sleep "$seconds"
          kill -KILL "$qemu"
          break
        fi
        ;;
    esac
  done <"$fifo"
  kill -KILL "$qemu" 2>/dev/null || true  # no marker in time: the boot or the run hung
  wait "$qemu" 2>/dev/null || true
  rm -f "$log.pid"
  [ -z "$killer" ] || wait "$killer" 2>/dev/null || true
  rm -f "$fifo"
}

# One cut: ID FSTYPE KIND SECONDS, KIND "after" (SECONDS after "done") or "during"
# (SECONDS after the start). Writes $work/results/ID: fs, kind, seconds, "done" seen
# before the cut (yes/no), the run's duration, each output's class, what was left.
cut() {
  local id=$1 fs=$2 kind=$3 seconds=$4
  local image=$work/cut-$id.img log=$work/cut-$id.log
  local started='' finished='' statuses='' boot
  # A guest that does not reach the start is booted again from the same disk: nothing of
  # the program has run yet, and under emulation on a busy host a boot can hang.
  for boot in 1 2 3; do
    [ "$boot" = 1 ] || echo "powercut: $fs, cut $kind $seconds s: did not reach the start, booted again" | tee -a "$log" >&2
    cp --sparse=always "$work/$fs.img" "$image"
    run_once
    [ -z "$started" ] || break
  done

  local result="$fs $kind $seconds"
  if [ -z "$started" ]; then
    result+=" broken no-start"
  elif [ "$kind" = after ] && [ -z "$finished" ]; then
    result+=" broken no-done"
  elif [ -n "$statuses" ] && [ "$statuses" != "0 0" ]; then
    result+=" broken exit-status-${statuses// /-}"
  else
    local seen=no duration=-
    if [ -n "$finished" ]; then
      seen=yes
      duration=$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }')
    fi
    vm check "$fs" "$image"
    for boot in 1 2 3; do  # a hung boot again, as above: a check may mount the disk twice
      boot_through "$log.check"
      ! grep -q 'kirdeco-powercut: checked' "$log.check" || break
      echo "powercut: $fs, cut $kind $seconds s: the check did not end, booted again" | tee -a "$log" >&2
    done
    if ! grep -q 'kirdeco-powercut: checked' "$log.check"; then
      result+=" broken no-check"
    else
      result+=" $seen $duration $(classify big "$log.check") $(classify small "$log.check")"
      local left
      left=$(sed -n 's/.*kirdeco-powercut: left //p' "$log.check" | tr -d '\r' |
        awk -v whole="$old_big $new_big $old_small $new_small" '
          { printf "%s%s:%s:%s", sep, $1, $2, index(whole, $3) && $3 != "" ? "whole" : "partial"; sep = "," }')
      result+=" ${left:--}"
      check_fs "$fs" "$image" && result+=" fs-clean" || result+=" fs-damaged"
    fi
  fi
  echo "$result" >"$work/results/$id"
  case $result in *broken* | *fs-damaged*) ;; *) rm -f "$image" "$image.fsck" ;; esac
}

# classify NAME CHECKLOG: old, new or lost-WHAT.
classify() {
  local name=$1 old new line size sum nuls
  eval "old=\$old_$1 new=\$new_$1"
  line=$(tr -d '\r' <"$2" | sed -n "s/.*kirdeco-powercut: file $name.out //p")
  read -r size sum nuls <<<"$line"
  if [ "$size" = missing ]; then echo lost-missing
  elif [ "$sum" = "$old" ]; then echo old
  elif [ "$sum" = "$new" ]; then echo new
  elif [ "$size" = 0 ]; then echo lost-empty
  elif [ "$nuls" = "$size" ]; then echo lost-zero-filled
  elif [ "$nuls" != 0 ]; then echo lost-partly-zero-filled
  else echo lost-other; fi
}

IFS=, read -r -a fslist <<<"$filesystems"
for fs in "${fslist[@]}"; do prepare "$fs" & done
wait_all() { while [ -n "$(jobs -rp)" ]; do wait -n || fail "a job failed"; done; }
wait_all
mkdir "$work/results"

# start ID FSTYPE KIND SECONDS: one cut in the background, no more than $jobs at a time.
start() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || fail "a cut failed"; done
  cut "$@" &
}
echo "powercut: $program on ${fslist[*]}, $after cuts after \"done\" and $during during the run each, $jobs at a time"
begin=$SECONDS
id=0
for fs in "${fslist[@]}"; do
  for ((i = 0; i < after; i++)); do start $((id++)) "$fs" after "${delays[i % ${#delays[@]}]}"; done
done
wait_all
# The cuts during the run fall at random within the shortest time the runs above took
# from the start to "done".
for fs in "${fslist[@]}"; do
  shortest=$(awk -v fs="$fs" '$1 == fs && $4 == "yes" && (min == "" || $5 < min) { min = $5 }
                              END { print min + 0 }' "$work"/results/*)
  for ((i = 0; i < during; i++)); do
    start $((id++)) "$fs" during "$(awk -v r="$RANDOM" -v t="$shortest" 'BEGIN { printf "%.2f", r / 32768 * t }')"
  done
done
wait_all

# Each cut that lost an output, or after "done" did not keep the new one, or left a
# temporary file that is neither whole output where the file system has unnamed files, or a
# file system its checker finds damaged, or did not run to the check, fails the campaign.
# FAT and exFAT have no unnamed files: the new file has its temporary name from the start,
# and a cut during the run leaves it as far as it got.
failed=0
for result in "$work"/results/*; do
  read -r fs kind seconds seen duration big small left fsck <"$result"
  if [ "$seen" = broken ]; then
    echo "powercut: $fs, cut $kind $seconds s: $duration (logs: $work/cut-${result##*/}.log*), its console:" >&2
    tail -n 20 "$work/cut-${result##*/}.log" | sed 's/^/  /' >&2
  elif [[ "$big $small" = *lost* || ("$seen" = yes && "$big $small" != "new new") ||
          ("$left" = *:partial* && "$fs" != *fat) || "$fsck" != fs-clean ]]; then
    echo "powercut: $fs, cut $kind $seconds s: big $big, small $small, left $left, $fsck" >&2
  else
    continue
  fi
  failed=1
done

# The table: a cut counts as lost if either output is, else as old if either is old.
echo
echo '| file system | cuts after "done" | old kept whole | new kept whole | lost | cuts during the run: old / new / lost | `.kirdeco-*` left: whole / partial |'
echo '|---|---:|---:|---:|---:|---:|---:|'
cat "$work"/results/* | awk -v order="${fslist[*]}" '
  $4 == "broken" { next }
  {
    phase = $4 == "yes" ? "after" : "during"
    class = ($6 $7) ~ /lost/ ? "lost" : ($6 $7) ~ /old/ ? "old" : "new"
    n[$1, phase]++
    n[$1, phase, class]++
    if ($8 != "-")
      for (i = split($8, names, ","); i > 0; i--) left[$1, names[i] ~ /:whole$/ ? "whole" : "partial"]++
    if (class == "lost" && phase == "after")
      for (i = 6; i <= 7; i++)
        if ($i ~ /^lost/) lost[$1, (i == 6 ? "big " : "small ") substr($i, 6)]++
  }
  END {
    count = split(order, fslist, " ")
    for (f = 1; f <= count; f++) {
      fs = fslist[f]
      detail = ""
      for (key in lost) {
        split(key, part, SUBSEP)
        if (part[1] == fs) detail = detail (detail == "" ? "" : ", ") lost[key] " " part[2]
      }
      printf "| %s | %d | %d | %d | **%d**%s | %d: %d / %d / %d | %d / %d |\n", fs, n[fs, "after"],
        n[fs, "after", "old"], n[fs, "after", "new"], n[fs, "after", "lost"],
        detail == "" ? "" : " (" detail ")", n[fs, "during"], n[fs, "during", "old"],
        n[fs, "during", "new"], n[fs, "during", "lost"], left[fs, "whole"], left[fs, "partial"]
    }
  }'
boots=$(cat "$work"/cut-*.log | grep -c "booted again" || true)
echo "powercut: $((SECONDS - begin)) s of cuts, $boots boots that did not reach the start done again"
if [ "$failed" = 1 ]; then
  trap - EXIT
  rm -rf "$work"/{files,files.tar,root,initrd,*.new,*.host}
  for fs in "${fslist[@]}"; do rm -f "$work/$fs.img"; done
  echo "powercut: FAILED; the logs, and the images the checkers found damaged, are in $work" >&2
  exit 1
fi
