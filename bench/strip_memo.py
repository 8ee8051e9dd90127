#!/usr/bin/env python3
"""Removes twinseek's memo attributes from every file below the given
directories, so that the next run computes every digest afresh. Both the
user.* names (a run as another user) and the trusted.* names (a run as root)
go; only root can see and remove the latter."""
import os
import sys

NAMES = tuple(space + name for space in ("user.", "trusted.")
              for name in ("TWS_PART_SHA512", "TWS_FULL_SHA512"))

for top in sys.argv[1:]:
    for dirpath, dirnames, filenames in os.walk(top):
        for name in filenames:
            path = os.path.join(dirpath, name)
            for attribute in NAMES:
                try:
                    os.removexattr(path, attribute, follow_symlinks=False)
                except OSError:
                    pass
