#!/usr/bin/env bash
# Load benchmark of the client-launch listener: wrk against GET /test on a running agent, next to
# nginx answering the same JSON with its access log on, both on loopback, run alternately.
#
#   bash bench/load.sh BUILD_DIR [DURATION_SECONDS] [CONNECTIONS] [ROUNDS]
#
# Reports requests per second and p50/p99 latency of each run, and the agent's peak resident
# memory (VmHWM) with its private (anonymous) share. Needs wrk and nginx (scripts/setup.sh).
# Not a test: nothing here passes or fails on a number.
set -euo pipefail

build=${1:?usage: bench/load.sh BUILD_DIR [DURATION_SECONDS] [CONNECTIONS] [ROUNDS]}
duration=${2:-10}
connections=${3:-50}
rounds=${4:-2}
threads=2

agent_bin=$(cd "$build" && pwd)/bin/oriqsteward
[ -x "$agent_bin" ] || { echo "no agent binary at $agent_bin" >&2; exit 1; }
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

work=$(mktemp -d /tmp/oriqbench.XXXXXX)
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {
  for _ in $(seq 1 100); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

# --- the agent: a temporary installation root, every listener on a free loopback port
agent_port=$(free_port)
mkdir -p "$work/agent"
cat >"$work/agent/config.json" <<EOF
{"serverport": $agent_port, "yqport": $(free_port), "webport": $(free_port), "checkport": $(free_port)}
EOF
ORIQSTEWARD_TEST_ROOT="$work/agent" ORIQSTEWARD_TEST_LISTEN_HOST=127.0.0.1 \
  ORIQSTEWARD_TEST_CLIENT_PREFIX="$work/agent/client" \
  "$agent_bin" >"$work/agent/stdout.log" 2>"$work/agent/stderr.log" &
agent_pid=$!
wait_http "http://127.0.0.1:$agent_port/test"

# --- nginx: the same reply, headers and an access log
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
body=$(curl -fs "http://127.0.0.1:$agent_port/test")
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /test {
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET,POST,PUT,DELETE,OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type, Content-Length";
      add_header Access-Control-Allow-Credentials "true";
      return 200 '$body';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_port/test"

# --- runs
run() {  # name url
  local out rps p50 p99
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-6s round %d: %10s req/s   p50 %8s   p99 %8s\n' "$1" "$3" "$rps" "$p50" "$p99"
}

echo "wrk: $threads threads, $connections connections, ${duration}s per run, $(nproc) cores"
for round in $(seq 1 "$rounds"); do
  run agent "http://127.0.0.1:$agent_port/test" "$round"
  run nginx "http://127.0.0.1:$nginx_port/test" "$round"
done

status=/proc/$agent_pid/status
echo "agent memory: peak RSS (VmHWM) $(awk '/^VmHWM/ {print $2, $3}' "$status"), " \
  "RSS now $(awk '/^VmRSS/ {print $2, $3}' "$status"), private $(awk '/^RssAnon/ {print $2, $3}' "$status"), " \
  "threads $(awk '/^Threads/ {print $2}' "$status")"
echo "agent access lines written: $(grep -c '\[HTTP\]' "$work/agent/stderr.log" || true)"
