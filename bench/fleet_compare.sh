#!/usr/bin/env bash
# The fleet simulator beside a real run (bench/fleet_real.sh): the simulator replays the real
# run's scenario (the same hosts with the same start moments, interval, outage, spreading and
# the backend's clock for the slots) and the per-second counts of configuration requests are
# put side by side.
#
# Usage: bench/fleet_compare.sh <real run's output directory> [build directory] [out directory]
# Writes to the out directory (default: the real run's):
#   compare.csv          second,real,simulated      (configuration requests in that second)
#   compare_10s.csv      the same in 10-second bins
#   compare.png          both, in 10-second bins, and their cumulative sums
# and prints the totals and where the two differ most. Needs jq and gnuplot.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
real=$(realpath "$1")
build=$(realpath "${2:-$here/../build}")
out=${3:-$real}
mkdir -p "$out"
run=$real/run.json
hosts=$(jq -r .hosts "$run")
interval=$(jq -r .interval "$run")
from=$(jq -r '.outage_from_ms / 1000' "$run")
to=$(jq -r '.outage_to_ms / 1000' "$run")
duration=$(jq -r .duration "$run")
zero=$(jq -r .zero_unix_ms "$run")
spread=()
[ "$(jq -r .spread "$run")" = true ] && spread=(--only-spread)

"$build/fleet" --custom replay "${spread[@]}" --starts "$real/starts.csv" --interval "$interval" \
  --outage "$from:$to" --duration-s "$duration" --epoch-ms "$zero" --agent-mtbf-h 0 \
  --cycle-ms 100 --per-second --out "$out" | tee "$out/simulated.txt"
name=replay
[ ${#spread[@]} -gt 0 ] && name=replay-spread

# second,real,simulated
join -t, <(tail -n +2 "$real/per_second.csv" | cut -d, -f1,2 | sort -t, -k1,1) \
  <(tail -n +2 "$out/$name.per_second.csv" | cut -d, -f1,2 | sort -t, -k1,1) |
  sort -t, -k1,1n | awk 'BEGIN { print "second,real,simulated" } { print }' > "$out/compare.csv"
awk -F, 'NR > 1 { b = int($1 / 10); r[b] += $2; s[b] += $3; if (b > m) m = b }
  END { print "second,real,simulated"; for (i = 0; i <= m; i++) printf "%d,%d,%d\n", i * 10, r[i], s[i] }' \
  "$out/compare.csv" > "$out/compare_10s.csv"

awk -F, -v hosts="$hosts" 'NR > 1 { rt += $2; st += $3; d = $2 - $3; if (d < 0) d = -d; diff += d }
  END { printf "FIGURE compare.real_requests %d\nFIGURE compare.simulated_requests %d\n", rt, st
        printf "FIGURE compare.seconds_differing_sum %d (sum over seconds of |real - simulated|)\n", diff }' \
  "$out/compare.csv"
awk -F, 'NR > 1 { d = $2 - $3; if (d < 0) d = -d; if (d > m) { m = d; at = $1 } }
  END { printf "FIGURE compare.max_10s_bin_difference %d (at %d s)\n", m, at }' "$out/compare_10s.csv"

gnuplot <<PLOT
set terminal pngcairo size 960,560 font ',10'
set output '$out/compare.png'
set datafile separator ','
set multiplot layout 2,1 title "$hosts real supervisors and the simulator, interval $interval s, outage $from..$to s$([ ${#spread[@]} -gt 0 ] && echo ', spread intervals')"
set xlabel 'seconds'
set ylabel 'requests per 10 s'
set key top right
set grid ytics
set object 1 rect from $from, graph 0 to $to, graph 1 fc rgb '#f0d8d8' fs solid 0.5 noborder behind
plot '$out/compare_10s.csv' every ::1 using 1:2 with steps lw 2 lc rgb '#1f5fa8' title 'real', \
     '' every ::1 using 1:3 with steps lw 1 lc rgb '#e08020' title 'simulated'
set ylabel 'requests so far'
plot '$out/compare.csv' every ::1 using 1:2 smooth cumulative lw 2 lc rgb '#1f5fa8' title 'real', \
     '' every ::1 using 1:3 smooth cumulative lw 1 lc rgb '#e08020' title 'simulated'
unset multiplot
PLOT
echo "side by side: $out/compare.csv, $out/compare_10s.csv, $out/compare.png"
