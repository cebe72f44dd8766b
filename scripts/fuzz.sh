#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang 19, AddressSanitizer and
# UndefinedBehaviorSanitizer (halting on its first report) in a build directory
# of their own, and runs every target at the same time for the given number of
# minutes, each on a copy of its seed corpus in a scratch directory: the tree
# is not changed. Prints for each target the executions run and whether it
# crashed, and exits 1 when one did; the scratch directory of a crashed run
# (the crashing input, the fuzzer's log) is kept and named.
#
#   ./scripts/fuzz.sh                          # every target for 2 minutes
#   ./scripts/fuzz.sh 10                       # every target for 10 minutes
#   ./scripts/fuzz.sh 10 gateway_message       # one target
#   ./scripts/fuzz.sh 0 secret_detector FILE   # run one input (a crash found before) and stop
#
# Targets: gateway_message (the decoder of the gateway's text frames) and
# secret_detector (the secret detector, against its reference copy).
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(gateway_message secret_detector)
minutes="${1:-2}"
if ! [[ "$minutes" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [minutes] [target] [input]   (targets: ${all_targets[*]})" >&2
  exit 2
fi
targets=("${all_targets[@]}")
if [ $# -ge 2 ]; then
  case " ${all_targets[*]} " in
    *" $2 "*) targets=("$2") ;;
    *)
      echo "unknown target: $2 (known: ${all_targets[*]})" >&2
      exit 2
      ;;
  esac
fi
replay="${3:-}"
if [ "$minutes" -eq 0 ] && [ -z "$replay" ]; then
  echo "$0: 0 minutes only with an input to replay" >&2
  exit 2
fi

./scripts/install-deps.sh fuzz
build_dir="${PALIX_FUZZ_BUILD_DIR:-build-fuzz}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DPALIX_BUILD_FUZZ=ON -DPALIX_BUILD_TESTS=OFF -DPALIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "${PALIX_JOBS:-3}" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if [ -n "$replay" ]; then
  exec "$build_dir/fuzz/${targets[0]}_fuzz" "$replay"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/palix-fuzz.XXXXXX")"
# Interrupted: the fuzzers stop too.
trap 'for f in "$scratch"/*/pid; do kill "$(cat "$f")" 2>/dev/null || true; done; exit 130' INT TERM
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/found"
  cp fuzz/corpus/"$target"/* "$scratch/$target/corpus/"
  # An input that runs for 30 seconds counts as a hang (libFuzzer's own limit is 20 minutes).
  "$build_dir/fuzz/${target}_fuzz" -max_total_time=$((minutes * 60)) -timeout=30 -print_final_stats=1 \
    -dict="fuzz/$target.dict" -artifact_prefix="$scratch/$target/found/" "$scratch/$target/corpus" \
    >"$scratch/$target/log" 2>&1 &
  echo "$!" >"$scratch/$target/pid"
done

status=0
for target in "${targets[@]}"; do
  code=0
  wait "$(cat "$scratch/$target/pid")" || code=$?
  log="$scratch/$target/log"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ -z "$executions" ]; then  # no final statistics: the last progress line
    executions="$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)"
  fi
  notes="$(sed -n 's/^palix fuzz: /  /p' "$log" | sort -u)"
  if [ "$code" -eq 0 ] && ! compgen -G "$scratch/$target/found/*" >/dev/null; then
    echo "$target: ${executions:-0} executions in $minutes min, no crash"
    [ -z "$notes" ] || echo "$notes"
    continue
  fi
  status=1
  echo "$target: ${executions:-0} executions in $minutes min, CRASHED (exit $code)"
  [ -z "$notes" ] || echo "$notes"
  grep -m 1 -A 30 -E '^==[0-9]+==ERROR|runtime error:|^==[0-9]+== ERROR: libFuzzer|disagree|expected .*, found' \
    "$log" | sed 's/^/  /' || true
  for input in "$scratch/$target/found"/*; do
    [ -e "$input" ] && echo "  input: $input (replay: $0 0 $target $input)"
  done
  echo "  log: $log"
done
if [ "$status" -eq 0 ]; then
  rm -rf "$scratch"
fi
exit "$status"
