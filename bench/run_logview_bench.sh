#!/usr/bin/env bash
# Builds the benchmark programs and measures, in one paired run, the operation
# log against `cat > /dev/null` and against the common per-line design.
#
#   bench/run_logview_bench.sh
#
# Environment: RUNS (counted rounds, default 5), LINES (default 1000000),
# PEER_LINES (lines given to the per-line peers, default 100000; their times are
# scaled linearly to LINES), VARIANTS (default "plain progress"),
# BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
LINES=${LINES:-1000000}
PEER_LINES=${PEER_LINES:-100000}
VARIANTS=${VARIANTS:-plain progress}
BUILD_DIR=${BUILD_DIR:-build}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench >/dev/null

bin=$BUILD_DIR/bench/logview_bench
gen=$BUILD_DIR/bench/loggen
results=$(mktemp)
trap 'rm -f "$results" "$results.check"' EXIT

# One measured run; its figures go to the results with the round and variant.
measure() { # round variant mode lines
  local flag=()
  [ "$2" = progress ] && flag=(--progress)
  local line
  line=$("$bin" --mode "$3" --gen "$gen" --lines "$4" "${flag[@]}" 2>/dev/null) || {
    echo "run failed: $3 $2 ($4 lines)" >&2
    exit 1
  }
  echo "round=$1 variant=$2 $line" >>"$results"
}

modes=(cat view peer-capped peer)
lines_of() { case $1 in peer*) echo "$PEER_LINES" ;; *) echo "$LINES" ;; esac }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $RUNS rounds, $LINES lines (peers: $PEER_LINES, scaled)"
for variant in $VARIANTS; do
  flag=()
  [ "$variant" = progress ] && flag=(--progress)
  # Checked once, not timed: every line arrived, the cap holds, colour is gone.
  "$bin" --mode view --gen "$gen" --lines "$LINES" "${flag[@]}" --check >/dev/null 2>"$results.check" || {
    cat "$results.check" >&2
    exit 1
  }
  rm -f "$results.check"
  # Warm-up round, not counted.
  for mode in "${modes[@]}"; do measure 0 "$variant" "$mode" "$(lines_of "$mode")"; done
  # The modes in turn within each round, so drifting machine speed hits all alike.
  for round in $(seq 1 "$RUNS"); do
    for mode in "${modes[@]}"; do measure "$round" "$variant" "$mode" "$(lines_of "$mode")"; done
  done
done

awk -v lines="$LINES" '
  function field(name,   i, kv) {
    for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  function stats(key, label, unit,   n, i, j, t, a, med) {
    n = count[key]
    if (n == 0) return
    for (i = 1; i <= n; i++) a[i] = vals[key, i]
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    printf "  %-34s min %9.2f  median %9.2f %s\n", label, a[1], med, unit
  }
  function add(key, v) { vals[key, ++count[key]] = v }
  {
    round = field("round"); variant = field("variant"); mode = field("mode")
    if (round == 0) next
    wall = field("wall_ms")
    n = field("lines")
    if (n != lines) wall = wall * lines / n  # peers: scaled to the full count
    w[variant, mode, round] = wall
    if (!(variant in seen)) { seen[variant] = 1; order[++nv] = variant }
    add(variant SUBSEP mode SUBSEP "wall", wall)
    if (mode != "cat") {
      add(variant SUBSEP mode SUBSEP "rss", field("rss_mib"))
      add(variant SUBSEP mode SUBSEP "late", field("late_ms"))
    }
    rounds[variant] = round > rounds[variant] ? round : rounds[variant]
  }
  END {
    for (k = 1; k <= nv; k++) {
      v = order[k]
      for (r = 1; r <= rounds[v]; r++) {
        add(v SUBSEP "ratio_cat", w[v, "view", r] / w[v, "cat", r])
        add(v SUBSEP "ratio_capped", w[v, "peer-capped", r] / w[v, "view", r])
        add(v SUBSEP "ratio_peer", w[v, "peer", r] / w[v, "view", r])
      }
      printf "\nvariant %s (%d rounds)\n", v, rounds[v]
      stats(v SUBSEP "view" SUBSEP "wall", "log view: time", "ms")
      stats(v SUBSEP "cat" SUBSEP "wall", "cat > /dev/null: time", "ms")
      stats(v SUBSEP "ratio_cat", "log view / cat", "x   (goal <= 5, stretch 4)")
      stats(v SUBSEP "peer-capped" SUBSEP "wall", "peer, 1000 blocks: time (scaled)", "ms")
      stats(v SUBSEP "peer" SUBSEP "wall", "peer, uncapped: time (scaled)", "ms")
      stats(v SUBSEP "ratio_capped", "peer, 1000 blocks / log view", "x   (goal >= 50)")
      stats(v SUBSEP "ratio_peer", "peer, uncapped / log view", "x   (goal >= 50)")
      stats(v SUBSEP "view" SUBSEP "rss", "log view: peak RSS", "MiB (goal < 120)")
      stats(v SUBSEP "peer-capped" SUBSEP "rss", "peer, 1000 blocks: peak RSS", "MiB (at the peer count)")
      stats(v SUBSEP "peer" SUBSEP "rss", "peer, uncapped: peak RSS", "MiB (at the peer count)")
      stats(v SUBSEP "view" SUBSEP "late", "log view: worst timer lateness", "ms  (goal < 40)")
      stats(v SUBSEP "peer-capped" SUBSEP "late", "peer, 1000 blocks: worst lateness", "ms")
      stats(v SUBSEP "peer" SUBSEP "late", "peer, uncapped: worst lateness", "ms")
    }
  }
' "$results"
