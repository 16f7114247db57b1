#!/bin/sh
# Installs what is missing, builds everything with warnings as errors, and runs
# every test.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DVELMORAS_WERROR=ON -DVELMORAS_TESTS=ON >/dev/null
cmake --build build-test
cd build-test
ctest --output-on-failure -j "$(nproc)"
