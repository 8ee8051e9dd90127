#!/usr/bin/env python3
"""Removes twinseek's memo attributes from every file below the given
directories, so that the next run computes every digest afresh."""
import os
import sys

NAMES = ("user.TWS_PART_SHA512", "user.TWS_FULL_SHA512")

for top in sys.argv[1:]:
    for dirpath, dirnames, filenames in os.walk(top):
        for name in filenames:
            path = os.path.join(dirpath, name)
            for attribute in NAMES:
                try:
                    os.removexattr(path, attribute, follow_symlinks=False)
                except OSError:
                    pass
