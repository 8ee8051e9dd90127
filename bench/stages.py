#!/usr/bin/env python3
"""Runs twinseek and reports how long each of its stages took.

    stages.py TWINSEEK DIR...

Time is taken when each console line arrives: the scan runs between the
"Stage 1/3" and "Stage 2/3" lines (with the size pass), the partial digests up
to "Stage 3/3", then the full digests, the grouping and the report.
"""
import subprocess
import sys
import time

MARKS = [
    ("(Stage 1/3)", "scan + size pass"),
    ("(Stage 2/3)", "partial digests"),
    ("(Stage 3/3)", "full digests + grouping + report"),
]


def main():
    start = time.monotonic()
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = {}
    for raw in process.stdout:
        line = raw.decode(errors="replace")
        for mark, _ in MARKS:
            if line.startswith(mark):
                seen[mark] = time.monotonic()
    process.wait()
    end = time.monotonic()
    bounds = [seen.get(mark) for mark, _ in MARKS] + [end]
    for i, (_, name) in enumerate(MARKS):
        if bounds[i] is not None and bounds[i + 1] is not None:
            print("%-36s %8.3f s" % (name, bounds[i + 1] - bounds[i]))
    print("%-36s %8.3f s (exit status %d)" % ("whole run", end - start, process.returncode))


if __name__ == "__main__":
    main()
