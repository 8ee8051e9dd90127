#!/usr/bin/env bash
# Times two builds of twinseek side by side in one sitting, on each tree: the
# first run (memo stripped before each run) and the second run (every digest
# from the memo), RUNS times each (default 5, after one warm-up), and prints
# the median of each and the new build's median as a share of the old one's.
# Also the peak memory of one first run of each, per file scanned.
#   bench/before_after.sh OLD_BINARY NEW_BINARY TREE...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old="$(realpath "$1")"
new="$(realpath "$2")"
shift 2
runs="${RUNS:-5}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # where the reports go

median() { python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$@"; }
peak_kib() {
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/time.txt" || true
  awk -F': ' '/Maximum resident set size/ {print $2}' "$scratch/time.txt"
}

printf '| tree | run | old (s) | new (s) | new/old |\n|---|---|---|---|---|\n'
for tree in "$@"; do
  tree="$(realpath "$tree")"
  strip="python3 $here/strip_memo.py $tree"
  hyperfine -N --runs "$runs" --warmup 1 --prepare "$strip" --export-json first.json "$old $tree" "$new $tree" >/dev/null
  $strip
  "$new" "$tree" >/dev/null 2>&1 || true
  hyperfine -N --runs "$runs" --warmup 1 --export-json second.json "$old $tree" "$new $tree" >/dev/null
  for run in first second; do
    o=$(median $run.json 0)
    n=$(median $run.json 1)
    printf '| %s | %s | %s | %s | %s |\n' "$(basename "$tree")" "$run" "$o" "$n" "$(python3 -c "print('%.2f' % ($n / $o))")"
  done
done
echo
files_of() { find "$1" -name '.?*' -type d -prune -o -type f -print | wc -l; }
base=$(peak_kib "$new")
for tree in "$@"; do
  files=$(files_of "$tree")
  for binary in "$old" "$new"; do
    python3 "$here/strip_memo.py" "$tree"
    peak=$(peak_kib "$binary" "$tree")
    echo "peak memory, first run: $(basename "$tree"), $binary: $peak KiB less $base KiB without arguments:" \
      "$(( (peak - base) * 1024 / files )) bytes per file ($files files)"
  done
done
