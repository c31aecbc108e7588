#!/usr/bin/env bash
# Times kirdeco against cat, tr and iconv on a large CP866 text, in interleaved rounds,
# and prints the medians, the ratios to kirdeco and the peak resident memory of each.
# Every timed run starts after `sync`; it writes a new output file, or (in the last
# table) replaces the one the run before it wrote.
#
#   bench/compare.sh [kirdeco binary] [size in MB] [rounds]
#
# Needs python3 and /usr/bin/time (Debian's package "time").
set -euo pipefail

kirdeco=$(realpath "${1:-build/release/kirdeco}")
size_mb=${2:-200}
rounds=${3:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A seeded text: Russian words with some ASCII and numbers, CR LF lines of about 70 bytes.
python3 - "$work/crlf.txt" "$size_mb" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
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
tr -d '\r' <"$work/crlf.txt" >"$work/lf.txt"

run_kirdeco() { echo "$work/out" | "$kirdeco" "$1" >/dev/null; }
run_cat() { cat "$1" >"$work/out"; }
run_tr() { tr '\200-\257\340-\357' '\300-\377' <"$1" >"$work/out"; }
run_iconv() { iconv -f CP866 -t CP1251 "$1" >"$work/out"; }

now() { date +%s%N; }

# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peak_kib() {
  local tool=$1 file=$2
  export -f "run_$tool"
  export kirdeco work
  /usr/bin/time -f %M bash -c "run_$tool '$file'" 2>&1 >/dev/null | tail -n 1
}

table() {
  local title=$1 file=$2 mode=$3
  shift 3
  local tools=("$@") tool r
  declare -A times
  run_kirdeco "$file"  # warm the page cache
  for ((r = 0; r < rounds; r++)); do
    for tool in "${tools[@]}"; do
      local t0 t1
      [ "$mode" = new ] && rm -f "$work/out"
      sync  # each run starts with nothing of the last one still to be written
      t0=$(now)
      "run_$tool" "$file"
      t1=$(now)
      times[$tool]+="$(((t1 - t0) / 1000)) "
    done
  done
  local base
  base=$(tr ' ' '\n' <<<"${times[kirdeco]}" | grep . | median)
  printf '\n%s (%s MB, %s rounds)\n' "$title" "$size_mb" "$rounds"
  printf '| %-8s | %10s | %16s | %13s |\n' tool "median ms" "time / kirdeco" "peak RSS KiB"
  printf '|----------|-----------:|-----------------:|--------------:|\n'
  for tool in "${tools[@]}"; do
    local m
    m=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
    printf '| %-8s | %10.1f | %16.2f | %13s |\n' "$tool" "$(bc -l <<<"$m / 1000")" "$(bc -l <<<"$m / $base")" "$(peak_kib "$tool" "$file")"
  done
}

table "CR LF file, new output" "$work/crlf.txt" new kirdeco cat tr iconv
run_kirdeco "$work/crlf.txt" && cp "$work/out" "$work/kirdeco.out"
run_tr "$work/crlf.txt"
if cmp -s "$work/out" "$work/kirdeco.out"; then echo "kirdeco's output equals tr's: yes"; else echo "kirdeco's output equals tr's: NO"; exit 1; fi

table "LF-only file (every line gains a CR), new output" "$work/lf.txt" new kirdeco cat
table "CR LF file, replacing the output of the run before" "$work/crlf.txt" replace kirdeco cat

rm -f "$work/crlf.txt" "$work/lf.txt" "$work/out" "$work/kirdeco.out"
head -c 1G /dev/zero | tr '\0' '\240' >"$work/line.txt"
printf '\nPeak RSS of kirdeco on a 1 GiB file of one line without a line end: %s KiB\n' "$(peak_kib kirdeco "$work/line.txt")"
