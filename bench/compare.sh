#!/usr/bin/env bash
# Times kirdeco against cat, a plain read/write copy (dd bs=1M), the write floor, tr and
# iconv as a user waits for them: every tool is started the same way, `sh -c 'exec TOOL
# ...'`, with the creation of its output inside the timing; the tools take turns, round
# after round, and each run starts after `sync`. Prints medians and minimums, the ratios to
# cat and to dd, and the peak resident memory. The floor is what writing the output costs
# at least: the file reserved with fallocate, then 1 MiB write()s of one buffer.
#
# The tables run on tmpfs, where no write reaches a disk, and again on the disk, where the
# program flushes its output and the baselines are the durable floor, what making the
# output survive a power cut costs at least in one process (its bytes written in 1 MiB
# write()s, then fdatasync; replacing, written to a new file, flushed, renamed over the old
# one and the directory flushed), and a copy flushed by the shell (`cat in > out && sync
# out`); a series of sizes from 1 KB to 1 GB runs on both, each size new and replacing, with
# tr and iconv beside.
#
# Small files are all start-up, which a shell's own start would blur: their rows are timed
# again with each tool started directly by a launcher (bench/launch.c, posix_spawn) beside
# the start-up limit, a static C program that only reads, maps the bytes, adds the CRs and
# writes, and the same program linked dynamically (limit-dyn), as Debian links the package's
# program: what loading the shared C library costs every start.
#
#   bench/compare.sh [--arm64] [--figures FILE] [kirdeco binary] [size in MB] [rounds]
#                    [largest size of the series] [tmpfs directory] [disk directory]
#
# The largest size is one of 1K 16K 256K 1M 4M 16M 64M 256M 1G (the default), or 0 for no
# series. Needs python3, bc, a C compiler (cc) with a static C library, a C++ compiler (c++),
# taskset and /usr/bin/time.
#
# --arm64: on an arm64 machine, with the program of the arm64 build or of the arm64 archive
# (a static program runs on any distribution). It refuses to run elsewhere: under qemu-user
# the times say nothing of an arm64 processor's.
#
# --figures FILE: the series' medians also written to FILE, a line each: the file system,
# the size in bytes, the tool and its median microseconds (bench/plot.sh draws them).
set -euo pipefail

if [ "${1:-}" = --arm64 ]; then
  shift
  if [ "$(uname -m)" != aarch64 ]; then
    echo "compare.sh: --arm64 times an arm64 processor; this one is $(uname -m)" >&2
    exit 1
  fi
fi
figures=/dev/null
if [ "${1:-}" = --figures ]; then
  figures=$(realpath "$2")
  : >"$figures"
  shift 2
fi

missing=()
for tool in python3 bc cc c++ taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "compare.sh: not found: ${missing[*]} (Debian: python3 bc gcc libc6-dev g++ util-linux time)" >&2
  exit 1
fi

K=$(realpath "${1:-build/release/kirdeco}")
size_mb=${2:-200}
rounds=${3:-13}
largest=${4:-1G}
tmpfs=${5:-/dev/shm}
disk=${6:-${TMPDIR:-/var/tmp}}
[ "$(stat -f -c %T "$tmpfs")" = tmpfs ] || { echo "compare.sh: $tmpfs is not a tmpfs" >&2; exit 1; }
small_runs=100  # launches of each tool a round on the small file, where start-up is all
W=$(mktemp -d "$tmpfs/compare.XXXXXX")
D=$(mktemp -d "$disk/compare.XXXXXX")
trap 'rm -rf "$W" "$D"' EXIT
export K W

# The floor: the output's size reserved, then written in 1 MiB write()s of one buffer.
cat >"$W/floor.cpp" <<'CPP'
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
int main(int, char** argv) {
  struct stat st;
  if (stat(argv[1], &st) != 0) return 1;
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || (st.st_size > 0 && fallocate(fd, 0, 0, st.st_size) != 0)) return 1;
  static char buffer[1 << 20];
  std::memset(buffer, 'x', sizeof buffer);
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = write(fd, buffer, left < off_t(sizeof buffer) ? left : sizeof buffer);
    if (n <= 0) return 1;
    left -= n;
  }
  return close(fd) != 0;
}
CPP
c++ -O2 -Wl,--as-needed -o "$W/floor" "$W/floor.cpp"
export F=$W/floor

