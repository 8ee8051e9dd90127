#!/usr/bin/env bash
# Installs the Debian packages the Windows build and its tests need (when
# missing): the mingw-w64 cross compiler (posix thread variant) and Wine. Then
# configures and builds twinseek.exe in build-win/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh g++-mingw-w64-x86-64-posix wine wine64 libboost-dev libcli11-dev nlohmann-json3-dev

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j2
