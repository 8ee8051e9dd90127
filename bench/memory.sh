#!/usr/bin/env bash
# Peak memory of twinseek's first run per file: the "Maximum resident set
# size" of a run over TREE (memo stripped first) less that of a run without
# arguments, divided by the regular files twinseek scans there.
#   bench/memory.sh TREE...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${TWINSEEK:-$here/../build/twinseek}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # where the reports go

# Peak resident set size of a command, in KiB (its exit status does not matter).
peak_kib() {
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/time.txt" || true
  awk -F': ' '/Maximum resident set size/ {print $2}' "$scratch/time.txt"
}

base=$(peak_kib "$binary")
for tree in "$@"; do
  python3 "$here/strip_memo.py" "$tree"
  files=$(find "$tree" -name '.?*' -type d -prune -o -type f -print | wc -l)
  peak=$(peak_kib "$binary" "$tree")
  echo "peak memory: $tree: $files files, $peak KiB less $base KiB without arguments:" \
    "$(( (peak - base) * 1024 / files )) bytes per file"
done
