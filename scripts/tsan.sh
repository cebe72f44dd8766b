#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in a build directory of its own and
# runs the whole suite there. Children start through posix_spawn in this
# build (the tool cannot follow the clone the normal build uses). Every report
# fails the run: a report in a test program or in a program it starts (the
# agent, the CLI) is written to a file and printed at the end.
#
#   ./scripts/tsan.sh                  # build-tsan, 4 jobs
#   PALIX_JOBS=2 ./scripts/tsan.sh     # fewer jobs on a small machine
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${PALIX_TSAN_BUILD_DIR:-build-tsan}"
jobs="${PALIX_JOBS:-4}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALIX_SANITIZE_THREAD=ON \
  -DPALIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs"

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:history_size=4"
status=0
# Programs run several times slower under the tool: the time limit grows with it.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
