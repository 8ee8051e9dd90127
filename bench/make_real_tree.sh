#!/usr/bin/env bash
# Copies a real tree that nobody here wrote (/usr/share/doc, /usr/include and
# /usr/share/locale by default) and duplicates parts of it: whole directories
# copied elsewhere, single files copied under other names, a dot-directory with
# copies, and hard links.
#   bench/make_real_tree.sh DEST [SOURCE...]
set -euo pipefail
dest="$1"
shift
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(/usr/share/doc /usr/include /usr/share/locale)
rm -rf "$dest"
mkdir -p "$dest/orig"
for s in "${sources[@]}"; do cp -a "$s" "$dest/orig/"; done
mkdir -p "$dest/dups" "$dest/.hidden"
i=0
# Every 40th directory copied whole; every 97th file copied under a new name.
find "$dest/orig" -mindepth 2 -type d | sort | awk 'NR % 40 == 0' | while read -r d; do
  i=$((i + 1)); cp -a "$d" "$dest/dups/dir$i"
done
find "$dest/orig" -type f | sort | awk 'NR % 97 == 0' | while read -r f; do
  i=$((i + 1)); cp -a "$f" "$dest/dups/file$i"
done
find "$dest/orig" -type f | sort | awk 'NR % 301 == 0 && ++n <= 20' | while read -r f; do
  i=$((i + 1)); cp -a "$f" "$dest/.hidden/h$i"; ln "$f" "$dest/dups/hardlink$i" || true
done
# Times well in the past: twinseek keeps no memo for a file written in the
# last two seconds, and a source file may be that new.
find "$dest" -exec touch -h -d 2020-01-01 {} +
echo "$(find "$dest" -type f | wc -l) files under $dest"
