#!/bin/sh
# The concurrency tests under ThreadSanitizer, every other test under
# AddressSanitizer with UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build-tsan -G Ninja -DVELMORAS_WERROR=ON -DVELMORAS_SANITIZE=thread >/dev/null
# Only the concurrency tests are built here: each test program is its own target.
targets=$(cd build-tsan && ctest -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
# shellcheck disable=SC2086
cmake --build build-tsan --target $targets
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/../scripts/tsan.supp" \
  ctest --output-on-failure -L concurrency -j "$(nproc)")

cmake -S . -B build-asan -G Ninja -DVELMORAS_WERROR=ON -DVELMORAS_SANITIZE=address >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$(pwd)/../scripts/lsan.supp" \
  ctest --output-on-failure -LE concurrency -j "$(nproc)")
