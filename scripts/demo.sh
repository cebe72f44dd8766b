#!/usr/bin/env bash
# Shows the agent at work: builds palix-agent and the test gateway, starts the
# gateway on 127.0.0.1 and the agent with a throw-away device identity and the
# current directory as its only allowed root (read-only: no writes, no
# processes), sends a few real jobs, prints each result, then stops both.
#
#   ./scripts/demo.sh            # from any directory: that directory is the root
set -euo pipefail

root="$(pwd -P)"
repo="$(cd "$(dirname "$0")/.." && pwd -P)"
cd "$repo"
./scripts/install-deps.sh
build_dir="${PALIX_BUILD_DIR:-$repo/build}"
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target palix-agent test_gateway >/dev/null

work="$(mktemp -d)"
gateway_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Jobs reach the gateway through a FIFO; opening it read-write never blocks.
mkfifo "$work/jobs"
exec 3<>"$work/jobs"
"$build_dir/tests/tools/test_gateway" --port-file "$work/port" <"$work/jobs" >"$work/results" 3>&- &
gateway_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"

CORVANE_GATEWAY_WS="ws://127.0.0.1:$port/v1/agent/connect" \
CORVANE_DEVICE_ID="demo-device" \
CORVANE_DEVICE_NAME="palix demo" \
CORVANE_IDENTITY_FILE="$work/state/device.key" \
CORVANE_ALLOWED_ROOTS="$root" \
NO_COLOR=1 \
  "$build_dir/src/palix-agent" >"$work/agent.log" 2>&1 3>&- &
agent_pid=$!

json_string() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
some_file="$(find "$root" -maxdepth 1 -type f -name '*.md' | sort | head -n 1)"
[ -n "$some_file" ] || some_file="$(find "$root" -maxdepth 1 -type f | sort | head -n 1)"

jobs=('{"kind":"health"}'
      "{\"kind\":\"stat_path\",\"path\":$(json_string "$root")}"
      "{\"kind\":\"list_directory\",\"path\":$(json_string "$root"),\"max_entries\":10,\"max_depth\":1}")
if [ -n "$some_file" ]; then
  jobs+=("{\"kind\":\"read_file\",\"path\":$(json_string "$some_file"),\"max_bytes\":200,\"max_lines\":5}")
fi
jobs+=('{"kind":"read_file","path":"/etc/passwd","max_bytes":100}'
       "{\"kind\":\"write_file\",\"path\":$(json_string "$root/palix-demo.txt"),\"content\":\"x\",\"mode\":\"rewrite\"}")

echo "== ${#jobs[@]} jobs for the agent serving $root"
for job in "${jobs[@]}"; do echo "$job" >&3; done
for _ in $(seq 600); do
  [ "$(wc -l <"$work/results")" -ge "${#jobs[@]}" ] && break
  sleep 0.05
done
i=0
while IFS= read -r result; do
  echo "-> ${jobs[$i]}"
  echo "<- $result"
  i=$((i + 1))
done <"$work/results"

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
exec 3>&-  # end of the jobs: the gateway exits
wait "$gateway_pid" || true
gateway_pid=""
echo "== agent log"
cat "$work/agent.log"
echo "== agent exited with status $status"
