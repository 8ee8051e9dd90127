#!/usr/bin/env bash
# Times a run with --covered --json over COUNT copies of one file in COUNT
# directories, in three layouts: each directory holding the copy alone (one
# group of equal directories); each also holding a file of its own with a
# copy in backup/ (every directory a covered candidate); and the copies at
# every level of a chain of nested directories ten deep, repeated. Prints the
# median of three warm runs of each.
#   bench/many_copies.sh [COUNT] [BINARY]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
count="${1:-10000}"
binary="${2:-$here/../build/twinseek}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

python3 - "$scratch" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
content = os.urandom(3000)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
for i in range(count):
    write(f"{root}/alone/d{i}/f", content)
    write(f"{root}/candidates/d{i}/f", content)
    own = os.urandom(100) + i.to_bytes(4, "little")
    write(f"{root}/candidates/d{i}/g{i}", own)
    write(f"{root}/candidates-backup/g{i}", own)
for chain in range(count // 10):
    path = f"{root}/chains/c{chain}"
    for level in range(10):
        path += f"/l{level}"
        write(f"{path}/f", content)
for dirpath, _, files in os.walk(root):
    for name in files:
        os.utime(os.path.join(dirpath, name), (1577836800, 1577836800))
PY

cd "$scratch"
for layout in alone "candidates candidates-backup" chains; do
  # The first run stores the memos; the timed runs read them.
  "$binary" --json out.json $layout >/dev/null
  times=()
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$binary" --covered --json out.json $layout >/dev/null
    times+=("$(echo "$(date +%s.%N) - $start" | bc)")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  echo "$layout: $count copies, median of 3: ${median} s"
done
