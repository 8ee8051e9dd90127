#!/usr/bin/env bash
# What the memo costs and saves at several --memo-min-size values on one tree:
# for each size, a first run (memo stripped) with a warm page cache (median of
# three) and a cold one (root only), a second run with a warm page
# cache and one with a cold cache (root only), and the disk the memo takes.
#   bench/memo_sizes.sh TREE [SIZE...]
# (sizes as --memo-min-size takes them; default 0 4K 16K 64K 1G)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$1"
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(0 4K 16K 64K 1G)
binary="$here/../build/twinseek"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
run() { (cd "$work" && seconds "$binary" --memo-min-size "$size" "$tree"); }
# A first run with the page cache holding what it reads: a run without the
# memo reads the same files.
warm_first() {
  python3 "$here/strip_memo.py" "$tree"
  (cd "$work" && "$binary" --memo off "$tree" >/dev/null)
  run
}

python3 "$here/strip_memo.py" "$tree"
bare_kib=$(du -sk "$tree" | cut -f1)
root=false
[ "$(id -u)" -eq 0 ] && root=true
echo "| --memo-min-size | first run, warm (s) | first run, cold (s) | second run, warm (s) | second run, cold (s) | memo disk use (MiB) |"
echo "|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  first=$(median "$(warm_first)" "$(warm_first)" "$(warm_first)")
  first_cold="-"
  if $root; then
    python3 "$here/strip_memo.py" "$tree"
    drop_caches
    first_cold=$(run)
  fi
  used_kib=$(($(du -sk "$tree" | cut -f1) - bare_kib))
  run >/dev/null
  warm=$(median "$(run)" "$(run)" "$(run)")
  cold="-"
  if $root; then
    drop_caches
    cold=$(run)
  fi
  awk -v size="$size" -v first="$first" -v first_cold="$first_cold" -v warm="$warm" -v cold="$cold" \
    -v kib="$used_kib" \
    'BEGIN { printf "| %s | %s | %s | %s | %s | %.1f |\n", size, first, first_cold, warm, cold, kib / 1024 }'
done
python3 "$here/strip_memo.py" "$tree"
