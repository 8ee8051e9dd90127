#!/usr/bin/env bash
# What the memo costs and saves at several --memo-min-size values on one tree:
# for each size, a first run (memo stripped), a second run with a warm page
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

python3 "$here/strip_memo.py" "$tree"
bare_kib=$(du -sk "$tree" | cut -f1)
echo "| --memo-min-size | first run (s) | second run, warm (s) | second run, cold (s) | memo disk use (MiB) |"
echo "|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  python3 "$here/strip_memo.py" "$tree"
  (cd "$work" && cat "$binary" >/dev/null)
  first=$(cd "$work" && seconds "$binary" --memo-min-size "$size" "$tree")
  used_kib=$(($(du -sk "$tree" | cut -f1) - bare_kib))
  warm=$(cd "$work" && "$binary" --memo-min-size "$size" "$tree" >/dev/null && seconds "$binary" --memo-min-size "$size" "$tree")
  cold="-"
  if [ "$(id -u)" -eq 0 ]; then
    drop_caches
    cold=$(cd "$work" && seconds "$binary" --memo-min-size "$size" "$tree")
  fi
  awk -v size="$size" -v first="$first" -v warm="$warm" -v cold="$cold" -v kib="$used_kib" \
    'BEGIN { printf "| %s | %s | %s | %s | %.1f |\n", size, first, warm, cold, kib / 1024 }'
done
python3 "$here/strip_memo.py" "$tree"
