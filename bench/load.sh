#!/usr/bin/env bash
# Load benchmark of the client-launch listener: wrk against GET /test and POST /getVersion of a
# running agent, next to nginx answering the same JSON with its access log on, both on loopback,
# run alternately (agent, nginx, agent, nginx, ...) so that a busy machine hurts both alike.
#
#   bash bench/load.sh BUILD_DIR [DURATION_SECONDS] [CONNECTIONS] [ROUNDS]
#
# One table: per endpoint and round the requests per second and p99 latency of both servers, their
# ratio (agent/nginx), and the CPU time each server spent per request (user + system, all threads
# or worker processes; steadier than req/s when other work shares the cores). The "median" rows
# take the median of the rounds. The agent logs as in production (standard output, standard error
# and its daily file, here all on disk); nginx writes its access log. Needs wrk and nginx
# (scripts/setup.sh). Not a test: nothing here passes or fails on a number.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/load.sh BUILD_DIR [DURATION_SECONDS] [CONNECTIONS] [ROUNDS]}
duration=${2:-10}
connections=${3:-50}
rounds=${4:-3}
threads=2
bench_need wrk nginx curl python3

# --- the agent: a temporary installation root, every listener on a free loopback port
bench_start_agent "$build"
agent_url="http://127.0.0.1:$agent_port"

# --- nginx: the same replies, headers and an access log
nginx_port=$(bench_free_port)
ng="$bench_work/nginx"
mkdir -p "$ng/logs" "$ng/tmp"
test_body=$(curl -fs "$agent_url/test")
version_body=$(curl -fs -X POST -H 'Content-Type: application/json' -d '{}' "$agent_url/getVersion")
cors='
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET,POST,PUT,DELETE,OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type, Content-Length";
      add_header Access-Control-Allow-Credentials "true";'
cat >"$ng/nginx.conf" <<EOF
worker_processes $threads;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log $ng/logs/access.log;
  client_body_temp_path $ng/tmp;
  proxy_temp_path $ng/tmp;
  fastcgi_temp_path $ng/tmp;
  uwsgi_temp_path $ng/tmp;
  scgi_temp_path $ng/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /test { $cors
      return 200 '$test_body';
    }
    location = /getVersion { $cors
      return 200 '$version_body';
    }
  }
}
EOF
nginx -p "$ng" -c "$ng/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
bench_pids+=("$nginx_pid")
bench_wait_http "http://127.0.0.1:$nginx_port/test"

cat >"$bench_work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
EOF

# CPU ticks of a server: the agent's monitor and its worker, or nginx's master and workers.
server_ticks() {
  local root=$nginx_pid t=0 p
  [ "$1" = agent ] && root=$agent_pid
  for p in $root $(pgrep -P "$root"); do t=$((t + $(bench_ticks "$p"))); done
  echo "$t"
}

# One wrk run; prints "req/s p99 cpu_us_per_request".
run() {  # agent|nginx URL [wrk args...]
  local who=$1 url=$2 out t0 t1 n
  shift 2
  t0=$(server_ticks "$who")
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@" "$url")
  t1=$(server_ticks "$who")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v n="$n" -v ticks=$((t1 - t0)) -v hz="$(bench_hz)" '
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "99%" { p99 = $2 }
    END { printf "%.0f %s %.1f\n", rps, p99, (n > 0 ? ticks / hz * 1e6 / n : 0) }' <<<"$out"
}

# Milliseconds from wrk's latency text (1.23ms, 456.00us, 1.02s).
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.2f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.2f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.2f", v * 1000 }
    else print v }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2}'; }

rows=("endpoint|round|agent req/s|nginx req/s|ratio|agent p99 ms|nginx p99 ms|agent cpu us/req|nginx cpu us/req")
for endpoint in "GET /test" "POST /getVersion"; do
  path=${endpoint#* }
  args=()
  [ "${endpoint%% *}" = POST ] && args=(-s "$bench_work/post.lua")
  ar=() nr=() ra=() ap=() np=() ac=() nc=()
  for round in $(seq 1 "$rounds"); do
    read -r a_rps a_p99 a_cpu < <(run agent "$agent_url$path" "${args[@]}")
    read -r n_rps n_p99 n_cpu < <(run nginx "http://127.0.0.1:$nginx_port$path" "${args[@]}")
    ratio=$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN {printf "%.2f", (n > 0 ? a / n : 0)}')
    a_p99=$(to_ms "$a_p99")
    n_p99=$(to_ms "$n_p99")
    rows+=("$endpoint|$round|$a_rps|$n_rps|$ratio|$a_p99|$n_p99|$a_cpu|$n_cpu")
    ar+=("$a_rps") nr+=("$n_rps") ra+=("$ratio") ap+=("$a_p99") np+=("$n_p99") ac+=("$a_cpu") nc+=("$n_cpu")
  done
  rows+=("$endpoint|median|$(median "${ar[@]}")|$(median "${nr[@]}")|$(median "${ra[@]}")|$(median "${ap[@]}")|$(median "${np[@]}")|$(median "${ac[@]}")|$(median "${nc[@]}")")
done

echo "# load: wrk -t$threads -c$connections, ${duration}s per run, $rounds rounds, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_table "${rows[@]}"
echo "# access lines: agent $(grep -c '\[HTTP\]' "$bench_work/agent/stderr.log" || true) (each also on standard output and in its daily file), nginx $(wc -l <"$ng/logs/access.log")"
