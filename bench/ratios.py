#!/usr/bin/env python3
"""Prints, from hyperfine's JSON export, how many times longer each peer took
than each twinseek run (above 1: twinseek was faster), as a markdown table:
the ratio of the mean times, then that of the shortest (less swayed by other
load on the machine).

    ratios.py HYPERFINE.json
"""
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
ours = [r for r in results if r["command"].startswith("twinseek")]
peers = [r for r in results if not r["command"].startswith("twinseek")]
print("| peer / twinseek: mean (min) | " + " | ".join("`%s`" % p["command"] for p in peers) + " |")
print("|:---|" + "---:|" * len(peers))
for r in ours:
    print("| %s | " % r["command"]
          + " | ".join("%.2f (%.2f)" % (p["mean"] / r["mean"], p["min"] / r["min"]) for p in peers) + " |")
