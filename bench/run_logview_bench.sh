#!/usr/bin/env bash
# Builds the benchmark programs and measures, in one paired run, the operation
# log against reading its two pipes and throwing the bytes away, against
# `cat > /dev/null` and against the common per-line design.
#
#   bench/run_logview_bench.sh
#
# Environment: RUNS (counted rounds, default 5), LINES (default 1000000),
# PEER_LINES (lines given to the per-line peers, default 100000; their times are
# scaled linearly to LINES), VARIANTS (default "plain progress"; also "long",
# one 100 MiB line without a line feed, "wide", 50 lines of 1 MiB, and
# "trickle", TRICKLE_LINES lines at 20,000 a second, default 100000, without
# the lateness timer, whose own cost would hide the log view's),
# MODES (for plain and progress, default "pipes cat view peer-capped peer"; the other
# variants run the log view alone), BUILD_DIR (default build), BASE_BUILD_DIR
# (another build, for example of an older version, whose log view runs beside
# this one's in every round; its generator is not used).
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
LINES=${LINES:-1000000}
PEER_LINES=${PEER_LINES:-100000}
TRICKLE_LINES=${TRICKLE_LINES:-100000}
VARIANTS=${VARIANTS:-plain progress}
MODES=${MODES:-pipes cat view peer-capped peer}
BUILD_DIR=${BUILD_DIR:-build}
BASE_BUILD_DIR=${BASE_BUILD_DIR:-}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target bench >/dev/null

bin=$BUILD_DIR/bench/logview_bench
gen=$BUILD_DIR/bench/loggen
results=$(mktemp)
trap 'rm -f "$results" "$results.check"' EXIT

# The generator's arguments for a variant, after --lines.
shape_of() {
  case $1 in
    plain) ;;
    progress) echo --progress ;;
    long) echo --line-bytes 104857600 --no-final-newline ;;
    wide) echo --line-bytes 1048576 ;;
    trickle) echo --rate 20000 --no-tick ;;
    *) echo "unknown variant $1" >&2; exit 2 ;;
  esac
}
lines_of() { # variant mode
  case $1 in
    long) echo 1 ;;
    wide) echo 50 ;;
    trickle) echo "$TRICKLE_LINES" ;;
    *) case $2 in peer*) echo "$PEER_LINES" ;; *) echo "$LINES" ;; esac ;;
  esac
}

