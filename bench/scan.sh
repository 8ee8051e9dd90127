#!/usr/bin/env bash
# Times the scan of a generated tree of 100,000 small files (and the rest of a
# first run over it), then a second run that takes every digest from the memo,
# and counts the read() calls of a third.
#   bench/scan.sh [FILES]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
files="${1:-100000}"
tree="${TMPDIR:-/tmp}/twinseek-bench-scan"
binary="$here/../build/twinseek"
[ -x "$binary" ] || "$here/../scripts/build.sh" >&2

python3 "$here/make_tree.py" "$tree" --files "$files" --max-size 4096
sync
echo "first run (no memo):"
(cd "$tree/.." && python3 "$here/stages.py" "$binary" "$tree")
echo "second run (every digest from the memo):"
(cd "$tree/.." && python3 "$here/stages.py" "$binary" "$tree")
if command -v strace >/dev/null; then
  # A third run under strace: a run that takes every digest from the memo
  # makes no read() call on the files at all.
  reads=$(cd "$tree/.." && strace -f -c -e trace=read "$binary" "$tree" 2>&1 >/dev/null | awk '$NF == "read" {print $4}')
  echo "read() calls of a run with a fresh memo: ${reads:-0}"
fi
rm -rf "$tree"
