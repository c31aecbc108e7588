#!/usr/bin/env bash
# Draws the time against the size of the series of bench/compare.sh, for kirdeco, cat, the
# floors, tr and iconv, on tmpfs and on the disk, as an SVG (gnuplot):
#
#   bench/plot.sh FIGURES SVG [compare.sh's arguments after --figures]
#
# FIGURES is what `bench/compare.sh --figures FIGURES ...` wrote; where it does not exist,
# compare.sh is run first with the arguments given, so that one command makes both.
# Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/plot.sh FIGURES SVG [compare.sh's arguments]" >&2; exit 2; }
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot not found (Debian: gnuplot-nox)" >&2; exit 1; }
figures=$1 svg=$2
shift 2
[ -s "$figures" ] || "$(dirname "$(realpath "$0")")/compare.sh" --figures "$figures" "$@"

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# One file of size and milliseconds for each file system and tool.
awk -v dir="$data" '{ print $2, $4 / 1000 > (dir "/" ($1 == "tmpfs" ? "tmpfs" : "disk") "-" $3) }' "$figures"
disk_type=$(awk '$1 != "tmpfs" { print $1; exit }' "$figures")

# plot_panel TITLE MEDIUM: the gnuplot lines of one panel, a line for each tool measured.
plot_panel() {
  local tool file style=0 lines=()
  for tool in kirdeco cat floor durable cat+sync tr iconv; do
    style=$((style + 1))  # a tool's colour the same in both panels
    file=$data/$2-$tool
    [ -s "$file" ] && lines+=("'$file' using 1:2 with linespoints linestyle $style title '$tool'")
  done
  echo "set title '$1'"
  local IFS=,
  echo "plot ${lines[*]}"
}

{
  cat <<'GNUPLOT'
set terminal svg size 1000,440 dynamic font 'sans,12'
set logscale xy
set grid
set key top left
set xlabel 'file size'
set ylabel 'time, ms (median)'
set xtics ('1K' 1024, '16K' 16384, '256K' 262144, '1M' 1048576, '4M' 4194304, '16M' 16777216, '64M' 67108864, '256M' 268435456, '1G' 1073741824)
set style line 1 linecolor rgb '#c0392b' linewidth 3 pointtype 7
set style line 2 linecolor rgb '#2c3e50' linewidth 2 pointtype 5
set style line 3 linecolor rgb '#7f8c8d' linewidth 2 pointtype 4 dashtype 2
set style line 4 linecolor rgb '#27ae60' linewidth 2 pointtype 9
set style line 5 linecolor rgb '#16a085' linewidth 2 pointtype 8 dashtype 2
set style line 6 linecolor rgb '#e67e22' linewidth 2 pointtype 13
set style line 7 linecolor rgb '#8e44ad' linewidth 2 pointtype 11
GNUPLOT
  echo "set output '$svg'"
  echo "set multiplot layout 1,2"
  plot_panel "in memory (tmpfs)" tmpfs
  plot_panel "on the disk ($disk_type): kirdeco, durable and cat+sync flush" disk
  echo "unset multiplot"
} | gnuplot
