#!/usr/bin/env bash
# Start-up time of palix-agent (spawn to its first connection attempt at a
# local listener) and its idle resident memory.
#
#   bench/startup_bench.sh [path/to/palix-agent] [runs]
#
# When the agent makes no connection attempt within a second, the time to its
# first blocking wait is reported instead (read from /proc/<pid>/syscall).
set -euo pipefail
agent="${1:-build/src/palix-agent}"
runs="${2:-20}"
[ -x "$agent" ] || { echo "no agent program at $agent" >&2; exit 1; }
exec /usr/bin/python3 - "$agent" "$runs" <<'PY'
import os, signal, socket, statistics, sys, tempfile, time

agent, runs = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="palix-bench-")
os.mkdir(os.path.join(work, "root"))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(1.0)
port = listener.getsockname()[1]
env = {
    "PATH": "/usr/bin:/bin",
    "NO_COLOR": "1",
    "CORVANE_GATEWAY_WS": f"ws://127.0.0.1:{port}/v1/agent/connect",
    "CORVANE_DEVICE_ID": "bench",
    "CORVANE_ALLOWED_ROOTS": os.path.join(work, "root"),
    # As when palix starts it, the identity exists (made by the warm-up run).
    "CORVANE_IDENTITY_FILE": os.path.join(work, "state", "device.key"),
}
BLOCKING = {"7", "271", "232", "281", "202", "23", "270"}  # poll, ppoll, epoll_wait, epoll_pwait, futex, select, pselect6

DEVNULL = os.open("/dev/null", os.O_RDWR)

class Spawned:
    """A child started with posix_spawn (much cheaper than subprocess)."""
    def __init__(self, argv):
        self.pid = os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, DEVNULL, 1), (os.POSIX_SPAWN_DUP2, DEVNULL, 2)])
        self.status = None
    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status
    def send_signal(self, signo):
        if self.poll() is None:
            os.kill(self.pid, signo)
    def wait(self):
        if self.status is None:
            self.status = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.status

def first_wait(pid, start, limit=1.0):
    while time.perf_counter() - start < limit:
        try:
            with open(f"/proc/{pid}/syscall") as f:
                if f.read().split(" ")[0] in BLOCKING:
                    return time.perf_counter() - start
        except OSError:
            pass
        time.sleep(0.0002)
    return None

warm_up = Spawned([agent])
time.sleep(0.5)
warm_up.send_signal(signal.SIGTERM)
warm_up.wait()
listener.settimeout(0.05)
while True:  # drop the warm-up's connections so they are not counted
    try:
        listener.accept()[0].close()
    except socket.timeout:
        break
listener.settimeout(1.0)

baseline_ms = []
for i in range(runs):
    start = time.perf_counter()
    Spawned(["/bin/true"]).wait()
    baseline_ms.append((time.perf_counter() - start) * 1000)

connect_ms, wait_ms, rss_kib = [], [], []
for i in range(runs):
    start = time.perf_counter()
    proc = Spawned([agent])
    try:
        conn, _ = listener.accept()
        connect_ms.append((time.perf_counter() - start) * 1000)
        conn.close()
    except socket.timeout:
        if proc.poll() is not None:
            sys.exit(f"agent exited with status {proc.status}")
        # No connection attempt: measure the time to the idle wait of a second run.
        proc.send_signal(signal.SIGTERM); proc.wait()
        start = time.perf_counter()
        proc = Spawned([agent])
        t = first_wait(proc.pid, start)
        if t is not None:
            wait_ms.append(t * 1000)
    if i == 0:
        time.sleep(1.0)
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss_kib.append(int(line.split()[1]))
    proc.send_signal(signal.SIGTERM)
    proc.wait()

def describe(name, values):
    if values:
        values = sorted(values)
        print(f"{name}: median {statistics.median(values):.2f} ms, min {values[0]:.2f} ms, "
              f"max {values[-1]:.2f} ms over {len(values)} runs")
describe("spawn and exit of /bin/true (this machine's baseline)", baseline_ms)
describe("spawn to first connection attempt", connect_ms)
describe("spawn to first blocking wait (no connection attempt made)", wait_ms)
if rss_kib:
    print(f"idle resident memory after 1 s: {rss_kib[0] / 1024:.1f} MiB")
PY
