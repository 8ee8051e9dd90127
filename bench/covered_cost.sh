#!/usr/bin/env bash
# What the covered directories cost a second run: the median wall time, CPU
# time and peak memory of BINARY on TREE (every digest from the memo, after one
# run that stores them) without options, with --json, and with --covered
# --json, RUNS times each (default 5), the three taking turns so that a busy
# machine slows them alike.
#   bench/covered_cost.sh BINARY TREE
set -euo pipefail
binary="$(realpath "$1")"
tree="$(realpath "$2")"
runs="${RUNS:-5}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # where the reports go

"$binary" --json warm.json "$tree" >/dev/null 2>&1
for _ in $(seq "$runs"); do
  for options in "" "--json out.json" "--covered --json out.json"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S %M" -o time.txt "$binary" -o out.txt $options "$tree" >/dev/null 2>&1
    echo "${options:-none}|$(cat time.txt)" >>times.txt
  done
done
python3 - "$scratch/times.txt" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, values = line.rstrip("\n").split("|")
    rows.setdefault(name, []).append([float(v) for v in values.split()])
print("| options | wall (s) | user (s) | system (s) | peak memory (MiB) |")
print("|---|---|---|---|---|")
for name, runs in rows.items():
    medians = [statistics.median(column) for column in zip(*runs)]
    print("| %s | %.2f | %.2f | %.2f | %.0f |" % (name, medians[0], medians[1], medians[2], medians[3] / 1024))
PY
