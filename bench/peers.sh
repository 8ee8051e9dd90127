#!/usr/bin/env bash
# Times a whole twinseek run against fdupes, jdupes, rdfind and rmlint on the
# same generated tree, with a warm page cache for every tool: twinseek's first
# run (no memo) and its second run (every digest from the memo).
#   bench/peers.sh [FILES] [MAX_SIZE] [SCALE]
# (file sizes: mostly around SCALE bytes, none above MAX_SIZE)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
files="${1:-50000}"
max_size="${2:-262144}"
scale="${3:-2000}"
work="${TMPDIR:-/tmp}/twinseek-bench-peers"
tree="$work/tree"
binary="$here/../build/twinseek"
[ -x "$binary" ] || "$here/../scripts/build.sh" >&2

missing=()
for tool in fdupes jdupes rdfind rmlint hyperfine; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$work"
python3 "$here/make_tree.py" "$tree" --files "$files" --max-size "$max_size" --scale "$scale"
cd "$work"
# One --prepare per command, in the order of the commands: only twinseek's
# first run starts without its memo.
hyperfine --warmup 1 --runs 3 --export-markdown "$work/peers.md" \
  --prepare "python3 $here/strip_memo.py $tree" --prepare true --prepare true --prepare true --prepare true \
  --prepare true \
  --command-name "twinseek (first run)" "$binary $tree" \
  --command-name "twinseek (second run)" "$binary $tree" \
  --command-name "fdupes -r" "fdupes -r -q $tree" \
  --command-name "jdupes -r" "jdupes -r -q $tree" \
  --command-name "rdfind" "rdfind -dryrun true -outputname $work/rdfind.txt $tree" \
  --command-name "rmlint" "rmlint -o json:$work/rmlint.json $tree"
cat "$work/peers.md"
