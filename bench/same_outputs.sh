#!/usr/bin/env bash
# Checks that two builds of twinseek say and write the same, byte for byte,
# on the given trees: standard output, standard error, exit status, the text
# and JSON reports and every memo record, for a first run (memos stripped)
# and a second run (memos read), with one, two and every worker and both
# readers. The JSON report's times are left out.
# Used when the code is restructured without a change of behaviour.
#   bench/same_outputs.sh OLD_BINARY NEW_BINARY TREE...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
old="$(realpath "$1")"
new="$(realpath "$2")"
shift 2
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0

# Every memo record below TREE, one line each, in a stable order.
memo_records() {
  python3 - "$1" <<'PY'
import os, sys
lines = []
for dirpath, dirnames, filenames in os.walk(sys.argv[1]):
    for name in dirnames + filenames:
        path = os.path.join(dirpath, name)
        try:
            for attribute in os.listxattr(path, follow_symlinks=False):
                if "TWS_" in attribute:
                    value = os.getxattr(path, attribute, follow_symlinks=False)
                    lines.append(b"%s %s %s" % (os.fsencode(path), attribute.encode(), value))
        except OSError:
            pass
sys.stdout.buffer.write(b"\n".join(sorted(lines)) + b"\n")
PY
}

# Runs BINARY with ARGS in directory OUT and keeps what it said and wrote.
run_into() {
  local out="$1" binary="$2" tree="$3"
  shift 3
  mkdir -p "$out"
  (cd "$out" && { "$binary" "$@" --json findings.json "$tree" >stdout.txt 2>stderr.txt; echo $? >status.txt; })
  # The times the JSON report gives differ from run to run.
  sed -E -i -e '/"stage_seconds"/,/}/ s/: [0-9.e+-]+/: TIME/' \
    -e 's/("scattered_read_ms": )[0-9.e+-]+/\1TIME/' "$out/findings.json"
  memo_records "$tree" >"$out/memos.txt"
}

for tree in "$@"; do
  tree="$(realpath "$tree")"
  for workers in 1 2 "$(nproc)"; do
    for reader in one all; do
      args=(-j "$workers" --reader "$reader")
      for binary in old new; do
        python3 "$here/strip_memo.py" "$tree"
        run_into "$scratch/$binary/first" "${!binary}" "$tree" "${args[@]}"
        run_into "$scratch/$binary/second" "${!binary}" "$tree" "${args[@]}"
      done
      if diff -r "$scratch/old" "$scratch/new" >"$scratch/diff.txt"; then
        echo "same: $tree ${args[*]}"
      else
        echo "DIFFERENT: $tree ${args[*]}"
        head -40 "$scratch/diff.txt"
        status=1
      fi
      rm -rf "$scratch/old" "$scratch/new"
    done
  done
done
exit $status
