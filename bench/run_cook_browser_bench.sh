#!/bin/sh
# From Cook to the recipe browser shown, with 10,000 generated recipes in 50
# categories. Needs root: a private mount namespace gives the target user (an
# unknown SUDO_USER, so its home is /home/velmoras-bench) an empty /home of its
# own, and nothing on the host changes.
#
#   bench/run_cook_browser_bench.sh
#
# Environment: RUNS (counted rounds, default 10), BUILD_DIR (default build).
set -eu
cd "$(dirname "$0")/.."

RUNS=${RUNS:-10}
BUILD_DIR=${BUILD_DIR:-build}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target recipes_bench cook_browser_bench >/dev/null

exec unshare --mount --propagation private sh -eu -c '
  mount -t tmpfs tmpfs /home
  # Generates the collection in the home and leaves it there.
  "$1/bench/recipes_bench" --runs 1 --dir /home/velmoras-bench >/dev/null
  SUDO_USER=velmoras-bench PATH="$PWD/standins:$PATH" \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$1/bench/cook_browser_bench" --runs "$2"
' sh "$BUILD_DIR" "$RUNS"
