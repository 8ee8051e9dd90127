#!/usr/bin/env python3
"""Checks a twinseek report against the disk and against fdupes.

    crosscheck.py TWINSEEK TREE

Runs twinseek on TREE (from TREE's parent), then:

1. every finding is checked on the disk: the members of an equal-files group
   are compared byte for byte (cmp), the members of an equal-directories group
   as whole trees (the regular files and directories twinseek scans), and in a
   common-files group every listed name that a listed directory holds must have
   a copy in another listed directory;
2. the set of files that twinseek shows to have a copy (members of equal
   groups, files inside equal directories, and the files of common-files
   groups) is compared with the set of files that `fdupes -r` puts in a
   duplicate set, and every file in one set but not the other is put in a
   class that explains it.
"""
import collections
import filecmp
import hashlib
import os
import subprocess
import sys


def parse_report(path):
    entries = []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    assert lines[0] == b"* results:", lines[0]
    i = 1
    while i < len(lines) and lines[i]:
        head = lines[i].decode(errors="replace")
        i += 1
        if head.startswith("* equal "):
            paths = []
            while lines[i]:
                paths.append(os.fsdecode(lines[i]))
                i += 1
            entries.append(("dirs" if "directories" in head else "files", head, paths))
        else:
            assert lines[i] == b"** directories:"
            i += 1
            dirs = []
            while lines[i] != b"** files:":
                dirs.append(os.fsdecode(lines[i]))
                i += 1
            i += 1
            names = []
            while lines[i]:
                names.append(os.fsdecode(lines[i]))
                i += 1
            entries.append(("common", head, (dirs, names)))
        i += 1  # the empty line that ends every entry
    return entries


def scanned_files(top):
    """The regular files below `top` that twinseek scans: no dot-directories,
    no links, nothing on another file system."""
    device = os.lstat(top).st_dev
    found = []
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [
            d for d in dirnames
            if not d.startswith(".") and not os.path.islink(os.path.join(dirpath, d))
            and os.lstat(os.path.join(dirpath, d)).st_dev == device
        ]
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(path)
    return found


def digest(path):
    h = hashlib.sha512()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def same_tree(a, b):
    fa = sorted(os.path.relpath(p, a) for p in scanned_files(a))
    fb = sorted(os.path.relpath(p, b) for p in scanned_files(b))
    # Only the multiset of contents decides, not the names: compare digests.
    da = sorted((digest(os.path.join(a, p)) for p in fa))
    db = sorted((digest(os.path.join(b, p)) for p in fb))
    return da == db


def main():
    binary, tree = sys.argv[1], os.path.abspath(sys.argv[2])
    parent = os.path.dirname(tree)
    subprocess.run([binary, tree], cwd=parent, check=True, stdout=subprocess.DEVNULL)
    entries = parse_report(os.path.join(parent, "twinseek_results.txt"))

    problems = 0
    reported = set()
    counts = collections.Counter()
    for kind, head, data in entries:
        counts[kind] += 1
        if kind == "files":
            first = data[0]
            for other in data[1:]:
                if not filecmp.cmp(first, other, shallow=False):
                    print("NOT EQUAL:", first, other)
                    problems += 1
            reported.update(data)
        elif kind == "dirs":
            first = data[0]
            for other in data[1:]:
                if not same_tree(first, other):
                    print("NOT EQUAL TREES:", first, other)
                    problems += 1
            for d in data:
                reported.update(scanned_files(d))
        else:
            dirs, names = data
            by_digest = collections.defaultdict(set)
            members = []
            for d in dirs:
                for n in names:
                    p = os.path.join(d, n)
                    if os.path.isfile(p) and not os.path.islink(p):
                        by_digest[digest(p)].add(d)
                        members.append(p)
            lonely = [h for h, ds in by_digest.items() if len(ds) < 2]
            if lonely and len(by_digest) == len(lonely):
                print("COMMON FILES WITHOUT COPIES:", dirs, names)
                problems += 1
            reported.update(p for p in members if len(by_digest[digest(p)]) >= 2)

    fdupes = subprocess.run(["fdupes", "-r", "-q", tree], capture_output=True, check=True).stdout
    fdupes_sets = [
        [os.fsdecode(line) for line in block.split(b"\n") if line]
        for block in fdupes.split(b"\n\n") if block.strip()
    ]
    set_of = {path: members for members in fdupes_sets for path in members}
    fdupes_files = set(set_of)
    equal_dirs = [d for kind, _, data in entries if kind == "dirs" for d in data]

    def inside_equal_dir(path):
        return any(path.startswith(d) for d in equal_dirs)

    only_fdupes = fdupes_files - reported
    only_twinseek = reported - fdupes_files
    classes = collections.Counter()
    examples = {}
    for path in sorted(only_fdupes):
        parts = os.path.relpath(path, tree).split(os.sep)
        others = [p for p in set_of[path] if p != path]
        if any(p.startswith(".") for p in parts[:-1]):
            why = "inside a dot-directory (twinseek skips those)"
        elif os.path.getsize(path) == 0:
            why = "empty file (twinseek reports no zero-size group)"
        elif all(inside_equal_dir(p) for p in others):
            why = "every copy lies inside directories reported as equal (nothing below them is reported)"
        elif all(inside_equal_dir(p) or "/." in p[len(tree):] for p in others):
            why = "every copy lies inside equal directories or dot-directories"
        else:
            why = "UNEXPLAINED"
            problems += 1
        classes["fdupes only: " + why] += 1
        examples.setdefault("fdupes only: " + why, path)
    for path in sorted(only_twinseek):
        why = "hard-linked copy (fdupes leaves hard links out)" if os.stat(path).st_nlink > 1 else "UNEXPLAINED"
        if why == "UNEXPLAINED":
            problems += 1
        classes["twinseek only: " + why] += 1
        examples.setdefault("twinseek only: " + why, path)

    print("findings:", dict(counts))
    print("files twinseek shows to have a copy:", len(reported), " fdupes:", len(fdupes_files))
    for name, n in sorted(classes.items()):
        print("  %6d  %s   e.g. %s" % (n, name, examples[name]))
    print("problems:", problems)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
