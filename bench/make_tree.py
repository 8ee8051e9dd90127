#!/usr/bin/env python3
"""Builds a deterministic test tree for the benchmarks.

The tree holds FILES files spread over nested directories, with sizes drawn
from a mix of small and medium files. A share of the files are copies of other
files, some directories are copied whole, and some files share their size with
another file without sharing their content, so that every stage of a
duplicate finder has work to do.

    make_tree.py ROOT [--files N] [--seed S] [--scale BYTES] [--max-size BYTES]

File sizes follow a Pareto distribution: mostly around SCALE bytes, a few
much larger, none above MAX_SIZE.
"""
import argparse
import os
import random
import shutil


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-size", type=int, default=256 * 1024)
    parser.add_argument("--per-dir", type=int, default=50)
    parser.add_argument("--scale", type=int, default=2000)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    if os.path.exists(args.root):
        shutil.rmtree(args.root)
    os.makedirs(args.root)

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
    print("%d files in %d directories under %s" % (count, len(dirs), args.root))


if __name__ == "__main__":
    main()
