#!/usr/bin/env bash
# Times a whole twinseek run against jdupes, rdfind, fdupes and rmlint on the
# same tree, with a warm page cache for every tool (or, with --cold, none):
# twinseek's first run (memo stripped before each run), as it chooses its
# reader and with every worker reading, and its second run (every digest from
# the memo). Beside the table: how many times longer each
# peer took, the limits for the same tree (bench/limits.cpp: SHA-512, and the
# metadata walk with every memo and with none under the default 16K), and for
# the small-file trees the peak memory per file (bench/memory.sh).
#   bench/peers.sh [--cold] [--keep] TREE
# TREE is one of
#   real     a copy of /usr/share/doc, /usr/include and /usr/share/locale with duplicates
#   hash     about 1 GiB of large files, mostly duplicates: bound by SHA-512
#   small    200,000 small files
#   million  1,000,000 small files (slow: minutes per tool)
#   DIR      a tree of your own, used as it is and never removed
# --cold drops the page cache before every run (root only); --keep leaves a
# generated tree in place, and a later run with --keep takes it as it is.
# RUNS and WARMUP (default 3 and 1) go to hyperfine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cold=false keep=false
while [ $# -gt 1 ]; do
  case "$1" in
    --cold) cold=true ;;
    --keep) keep=true ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
kind="${1:?usage: bench/peers.sh [--cold] [--keep] real|hash|small|million|DIR}"
work="${TMPDIR:-/tmp}/twinseek-bench-peers"
binary="$here/../build/twinseek"
[ -x "$binary" ] || "$here/../scripts/build.sh" >&2

missing=()
for tool in fdupes jdupes rdfind rmlint hyperfine g++ /usr/bin/time /usr/include/openssl/evp.h; do
  command -v "$tool" >/dev/null || [ -e "$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq fdupes jdupes rdfind rmlint hyperfine g++ time libssl-dev >/dev/null
fi

mkdir -p "$work"
limits="$work/limits"
if [ ! "$limits" -nt "$here/limits.cpp" ]; then
  src="$here/../src"
  g++ -O2 -std=c++20 -I"$src" -c -o "$work/avx512.o" -mavx512f -mavx512bw "$src/platform/sha512_avx512.cpp"
  g++ -O2 -std=c++20 -I"$src" -c -o "$work/avx2.o" -mavx2 "$src/platform/sha512_avx2.cpp"
  g++ -O2 -std=c++20 -I"$src" -o "$limits" "$here/limits.cpp" "$src/platform/sha512_lanes.cpp" \
    "$src/platform/sha512_openssl.cpp" "$work/avx512.o" \
    "$work/avx2.o" -lcrypto -pthread
fi

tree="$work/$kind"
case "$kind" in
  real) generate=(bash "$here/make_real_tree.sh" "$tree") ;;
  hash) generate=(python3 "$here/make_tree.py" "$tree" --hash-bound 1G) ;;
  small) generate=(python3 "$here/make_tree.py" "$tree" --files 200000 --max-size 4096) ;;
  million) generate=(python3 "$here/make_tree.py" "$tree" --files 1000000 --max-size 4096) ;;
  *) tree="$(cd "$kind" && pwd)" generate=() keep=true ;;
esac
# A tree just made is written back to the disk for some seconds after: the
# runs wait for none of it.
if [ ${#generate[@]} -gt 0 ] && ! { $keep && [ -d "$tree" ]; }; then "${generate[@]}" && sync; fi
$keep || trap 'rm -rf "$tree"' EXIT
out="$work/peers-$(basename "$tree")"  # .md and .json: hyperfine's exports

# One --prepare per command, in the order of the commands: only twinseek's
# first run starts without its memo.
drop=true
$cold && drop="sync && echo 3 > /proc/sys/vm/drop_caches"
cd "$work"
hyperfine --warmup "${WARMUP:-1}" --runs "${RUNS:-3}" \
  --export-markdown "$out.md" --export-json "$out.json" \
  --prepare "python3 $here/strip_memo.py $tree && $drop" --prepare "python3 $here/strip_memo.py $tree && $drop" \
  --prepare "$drop" --prepare "$drop" --prepare "$drop" --prepare "$drop" --prepare "$drop" \
  --command-name "twinseek (first run)" "$binary $tree" \
  --command-name "twinseek --reader all (first run)" "$binary --reader all $tree" \
  --command-name "twinseek (second run)" "$binary $tree" \
  --command-name "jdupes -r" "jdupes -r -q $tree" \
  --command-name "rdfind" "rdfind -dryrun true -outputname $work/rdfind.txt $tree" \
  --command-name "fdupes -r" "fdupes -r -q $tree" \
  --command-name "rmlint" "rmlint --no-backup -o json:$work/rmlint.json $tree"
echo
cat "$out.md"
echo
python3 "$here/ratios.py" "$out.json"
echo
# The memo the second runs left stays for the metadata limit: the walk of a
# second run.
flags=()
$cold && flags=(--drop-caches)
"$limits" sha512 "$tree"
"$limits" meta "$tree" "${flags[@]}"
# The same walk where files under the default memo size have no memo and are
# read instead: the least a second run with the default must do.
"$limits" meta "$tree" "${flags[@]}" --memo-min-size 16K
# And with the checks twinseek makes of every file it reaches and reads, and
# the digests of what it reads: the least a run as safe as twinseek must do.
"$limits" meta "$tree" "${flags[@]}" --memo-min-size 16K --checked
case "$kind" in small | million) echo; "$here/memory.sh" "$tree" ;; esac
