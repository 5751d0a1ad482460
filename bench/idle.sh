#!/usr/bin/env bash
# Many idle keep-alive connections on the client-launch listener: the agent's private (anonymous)
# memory and RSS before and while they are open, and the time a fresh connection's GET /test takes
# beside them.
#
#   bash bench/idle.sh BUILD_DIR [CONNECTIONS]
#
# Each connection sends one GET /test, reads its reply and then stays open and silent. They are all
# open within the agent's 5 s idle limit, and the figures are read right after. Needs python3 and
# a descriptor limit above CONNECTIONS (raised here when the hard limit allows). Prints one table.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/idle.sh BUILD_DIR [CONNECTIONS]}
connections=${2:-10000}
bench_need python3
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench_start_agent "$build"
sleep 1
anon_before=$(bench_kb "$agent_pid" RssAnon)
rss_before=$(bench_kb "$agent_pid" VmRSS)

read -r anon_with rss_with fresh_ms < <(python3 - "$agent_port" "$agent_pid" "$connections" <<'PY'
import socket, sys, time
port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = b"GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    conns.append(s)
for s in conns:
    s.settimeout(5)
    s.recv(4096)
time.sleep(0.3)
def field(name):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return line.split()[1]
anon, rss = field("RssAnon"), field("VmRSS")
start = time.monotonic()
fresh = socket.create_connection(("127.0.0.1", port))
fresh.sendall(request)
fresh.settimeout(5)
fresh.recv(4096)
print(anon, rss, "%.2f" % ((time.monotonic() - start) * 1000))
PY
)

echo "# idle: $connections keep-alive connections, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_table "figure|without|with $connections idle|added" \
  "private (anonymous) memory MiB|$(bench_mib "$anon_before")|$(bench_mib "$anon_with")|$(bench_mib $((anon_with - anon_before)))" \
  "resident memory (RSS) MiB|$(bench_mib "$rss_before")|$(bench_mib "$rss_with")|$(bench_mib $((rss_with - rss_before)))" \
  "fresh GET /test beside them, ms||$fresh_ms|"
