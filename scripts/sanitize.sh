#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own and runs the whole suite there. Every report
# fails the run: a sanitizer's report in a test program or in a program it
# starts (the agent, the CLI) is written to a file and printed at the end.
#
#   ./scripts/sanitize.sh                 # build-asan, 4 jobs
#   PALIX_JOBS=2 ./scripts/sanitize.sh    # fewer jobs on a small machine
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${PALIX_SANITIZE_BUILD_DIR:-build-asan}"
jobs="${PALIX_JOBS:-4}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALIX_SANITIZE=ON -DPALIX_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build_dir" -j "$jobs"

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
