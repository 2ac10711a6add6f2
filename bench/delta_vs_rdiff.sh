#!/usr/bin/env bash
# The block-delta engine against rdiff (librsync) on the same file pairs, in
# the same run: old files of 1, 16 and 256 MiB with five edits each (append,
# one-byte prepend, middle insert, scattered writes, full rewrite).
#
#   bench/delta_vs_rdiff.sh [BUILD_DIR] [DATA_DIR]
#
# BUILD_DIR holds bin/delta_bench (default build/default); DATA_DIR receives
# the pairs, about 1.8 GiB (default build/delta-bench-data). DELTA_SIZES
# overrides the sizes in MiB ("1 16" for a quick run), DELTA_RUNS the number
# of runs per case (default 3).
#
# Time is the median of the runs, from the files in the page cache to the
# delta file written: for rdiff, "signature" of the old file plus "delta"; for
# us, the whole WriteDiffFile (equal blocks, signatures, search, file). rdiff
# also pays for starting two processes, which dominates small files, so its
# start-up (the same two commands on empty files) is measured too, and the
# speed-up is given against rdiff's time less its start-up. rdiff gets the
# block length our engine uses for a region of the old file's size.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
data=${2:-build/delta-bench-data}
sizes=${DELTA_SIZES:-1 16 256}
runs=${DELTA_RUNS:-3}
bench=$build/bin/delta_bench
edits="append prepend insert scattered rewrite"

command -v rdiff >/dev/null || { echo "rdiff is missing (apt-get install rdiff)" >&2; exit 1; }
[[ -x $bench ]] || { echo "$bench is missing (cmake --build $build --target delta_bench)" >&2; exit 1; }

mkdir -p "$data"
rm -f "$data"/*.old "$data"/*.new "$data"/*.vdelta "$data"/*.rebuilt
echo "generating pairs of $sizes MiB in $data" >&2
# shellcheck disable=SC2086
"$bench" generate "$data" $sizes

echo "running delta_bench" >&2
ours=$data/ours.csv
"$bench" --pairs="$data" --benchmark_filter='^delta/' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv >"$ours" 2>/dev/null

# Our median time (ms) and delta size for one pair, from the CSV.
ours_field() {  # name, column: 3 = real time, last = delta_bytes
  awk -F, -v name="\"delta/$1/real_time_median\"" -v col="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"delta_bytes\"" || $i == "delta_bytes") db = i }
    $1 == name { print (col == "bytes") ? $db : $3 }' "$ours"
}

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# Median wall time in ms of rdiff's signature and delta of one pair over
# `count` runs; leaves the delta in $data/rdelta.
rdiff_ms() {  # count, block, old, new
  local times=() t0 t1 i
  for ((i = 0; i < $1; i++)); do
    rm -f "$data/sig" "$data/rdelta"
    t0=$(now)
    rdiff -b "$2" signature "$3" "$data/sig"
    rdiff delta "$data/sig" "$4" "$data/rdelta"
    t1=$(now)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 }')")
  done
  median "${times[@]}"
}

echo "running rdiff" >&2
: >"$data/empty"
start_ms=$(rdiff_ms 15 512 "$data/empty" "$data/empty")
echo "rdiff start-up (two processes, empty files): $start_ms ms"
echo
printf '| file | edit | block | ours ms | rdiff ms | rdiff ms less start-up | speed-up | ours delta B | rdiff delta B | size ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for mib in $sizes; do
  old=$data/${mib}MiB.old
  block=$("$bench" block-length "$(stat -c %s "$old")")
  for edit in $edits; do
    r_ms=$(rdiff_ms "$runs" "$block" "$old" "$data/${mib}MiB.$edit.new")
    r_bytes=$(stat -c %s "$data/rdelta")
    o_ms=$(ours_field "${mib}MiB/$edit" time)
    o_bytes=$(ours_field "${mib}MiB/$edit" bytes)
    awk -v f="${mib} MiB" -v e="$edit" -v b="$block" -v om="$o_ms" -v ob="$o_bytes" \
        -v rm="$r_ms" -v rb="$r_bytes" -v st="$start_ms" 'BEGIN {
      net = rm - st; if (net < 0) net = 0
      printf "| %s | %s | %d | %.2f | %.2f | %.2f | %.1fx | %d | %d | %.2f |\n",
             f, e, b, om, rm, net, net / om, ob, rb, ob / rb }'
  done
done
rm -f "$data/sig" "$data/rdelta" "$data/empty"