# The durable floor: FROM's bytes (the program's output, made beforehand) written to TO in
# 1 MiB write()s and flushed; with a third argument, written to a new file beside TO,
# flushed, renamed over TO and the directory flushed, as a replacement must.
cat >"$W/durable.c" <<'C'
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  static char buffer[1 << 20];
  char temporary[4096], directory[4096];
  snprintf(temporary, sizeof temporary, "%s.new", argv[2]);
  const int from = open(argv[1], O_RDONLY);
  const int to = open(argc > 3 ? temporary : argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (from < 0 || to < 0) return 1;
  for (ssize_t n; (n = read(from, buffer, sizeof buffer)) != 0;)
    if (n < 0 || write(to, buffer, n) != n) return 1;
  if (fdatasync(to) != 0 || close(to) != 0) return 1;
  if (argc < 4) return 0;
  if (rename(temporary, argv[2]) != 0) return 1;
  snprintf(directory, sizeof directory, "%s", argv[2]);
  const int dir = open(dirname(directory), O_RDONLY | O_DIRECTORY);
  return dir < 0 || fsync(dir) != 0 || close(dir) != 0;
}
C
cc -O2 -o "$W/durable" "$W/durable.c"
export DF=$W/durable

# The start-up limit: what converting a small file costs at least, a static C program that
# reads the input, maps CP866 to CP1251, gives each lone LF its CR and writes a new output.
cat >"$W/limit.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  static unsigned char in[1 << 16], out[2 << 16];
  const int from = argc == 3 ? open(argv[1], O_RDONLY) : -1;
  const ssize_t n = from >= 0 ? read(from, in, sizeof in) : -1;
  if (n < 0) return 1;
  size_t m = 0;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (c == '\n' && (i == 0 || in[i - 1] != '\r')) out[m++] = '\r';
    out[m++] = c >= 0x80 && c < 0xB0 ? c + 0x40 : c >= 0xE0 && c < 0xF0 ? c + 0x10 : c;
  }
  const int to = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return to < 0 || write(to, out, m) != (ssize_t)m || close(to) != 0;
}
C
cc -O2 -static -o "$W/limit" "$W/limit.c"
cc -O2 -o "$W/limit-dyn" "$W/limit.c"
cc -O2 -o "$W/launch" "$(dirname "$(realpath "$0")")/launch.c"
export L=$W/limit

