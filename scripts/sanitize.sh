#!/usr/bin/env bash
# Builds everything under a sanitizer in a build directory of its own and runs
# the whole suite there. Every report fails the run: a sanitizer's report in a
# test program or in a program it starts (the agent, the CLI) is written to a
# file and printed at the end.
#
#   ./scripts/sanitize.sh                 # AddressSanitizer + UndefinedBehaviorSanitizer, build-asan, 4 jobs
#   ./scripts/sanitize.sh thread          # ThreadSanitizer, build-tsan (what scripts/tsan.sh runs)
#   PALIX_JOBS=2 ./scripts/sanitize.sh    # fewer jobs on a small machine
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${PALIX_JOBS:-4}"
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT

case "${1:-address}" in
  address)
    build_dir="${PALIX_SANITIZE_BUILD_DIR:-build-asan}"
    option=PALIX_SANITIZE
    # The secret detector's equivalence runs over random texts take over a
    # minute each alone here (the tool maps and unmaps every large block),
    # and about ten minutes four side by side: the limit leaves them room.
    timeout=1800
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    # Children start through posix_spawn in this build: the tool cannot
    # follow the clone the normal build uses.
    build_dir="${PALIX_TSAN_BUILD_DIR:-build-tsan}"
    option=PALIX_SANITIZE_THREAD
    # Programs run several times slower under the tool: the time limit grows with it.
    timeout=1800
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:history_size=4"
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$option=ON" -DPALIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs"

status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout "$timeout" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
