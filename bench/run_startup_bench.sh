#!/usr/bin/env bash
# Builds the start-up benchmark and measures, under a virtual X server, the
# application against a minimal Qt window of the same size, once at each stored
# interface scale.
#
#   bench/run_startup_bench.sh
#
# Environment: RUNS (counted rounds per scale, default 20), SCALES (stored
# "ui.font_scale" values, default "1.0 1.5"), BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-20}
SCALES=${SCALES:-1.0 1.5}
BUILD_DIR=${BUILD_DIR:-build}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench >/dev/null

config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
# The application reads its preferences below XDG_CONFIG_HOME; the stand-in
# remaster tool answers its version query.
export XDG_CONFIG_HOME=$config PATH="$PWD/standins:$PATH"
mkdir -p "$config/example.velmoras.gui"
for scale in $SCALES; do
  printf '[General]\nui.font_scale=%s\n' "$scale" >"$config/example.velmoras.gui/velmoras-gui.conf"
  echo "stored scale $scale"
  # The minimal window takes the size the application opens at.
  VELMORAS_BENCH_SCALE=$scale xvfb-run -a -s "-screen 0 1920x1200x24" "$BUILD_DIR/bench/bench_startup_runner" "$RUNS" \
    "$BUILD_DIR/bench/bench_startup_app" "$BUILD_DIR/bench/bench_startup_minimal" 2>/dev/null
done