# A seeded text: Russian words with some ASCII and numbers, CR LF lines of about 70 bytes.
# text FILE BYTES
text() {
  python3 - "$1" "$2" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(866)
letters = bytes(range(0x80, 0xB0)) + bytes(range(0xE0, 0xF0))
words = [bytes(rng.choice(letters) for _ in range(rng.randint(2, 11))) for _ in range(4000)]
words += [b"DOS", b"1991", b"README", b"ok", b"(c)", b"Windows", b"12.03", b"-"]
chunk = bytearray()
while len(chunk) < 4 << 20:
    line = b" ".join(rng.choice(words) for _ in range(rng.randint(6, 12)))
    chunk += line + (b"," if rng.random() < 0.1 else b"") + b"\r\n"
with open(path, "wb") as f:
    for _ in range(size // len(chunk)):
        f.write(chunk)
    rest = chunk[: size % len(chunk)]
    f.write(rest[: rest.rfind(b"\r\n") + 2])  # end on a whole line
PY
}
text "$W/crlf.txt" $((size_mb << 20))
tr -d '\r' <"$W/crlf.txt" >"$W/lf.txt"
head -c 2048 "$W/crlf.txt" | sed '$d' >"$W/small.txt"  # whole lines, under 2 KB
head -c 65536 "$W/crlf.txt" | sed '$d' >"$W/small64.txt"  # and under 64 KB
head -c 4194304 "$W/crlf.txt" | sed '$d' >"$W/crlf4.txt"  # and under 4 MB
tr -d '\r' <"$W/crlf4.txt" >"$W/lf4.txt"

# What the durable floor writes: the program's output of FILE.txt, in FILE.want.
want() {
  echo "${1%.txt}.want" >"$W/want.name"
  "$K" "$1" <"$W/want.name" >/dev/null
}
for file in crlf lf crlf4 lf4; do want "$W/$file.txt"; done

# The one processor of the one-processor table: the last this script may run on.
cpu=$(taskset -cp $$ | sed 's/.*: //; s/.*[,-]//')
export cpu

# How each tool is started on input $1 and output $2; kirdeco is typed the name in file $3.
declare -A command=(
  [kirdeco]='exec "$K" "$1" <"$3" >/dev/null'
  [cat]='exec cat "$1" >"$2"'
  [dd]='exec dd bs=1M status=none <"$1" >"$2"'
  [floor]='exec "$F" "$1" "$2"'
  [cat+sync]='cat "$1" >"$2" && exec sync "$2"'
  [durable]='exec "$DF" "${1%.txt}.want" "$2"'
  [durable-r]='exec "$DF" "${1%.txt}.want" "$2" replace'
  [tr]='exec tr "\200-\257\340-\357" "\300-\377" <"$1" >"$2"'
  [iconv]='exec iconv -f CP866 -t CP1251 "$1" >"$2"'
  [kirdeco@1]='exec taskset -c "$cpu" "$K" "$1" <"$3" >/dev/null'
  [cat@1]='exec taskset -c "$cpu" cat "$1" >"$2"'
  [limit]='exec "$L" "$1" "$2"'
  [limit-dyn]='exec "$L-dyn" "$1" "$2"'
)
# The same started directly, RUNS times, by the launcher, which prints the mean microseconds
# of a run: direct TOOL RUNS INPUT.
direct() {
  local out=$R/out/%d
  case $1 in
    kirdeco) "$W/launch" "$2" -i "$R/name/%d" "$K" "$3" ;;
    cat) "$W/launch" "$2" -o "$out" cat "$3" ;;
    tr) "$W/launch" "$2" -i "$3" -o "$out" tr '\200-\257\340-\357' '\300-\377' ;;
    floor) "$W/launch" "$2" "$F" "$3" "$out" ;;
    limit) "$W/launch" "$2" "$L" "$3" "$out" ;;
    limit-dyn) "$W/launch" "$2" "$L-dyn" "$3" "$out" ;;
  esac
}
starter=shell  # or direct
# The outputs are written in $R/out, to the names in $R/name: on tmpfs, then on the disk.
for R in "$W" "$D"; do
  mkdir "$R/out" "$R/name"
  for ((i = 0; i < small_runs; i++)); do echo "$R/out/$i" >"$R/name/$i"; done
done
R=$W
launch() { sh -c "${command[$1]}" sh "$2" "$R/out/${3:-0}" "$R/name/${3:-0}"; }

usec() { local t=${EPOCHREALTIME/[.,]/}; echo "${t#0}"; }

# median and minimum of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -n | head -n 1; }

peak_kib() { /usr/bin/time -f %M sh -c "${command[$1]}" sh "$2" "$R/out/0" "$R/name/0" 2>&1 >/dev/null | tail -n 1; }

