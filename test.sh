#!/usr/bin/env bash
# Builds twinseek and its tests (installing what is missing) and runs the whole
# test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh
ctest --test-dir build --output-on-failure -j2
