#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), then configures
# and builds twinseek and its tests in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh g++ make cmake libboost-dev libssl-dev libgtest-dev libcli11-dev nlohmann-json3-dev groff-base

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