# measure FILE MODE RUNS TOOL...: the median and minimum microseconds of each tool, in med
# and min. MODE "new" removes the output before each run, "replace" leaves the one the run
# before wrote; RUNS launches, each to an output of its own, make one timing.
declare -A med min
measure() {
  local file=$1 mode=$2 runs=$3
  shift 3
  local tools=("$@") tool r i t0 t1
  declare -A times
  launch kirdeco "$file"  # the page cache holds the input
  for ((r = 0; r < rounds; r++)); do
    for tool in "${tools[@]}"; do
      [ "$mode" = new ] && rm -f "$R"/out/*
      sync  # nothing of the run before is still to be written
      if [ "$starter" = direct ]; then
        t0=$(direct "$tool" "$runs" "$file")
        times[$tool]+="${t0%.*} "
        continue
      fi
      t0=$(usec)
      for ((i = 0; i < runs; i++)); do launch "$tool" "$file" "$i"; done
      t1=$(usec)
      times[$tool]+="$(((t1 - t0) / runs)) "
    done
  done
  for tool in "${tools[@]}"; do
    med[$tool]=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
    min[$tool]=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | minimum)
  done
}

ratio() { printf '%5.2f' "$(bc -l <<<"$1 / $2")"; }

# table TITLE FILE MODE RUNS UNIT BASES TOOL...: measures the tools and prints their table,
# with the ratios to each tool of BASES.
table() {
  local title=$1 file=$2 mode=$3 runs=$4 unit=$5 bases=$6
  shift 6
  local tools=("$@") tool base
  measure "$file" "$mode" "$runs" "${tools[@]}"
  printf '\n%s (%s, %s rounds%s, on %s)\n' "$title" "$(du -h --apparent-size "$file" | cut -f1)" \
    "$rounds" "$( ((runs > 1)) && echo ", $runs runs a round")$([ "$starter" = direct ] &&
    echo ", started directly")" "$(stat -f -c %T "$R")"
  local header="| tool      | median $unit | min $unit" rule='|-----------|----------:|-------:'
  for base in $bases; do
    header+=" | median / $base | min / $base"
    rule+='|------:|------:'
  done
  printf '%s | peak RSS KiB |\n%s|-------------:|\n' "$header" "$rule"
  local scale=1000
  [ "$unit" = us ] && scale=1
  for tool in "${tools[@]}"; do
    printf '| %-9s | %9.1f | %6.1f' "$tool" "$(bc -l <<<"${med[$tool]} / $scale")" \
      "$(bc -l <<<"${min[$tool]} / $scale")"
    for base in $bases; do
      printf ' | %s | %s' "$(ratio "${med[$tool]}" "${med[$base]}")" \
        "$(ratio "${min[$tool]}" "${min[$base]}")"
    done
    printf ' | %12s |\n' "$(peak_kib "$tool" "$file")"
  done
}

# series: kirdeco against cat, the floor, tr and iconv on files of 1 KB up to the largest
# size, in $R, with a new output and replacing the one the run before wrote; on a disk
# against the durable floor and a flushed copy too, and the LF-only text, whose output
# outgrows the reservation. Small files are launched many times a timing. The medians of
# the new outputs go to the figures file.
series() {
  local sizes=(1K 16K 256K 1M 4M 16M 64M 256M 1G) size bytes runs tools tool disk= fs
  [ "$largest" = 0 ] && return
  fs=$(findmnt -n -f -o FSTYPE -T "$R" || stat -f -c %T "$R")
  tools=(kirdeco cat floor tr iconv)
  [ "$fs" = tmpfs ] || { tools+=(durable cat+sync); disk=1; }
  printf '\nSizes, CR LF file (%s rounds, medians, on %s)\n' "$rounds" "$fs"
  printf '| size | kirdeco ms | cat ms | floor ms | tr ms | iconv ms | kirdeco / cat | kirdeco / floor |%s replacing: kirdeco / cat |%s\n' \
    "${disk:+ durable ms | kirdeco / durable | kirdeco / cat+sync |}" \
    "${disk:+ replacing: kirdeco / durable | LF-only: kirdeco / durable |}"
  printf '|-----:|----------:|-------:|---------:|------:|---------:|------:|------:|%s------:|%s\n' \
    "${disk:+-----------:|------:|------:|}" "${disk:+------:|------:|}"
  for size in "${sizes[@]}"; do
    bytes=$(numfmt --from=iec "$size")
    text "$W/sized.txt" "$bytes"
    [ -n "$disk" ] && want "$W/sized.txt"
    runs=1
    ((bytes <= 256 << 10)) && runs=20
    measure "$W/sized.txt" new "$runs" "${tools[@]}"
    for tool in "${tools[@]}"; do echo "$fs $bytes $tool ${med[$tool]}" >>"$figures"; done
    printf '| %4s |' "$size"
    for tool in kirdeco cat floor tr iconv; do printf ' %.2f |' "$(bc -l <<<"${med[$tool]} / 1000")"; done
    printf ' %s | %s |' "$(ratio "${med[kirdeco]}" "${med[cat]}")" "$(ratio "${med[kirdeco]}" "${med[floor]}")"
    [ -n "$disk" ] && printf ' %.2f | %s | %s |' "$(bc -l <<<"${med[durable]} / 1000")" \
      "$(ratio "${med[kirdeco]}" "${med[durable]}")" "$(ratio "${med[kirdeco]}" "${med[cat+sync]}")"
    measure "$W/sized.txt" replace "$runs" kirdeco cat ${disk:+durable-r}
    printf ' %s |' "$(ratio "${med[kirdeco]}" "${med[cat]}")"
    if [ -n "$disk" ]; then
      printf ' %s |' "$(ratio "${med[kirdeco]}" "${med[durable-r]}")"
      tr -d '\r' <"$W/sized.txt" >"$W/sized-lf.txt"
      want "$W/sized-lf.txt"
      measure "$W/sized-lf.txt" new "$runs" kirdeco durable
      printf ' %s |' "$(ratio "${med[kirdeco]}" "${med[durable]}")"
    fi
    echo
    rm -f "$W"/sized*
    [ "$size" = "$largest" ] && break
  done
}

# small: the small files' rows again with each tool started directly, in $R (on tmpfs, where
# none of them flushes).
small() {
  starter=direct
  table "Small CR LF file, new output" "$W/small.txt" new "$small_runs" us \
    "cat floor limit limit-dyn" kirdeco cat tr floor limit limit-dyn
  table "Small CR LF file, replacing the output of the run before" "$W/small.txt" replace \
    "$small_runs" us "cat limit limit-dyn" kirdeco cat limit limit-dyn
  table "64 KB CR LF file, replacing the output of the run before" "$W/small64.txt" replace \
    "$small_runs" us "cat limit limit-dyn" kirdeco cat limit limit-dyn
  starter=shell
}

table "CR LF file, new output" "$W/crlf.txt" new 1 ms "cat dd floor" kirdeco cat dd floor tr iconv
launch kirdeco "$W/crlf.txt" 0
launch tr "$W/crlf.txt" 1
if cmp -s "$R/out/0" "$R/out/1"; then echo "kirdeco's output equals tr's: yes"; else echo "kirdeco's output equals tr's: NO"; exit 1; fi

table "LF-only file (every line gains a CR), new output" "$W/lf.txt" new 1 ms "cat dd floor" \
  kirdeco cat dd floor
table "CR LF file, replacing the output of the run before" "$W/crlf.txt" replace 1 ms "cat dd" \
  kirdeco cat dd
table "Small CR LF file, new output" "$W/small.txt" new "$small_runs" us "tr cat" kirdeco tr cat
table "CR LF file, new output, on processor $cpu alone (taskset)" "$W/crlf.txt" new 1 ms "cat@1" \
  kirdeco@1 cat@1
small
series

R=$D
table "CR LF file, new output" "$W/crlf.txt" new 1 ms "durable cat cat+sync" kirdeco durable cat \
  cat+sync floor
table "CR LF file, replacing the output of the run before" "$W/crlf.txt" replace 1 ms \
  "durable-r cat cat+sync" kirdeco durable-r cat cat+sync
table "LF-only file, new output" "$W/lf.txt" new 1 ms "durable" kirdeco durable
table "LF-only file, replacing the output of the run before" "$W/lf.txt" replace 1 ms \
  "durable-r" kirdeco durable-r
for file in "CR LF:crlf4" "LF-only:lf4"; do
  table "${file%:*} 4 MB file, new output" "$W/${file#*:}.txt" new 1 ms "durable" kirdeco durable
  table "${file%:*} 4 MB file, replacing the output of the run before" "$W/${file#*:}.txt" \
    replace 1 ms "durable-r" kirdeco durable-r
done
table "Small CR LF file, new output" "$W/small.txt" new "$small_runs" us "tr cat" kirdeco tr cat
series
R=$W

rm -f "$W"/*.txt "$W"/*.want "$W"/out/*
head -c "${size_mb}M" /dev/zero | tr '\0' '\n' >"$W/lines.txt"
printf '\nPeak RSS of kirdeco on %s MB of empty LF lines (the output is twice as long): %s KiB\n' \
  "$size_mb" "$(peak_kib kirdeco "$W/lines.txt")"
rm -f "$W/lines.txt" "$W"/out/*
head -c 1G /dev/zero | tr '\0' '\240' >"$W/line.txt"
printf 'Peak RSS of kirdeco on a 1 GiB file of one line without a line end: %s KiB\n' \
  "$(peak_kib kirdeco "$W/line.txt")"
