#!/usr/bin/env python3
"""Builds two chains of directories, each N levels deep, for the cost of deep
trees whose directories can have no digest.

    chains.py ROOT N

ROOT/a and ROOT/b each hold a chain d/d/d/... N levels deep with a 1-byte
file "f" at every level, the same in both; the bottom of ROOT/a also holds a
file of a size no other file has, so that no directory on its way has a
digest while every 1-byte file has a twin. Directories are made relative to
the one above, so that a chain may go deeper than the longest path the
system takes. Every file gets a modification time well in the past.
"""
import os
import sys

MTIME = 1577836800.0


def chain(parent_fd, depth, extra):
    fd = os.open(".", os.O_RDONLY, dir_fd=parent_fd)
    try:
        for level in range(depth):
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"x")
            os.utime("f", (MTIME, MTIME), dir_fd=fd)
        if extra:
            with open(os.open("own_size", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"y" * 12345)
            os.utime("own_size", (MTIME, MTIME), dir_fd=fd)
    finally:
        os.close(fd)


def main():
    root, depth = sys.argv[1], int(sys.argv[2])
    os.makedirs(root, exist_ok=True)
    for name, extra in (("a", True), ("b", False)):
        os.mkdir(os.path.join(root, name))
        fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_DIRECTORY)
        try:
            chain(fd, depth, extra)
        finally:
            os.close(fd)
    print("two chains of %d levels under %s" % (depth, root))


if __name__ == "__main__":
    main()