# One measured run; its figures go to the results with the round and variant.
measure() { # round variant mode
  local prog=$bin mode=$3 line
  if [ "$mode" = base ]; then prog=$BASE_BUILD_DIR/bench/logview_bench mode=view; fi
  # shellcheck disable=SC2046
  line=$("$prog" --mode "$mode" --gen "$gen" --lines "$(lines_of "$2" "$3")" $(shape_of "$2") 2>/dev/null) || {
    echo "run failed: $3 $2" >&2
    exit 1
  }
  echo "round=$1 variant=$2 run=$3 $line" >>"$results"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $RUNS rounds, $LINES lines (peers: $PEER_LINES, scaled)"
for variant in $VARIANTS; do
  shape_of "$variant" >/dev/null
  case $variant in
    plain | progress) read -ra modes <<<"$MODES" ;;
    *) modes=(view) ;;
  esac
  [ -n "$BASE_BUILD_DIR" ] && modes+=(base)
  if [ "$variant" = plain ] || [ "$variant" = progress ]; then
    # Checked once, not timed: every line arrived, the cap holds, colour is gone.
    # shellcheck disable=SC2046
    "$bin" --mode view --gen "$gen" --lines "$LINES" $(shape_of "$variant") --check >/dev/null 2>"$results.check" || {
      cat "$results.check" >&2
      exit 1
    }
    rm -f "$results.check"
  fi
  # Warm-up round, not counted.
  for mode in "${modes[@]}"; do measure 0 "$variant" "$mode"; done
  # The modes in turn within each round, so drifting machine speed hits all alike.
  for round in $(seq 1 "$RUNS"); do
    for mode in "${modes[@]}"; do measure "$round" "$variant" "$mode"; done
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
    round = field("round"); variant = field("variant"); mode = field("run")
    if (round == 0) next
    wall = field("wall_ms")
    n = field("lines")
    if (mode ~ /^peer/ && n != lines) wall = wall * lines / n  # peers: scaled to the full count
    w[variant, mode, round] = wall
    if (!(variant in seen)) { seen[variant] = 1; order[++nv] = variant }
    add(variant SUBSEP mode SUBSEP "wall", wall)
    if (mode != "cat" && mode != "pipes") {
      add(variant SUBSEP mode SUBSEP "rss", field("rss_mib"))
      if (field("late_ms") != "") add(variant SUBSEP mode SUBSEP "late", field("late_ms"))
      add(variant SUBSEP mode SUBSEP "cpu", 100 * field("gui_cpu_ms") / field("wall_ms"))
      c[variant, mode, round] = field("gui_cpu_ms")
    }
    rounds[variant] = round > rounds[variant] ? round : rounds[variant]
  }
  END {
    for (k = 1; k <= nv; k++) {
      v = order[k]
      for (r = 1; r <= rounds[v]; r++) {
        if ((v, "pipes", r) in w) add(v SUBSEP "ratio_pipes", w[v, "view", r] / w[v, "pipes", r])
        if ((v, "cat", r) in w) add(v SUBSEP "ratio_cat", w[v, "view", r] / w[v, "cat", r])
        if ((v, "peer-capped", r) in w) add(v SUBSEP "ratio_capped", w[v, "peer-capped", r] / w[v, "view", r])
        if ((v, "peer", r) in w) add(v SUBSEP "ratio_peer", w[v, "peer", r] / w[v, "view", r])
        if ((v, "base", r) in w) {
          add(v SUBSEP "ratio_base", w[v, "view", r] / w[v, "base", r])
          if (c[v, "base", r] > 0) add(v SUBSEP "ratio_base_cpu", c[v, "view", r] / c[v, "base", r])
        }
      }
      printf "\nvariant %s (%d rounds)\n", v, rounds[v]
      stats(v SUBSEP "view" SUBSEP "wall", "log view: time", "ms")
      stats(v SUBSEP "pipes" SUBSEP "wall", "two 1 MiB pipes read: time", "ms")
      stats(v SUBSEP "ratio_pipes", "log view / pipes read", "x")
      stats(v SUBSEP "cat" SUBSEP "wall", "cat > /dev/null: time", "ms")
      stats(v SUBSEP "ratio_cat", "log view / cat", "x   (goal <= 1.2)")
      stats(v SUBSEP "base" SUBSEP "wall", "base build, log view: time", "ms")
      stats(v SUBSEP "ratio_base", "log view / base build", "x")
      stats(v SUBSEP "peer-capped" SUBSEP "wall", "peer, 1000 blocks: time (scaled)", "ms")
      stats(v SUBSEP "peer" SUBSEP "wall", "peer, uncapped: time (scaled)", "ms")
      stats(v SUBSEP "ratio_capped", "peer, 1000 blocks / log view", "x   (goal >= 50)")
      stats(v SUBSEP "ratio_peer", "peer, uncapped / log view", "x   (goal >= 50)")
      stats(v SUBSEP "view" SUBSEP "rss", "log view: peak RSS", "MiB (goal < 120)")
      stats(v SUBSEP "peer-capped" SUBSEP "rss", "peer, 1000 blocks: peak RSS", "MiB (at the peer count)")
      stats(v SUBSEP "peer" SUBSEP "rss", "peer, uncapped: peak RSS", "MiB (at the peer count)")
      stats(v SUBSEP "base" SUBSEP "rss", "base build, log view: peak RSS", "MiB")
      stats(v SUBSEP "view" SUBSEP "late", "log view: worst timer lateness", "ms  (goal < 40)")
      stats(v SUBSEP "base" SUBSEP "late", "base build: worst lateness", "ms")
      stats(v SUBSEP "view" SUBSEP "cpu", "log view: GUI thread busy", "% of the time")
      stats(v SUBSEP "base" SUBSEP "cpu", "base build: GUI thread busy", "% of the time")
      stats(v SUBSEP "ratio_base_cpu", "GUI thread time / base build", "x")
      stats(v SUBSEP "peer-capped" SUBSEP "late", "peer, 1000 blocks: worst lateness", "ms")
      stats(v SUBSEP "peer" SUBSEP "late", "peer, uncapped: worst lateness", "ms")
    }
  }
' "$results"
