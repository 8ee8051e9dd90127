#!/usr/bin/env bash
# What the memo costs and saves at several --memo-min-size values on one tree:
# for each size, a first run (memo stripped) with a warm page cache and a cold
# one, a second run with a warm page cache and a cold one, and the disk the
# memo takes. Runs are timed by hyperfine: the median of FIRST_RUNS (default
# 5) first runs and RUNS (default 15) second runs warm, and of COLD_RUNS
# (default 3) of each cold, where this process may drop the page cache (root,
# and /proc/sys/vm/drop_caches writable).
#   bench/memo_sizes.sh TREE [SIZE...]
# (sizes as --memo-min-size takes them; default 0 1K 4K 16K 64K 1G)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$1"
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0 1K 4K 16K 64K 1G)
binary="${TWINSEEK:-$here/../build/twinseek}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

drop="sync && echo 3 >/proc/sys/vm/drop_caches"
can_drop=false
[ "$(id -u)" -eq 0 ] && sh -c "$drop" 2>/dev/null && can_drop=true
strip="python3 $here/strip_memo.py $tree"
# The median of hyperfine's runs of "$@", in seconds.
median_of() {
  hyperfine -N --style none --export-json "$work/times.json" "$@" >/dev/null
  python3 -c 'import json, statistics, sys
print("%.3f" % statistics.median(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$work/times.json"
}

$strip
bare_kib=$(du -sk "$tree" | cut -f1)
echo "| --memo-min-size | first run, warm (s) | first run, cold (s) | second run, warm (s) | second run, cold (s) | memo disk use (MiB) |"
echo "|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  run="$binary --memo-min-size $size -o $work/report.txt $tree"
  # Before each first run the memo goes, and a run without it reads the same
  # files into the page cache.
  first=$(median_of --runs "${FIRST_RUNS:-5}" --prepare "sh -c '$strip; $binary --memo off -o $work/report.txt $tree'" "$run")
  first_cold="-"
  $can_drop && first_cold=$(median_of --runs "${COLD_RUNS:-3}" --prepare "sh -c '$strip; $drop'" "$run")
  used_kib=$(($(du -sk "$tree" | cut -f1) - bare_kib))
  warm=$(median_of --warmup 2 --runs "${RUNS:-15}" "$run")
  cold="-"
  $can_drop && cold=$(median_of --runs "${COLD_RUNS:-3}" --prepare "sh -c '$drop'" "$run")
  awk -v size="$size" -v first="$first" -v first_cold="$first_cold" -v warm="$warm" -v cold="$cold" \
    -v kib="$used_kib" \
    'BEGIN { printf "| %s | %s | %s | %s | %s | %.1f |\n", size, first, first_cold, warm, cold, kib / 1024 }'
done
$strip
