#!/usr/bin/env bash
# Fairness of the client-launch listener: how long a new client waits for GET /test while 100
# idle keep-alive connections (each has had one request answered and stays open, as browser tabs
# do) are held open, next to the same with no other connection.
#
#   bash bench/fairness.sh BUILD_DIR [SAMPLES] [IDLE_CONNECTIONS]
#
# Each sample opens a new connection, sends one request and reads the whole answer; the samples
# are taken 20 ms apart, all within the listener's 5 s keep-alive time. Prints one table.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/fairness.sh BUILD_DIR [SAMPLES] [IDLE_CONNECTIONS]}
samples=${2:-40}
idle=${3:-100}
bench_need curl python3

bench_start_agent "$build"

python3 - "$agent_port" "$samples" "$idle" "$agent_pid" <<'EOF' >"$bench_work/rows"
import socket, statistics, sys, time

port, samples, idle, pid = (int(a) for a in sys.argv[1:5])
REQ = b"GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"

def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += s.recv(65536)

def one():
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(REQ)
    read_reply(s)
    took = (time.perf_counter() - t) * 1000
    s.close()
    return took

def threads():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])

def measure(name):
    times = []
    for _ in range(samples):
        times.append(one())
        time.sleep(0.02)
    times.sort()
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print(f"{name}|{samples}|{statistics.median(times):.2f}|{p90:.2f}|{times[-1]:.2f}|{threads()}")

one()  # warm up
time.sleep(0.2)
measure("no other connection")
held = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(REQ)
    read_reply(s)
    held.append(s)
time.sleep(0.1)
measure(f"{idle} idle keep-alive connections open")
for s in held:
    s.close()
EOF

echo "# fairness: new connection + GET /test, $samples samples per case, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
mapfile -t rows <"$bench_work/rows"
bench_table "case|samples|median ms|p90 ms|max ms|agent threads" "${rows[@]}"
echo "# target: a new request answered within 10 ms beside $idle idle keep-alive connections"
