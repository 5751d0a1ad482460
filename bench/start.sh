#!/usr/bin/env bash
# Start-up time of the agent: from exec to the first answered GET /test on the client-launch
# listener, over RUNS fresh starts (each with its own empty installation root and log directory).
#
#   bash bench/start.sh BUILD_DIR [RUNS]
#
# A client connects every 0.2 ms until the listener accepts, then reads the whole answer; the clock
# starts just before the exec. Prints one table.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/start.sh BUILD_DIR [RUNS]}
runs=${2:-20}
bench_need python3
bin=$(bench_agent_bin "$build")

for i in $(seq 1 "$runs"); do
  dir="$bench_work/run$i"
  mkdir -p "$dir"
  bench_agent_root "$dir"
  echo "$dir $agent_port"
done >"$bench_work/roots"

python3 - "$bin" "$bench_work/roots" <<'EOF' >"$bench_work/rows"
import os, socket, statistics, subprocess, sys, time

binary, roots = sys.argv[1], sys.argv[2]
REQ = b"GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

def first_answer(port, deadline):
    while time.perf_counter() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            time.sleep(0.0002)
            continue
        try:
            s.sendall(REQ)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b"HTTP/1.1 200"):
                return True
        except OSError:
            pass
        finally:
            s.close()
    return False

times = []
for line in open(roots):
    root, port = line.split()
    env = dict(os.environ, ORIQSTEWARD_TEST_ROOT=root, ORIQSTEWARD_TEST_LISTEN_HOST="127.0.0.1",
               ORIQSTEWARD_TEST_CLIENT_PREFIX=root + "/client",
               ORIQSTEWARD_TEST_UNIT_DIR=root + "/units",
               ORIQSTEWARD_TEST_VIDEO_BRIDGE="http://127.0.0.1:1")
    out = open(root + "/stdout.log", "wb")
    err = open(root + "/stderr.log", "wb")
    t = time.perf_counter()
    p = subprocess.Popen([binary], env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    ok = first_answer(int(port), t + 10)
    took = (time.perf_counter() - t) * 1000
    p.terminate()
    p.wait()
    if ok:
        times.append(took)
times.sort()
if times:
    print(f"exec to first answered GET /test|{len(times)}|{times[0]:.1f}|{statistics.median(times):.1f}|{times[-1]:.1f}|<= 20")
else:
    print("exec to first answered GET /test|0|-|-|-|<= 20")
EOF

echo "# start: $runs fresh starts, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
mapfile -t rows <"$bench_work/rows"
bench_table "figure|runs answered|min ms|median ms|max ms|target ms" "${rows[@]}"
