#!/usr/bin/env python3
"""Prints, from hyperfine's JSON export, how many times longer each peer took
than each twinseek run (above 1: twinseek was faster), as a markdown table.

    ratios.py HYPERFINE.json
"""
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
ours = [r for r in results if r["command"].startswith("twinseek")]
peers = [r for r in results if not r["command"].startswith("twinseek")]
print("| peer time / twinseek time | " + " | ".join("`%s`" % p["command"] for p in peers) + " |")
print("|:---|" + "---:|" * len(peers))
for r in ours:
    print("| %s (%.3f s) | " % (r["command"], r["mean"])
          + " | ".join("%.2f" % (p["mean"] / r["mean"]) for p in peers) + " |")
