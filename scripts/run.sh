#!/bin/sh
# Installs what is missing, builds, and starts Velmoras GUI.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELMORAS_TESTS=OFF >/dev/null
cmake --build build --target velmoras-gui
exec build/velmoras-gui "$@"
