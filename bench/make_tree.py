#!/usr/bin/env python3
"""Builds a deterministic test tree for the benchmarks.

    make_tree.py ROOT [--files N] [--seed S] [--scale BYTES] [--max-size BYTES]
    make_tree.py ROOT --hash-bound BYTES [--seed S]

The first form holds FILES files spread over nested directories, with sizes
drawn from a mix of small and medium files. A share of the files are copies
of other files, some directories are copied whole, and some files share their
size with another file without sharing their content, so that every stage of
a duplicate finder has work to do. File sizes follow a Pareto distribution:
mostly around SCALE bytes, a few much larger, none above MAX_SIZE.

The second form fills about BYTES bytes (K, M, G: units of 1,024) with large
files, 1 to 64 MiB: a third are copies of an earlier file, a fifth have an
earlier file's size and its first and last 64 KiB but other bytes between, so
that nearly every byte must go through a full digest.

Every file and directory gets the modification time --mtime (default
2020-01-01), well in the past: twinseek keeps no memo for a file written in
the last two seconds.
"""
import argparse
import os
import random
import shutil


def parse_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def small_files(args, rng):
    dirs = [args.root]
    made = []
    count = 0
    while count < args.files:
        parent = rng.choice(dirs)
        d = os.path.join(parent, "d%d" % len(dirs))
        os.makedirs(d)
        dirs.append(d)
        for _ in range(min(args.per_dir, args.files - count)):
            path = os.path.join(d, "f%d.bin" % count)
            roll = rng.random()
            if made and roll < 0.15:
                # A copy of an earlier file.
                shutil.copyfile(rng.choice(made), path)
            elif made and roll < 0.25:
                # Same size as an earlier file, different bytes at the end.
                size = os.path.getsize(rng.choice(made))
                with open(path, "wb") as f:
                    f.write(rng.randbytes(size))
            else:
                size = int(rng.paretovariate(1.2) * args.scale) % args.max_size
                with open(path, "wb") as f:
                    f.write(rng.randbytes(size))
            made.append(path)
            count += 1
    # A few whole directories copied elsewhere.
    for i in range(max(1, len(dirs) // 100)):
        source = rng.choice(dirs[1:])
        shutil.copytree(source, os.path.join(args.root, "copy%d" % i), copy_function=shutil.copyfile)
    return count, len(dirs)


def large_files(args, rng):
    total = parse_bytes(args.hash_bound)
    ends = 64 << 10
    made = []
    written = 0
    while written < total:
        d = os.path.join(args.root, "d%d" % (len(made) // 8))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "f%d.bin" % len(made))
        roll = rng.random()
        if made and roll < 0.33:
            shutil.copyfile(rng.choice(made), path)
        elif made and roll < 0.53:
            # Equal ends, other middle: only a full digest tells them apart.
            other = rng.choice(made)
            size = os.path.getsize(other)
            with open(other, "rb") as f:
                head = f.read(ends)
                f.seek(size - ends)
                tail = f.read(ends)
            with open(path, "wb") as f:
                f.write(head + rng.randbytes(size - 2 * ends) + tail)
        else:
            with open(path, "wb") as f:
                f.write(rng.randbytes(int(2 ** rng.uniform(20, 26))))
        made.append(path)
        written += os.path.getsize(path)
    return len(made), len(made) // 8 + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-size", type=int, default=256 * 1024)
    parser.add_argument("--per-dir", type=int, default=50)
    parser.add_argument("--scale", type=int, default=2000)
    parser.add_argument("--hash-bound", metavar="BYTES")
    parser.add_argument("--mtime", type=float, default=1577836800.0)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    if os.path.exists(args.root):
        shutil.rmtree(args.root)
    os.makedirs(args.root)
    files, dirs = (large_files if args.hash_bound else small_files)(args, rng)
    for dirpath, dirnames, filenames in os.walk(args.root):
        for name in filenames + [""]:  # "" is the directory itself
            os.utime(os.path.join(dirpath, name), (args.mtime, args.mtime), follow_symlinks=False)
    print("%d files in %d directories under %s" % (files, dirs, args.root))


if __name__ == "__main__":
    main()
