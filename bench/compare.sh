#!/usr/bin/env bash
# Times kirdeco against cat, a plain read/write copy (dd bs=1M), tr and iconv as a user
# waits for them: every tool is started the same way, `sh -c 'exec TOOL ...'`, with the
# creation of its output inside the timing; the tools take turns, round after round, and
# each run starts after `sync`. Prints medians and minimums, the ratios to cat and to dd,
# and the peak resident memory.
#
#   bench/compare.sh [kirdeco binary] [size in MB] [rounds]
#
# Needs python3, bc and /usr/bin/time (Debian's package "time").
set -euo pipefail

K=$(realpath "${1:-build/release/kirdeco}")
size_mb=${2:-200}
rounds=${3:-13}
small_runs=100  # launches of each tool a round on the small file, where start-up is all
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
export K W

# A seeded text: Russian words with some ASCII and numbers, CR LF lines of about 70 bytes.
python3 - "$W/crlf.txt" "$size_mb" <<'PY'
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
tr -d '\r' <"$W/crlf.txt" >"$W/lf.txt"
head -c 2048 "$W/crlf.txt" | sed '$d' >"$W/small.txt"  # whole lines, under 2 KB

# How each tool is started on input $1 and output $2; kirdeco is typed the name in file $3.
declare -A command=(
  [kirdeco]='exec "$K" "$1" <"$3" >/dev/null'
  [cat]='exec cat "$1" >"$2"'
  [dd]='exec dd bs=1M status=none <"$1" >"$2"'
  [tr]='exec tr "\200-\257\340-\357" "\300-\377" <"$1" >"$2"'
  [iconv]='exec iconv -f CP866 -t CP1251 "$1" >"$2"'
)
mkdir "$W/out" "$W/name"
for ((i = 0; i < small_runs; i++)); do echo "$W/out/$i" >"$W/name/$i"; done
launch() { sh -c "${command[$1]}" sh "$2" "$W/out/${3:-0}" "$W/name/${3:-0}"; }

usec() { local t=${EPOCHREALTIME/[.,]/}; echo "${t#0}"; }

# median and minimum of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -n | head -n 1; }

peak_kib() { /usr/bin/time -f %M sh -c "${command[$1]}" sh "$2" "$W/out/0" "$W/name/0" 2>&1 >/dev/null | tail -n 1; }

# table TITLE FILE MODE RUNS UNIT BASE TOOL...: MODE "new" removes the output before each
# run, "replace" leaves the one the run before wrote; RUNS launches, each to an output of
# its own, make one timing.
table() {
  local title=$1 file=$2 mode=$3 runs=$4 unit=$5 bases=$6
  shift 6
  local tools=("$@") tool r i
  declare -A times med min
  launch kirdeco "$file"  # the page cache holds the input
  for ((r = 0; r < rounds; r++)); do
    for tool in "${tools[@]}"; do
      [ "$mode" = new ] && rm -f "$W"/out/*
      sync  # nothing of the run before is still to be written
      local t0 t1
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
  printf '\n%s (%s, %s rounds%s)\n' "$title" "$(du -h --apparent-size "$file" | cut -f1)" \
    "$rounds" "$( ((runs > 1)) && echo ", $runs runs a round")"
  local header="| tool     | median $unit | min $unit" rule='|----------|----------:|-------:'
  local base
  for base in $bases; do
    header+=" | median / $base | min / $base"
    rule+='|------:|------:'
  done
  printf '%s | peak RSS KiB |\n%s|-------------:|\n' "$header" "$rule"
  local scale=1000
  [ "$unit" = us ] && scale=1
  for tool in "${tools[@]}"; do
    printf '| %-8s | %9.1f | %6.1f' "$tool" "$(bc -l <<<"${med[$tool]} / $scale")" \
      "$(bc -l <<<"${min[$tool]} / $scale")"
    for base in $bases; do
      printf ' | %5.2f | %5.2f' "$(bc -l <<<"${med[$tool]} / ${med[$base]}")" \
        "$(bc -l <<<"${min[$tool]} / ${min[$base]}")"
    done
    printf ' | %12s |\n' "$(peak_kib "$tool" "$file")"
  done
}

table "CR LF file, new output" "$W/crlf.txt" new 1 ms "cat dd" kirdeco cat dd tr iconv
launch kirdeco "$W/crlf.txt" 0
launch tr "$W/crlf.txt" 1
if cmp -s "$W/out/0" "$W/out/1"; then echo "kirdeco's output equals tr's: yes"; else echo "kirdeco's output equals tr's: NO"; exit 1; fi

table "LF-only file (every line gains a CR), new output" "$W/lf.txt" new 1 ms "cat dd" kirdeco cat dd
table "CR LF file, replacing the output of the run before" "$W/crlf.txt" replace 1 ms "cat dd" \
  kirdeco cat dd
table "Small CR LF file, new output" "$W/small.txt" new "$small_runs" us "tr cat" kirdeco tr cat

rm -f "$W"/*.txt "$W"/out/*
head -c "${size_mb}M" /dev/zero | tr '\0' '\n' >"$W/lines.txt"
printf '\nPeak RSS of kirdeco on %s MB of empty LF lines (the output is twice as long): %s KiB\n' \
  "$size_mb" "$(peak_kib kirdeco "$W/lines.txt")"
rm -f "$W/lines.txt" "$W"/out/*
head -c 1G /dev/zero | tr '\0' '\240' >"$W/line.txt"
printf 'Peak RSS of kirdeco on a 1 GiB file of one line without a line end: %s KiB\n' \
  "$(peak_kib kirdeco "$W/line.txt")"
