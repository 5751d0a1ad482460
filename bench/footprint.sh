#!/usr/bin/env bash
# Footprint of the idle agent: private (anonymous) memory and total resident memory after start and
# after REQUESTS requests, open descriptors and threads, and the CPU time used over IDLE_SECONDS
# idle seconds with the broker connected.
#
#   bash bench/footprint.sh BUILD_DIR [IDLE_SECONDS] [REQUESTS] [--no-broker]
#
# The broker is a private RabbitMQ from scripts/broker.sh (rabbitmq-server, scripts/setup.sh),
# given to the agent through config.json's RM settings; with --no-broker, or without
# rabbitmq-server, the agent runs without one and the table says so. The requests are GET /test
# from wrk (50 connections); "after" is read once the serving threads have gone idle and ended.
# Needs wrk. Prints one table.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=${1:?usage: bench/footprint.sh BUILD_DIR [IDLE_SECONDS] [REQUESTS] [--no-broker]}
idle=${2:-60}
requests=${3:-100000}
use_broker=1
[ "${4:-}" = --no-broker ] && use_broker=0
command -v rabbitmq-server >/dev/null || use_broker=0
bench_need wrk curl python3

extra=""
if [ "$use_broker" = 1 ]; then
  bench_broker_dir="$bench_work/broker"
  eval "$(bash "$bench_repo/scripts/broker.sh" start "$bench_broker_dir")"
  extra="\"RM\": {\"rserverip\": \"127.0.0.1\", \"rserverport\": $ORIQ_TEST_AMQP_PORT, \"rusername\": \"guest\", \"rpassword\": \"guest\", \"rqueuename\": \"x\"}"
fi

dir="$bench_work/agent"
mkdir -p "$dir"
bench_agent_root "$dir" "$extra"
bench_exec_agent "$(bench_agent_bin "$build")" "$dir"
bench_wait_http "http://127.0.0.1:$agent_port/test"
broker_state="no broker"
if [ "$use_broker" = 1 ]; then
  for _ in $(seq 1 200); do
    grep -q 'amqp链接成功' "$dir/stderr.log" && break
    sleep 0.1
  done
  grep -q 'amqp链接成功' "$dir/stderr.log" && broker_state="broker connected" || broker_state="broker NOT connected"
fi
sleep 2

snapshot() {  # prints "private_kb rss_kb fds threads"
  echo "$(bench_kb "$agent_pid" RssAnon) $(bench_kb "$agent_pid" VmRSS) $(bench_fds "$agent_pid") $(bench_kb "$agent_pid" Threads)"
}
read -r s_anon s_rss s_fds s_threads < <(snapshot)

# --- idle CPU
t0=$(bench_ticks "$agent_pid")
sleep "$idle"
t1=$(bench_ticks "$agent_pid")
cpu_s=$(awk -v t=$((t1 - t0)) -v hz="$(bench_hz)" 'BEGIN {printf "%.2f", t / hz}')
cpu_pct=$(awk -v t=$((t1 - t0)) -v hz="$(bench_hz)" -v s="$idle" 'BEGIN {printf "%.3f", t / hz / s * 100}')

# --- load: REQUESTS answers, split over wrk's two threads
cat >"$bench_work/count.lua" <<EOF
local limit = $(( (requests + 1) / 2 ))
local count = 0
function response(status, headers, body)
  count = count + 1
  if count >= limit then wrk.thread:stop() end
end
EOF
before=$(grep -c '\[HTTP\]' "$dir/stdout.log" || true)
# wrk runs for its whole duration even when every thread has stopped: end it once all are answered.
wrk -t2 -c50 -d300s -s "$bench_work/count.lua" "http://127.0.0.1:$agent_port/test" >/dev/null &
wrk_pid=$!
bench_pids+=("$wrk_pid")
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep 0.5
  [ $(( $(grep -c '\[HTTP\]' "$dir/stdout.log" || true) - before )) -ge "$requests" ] && break
done
bench_stop "$wrk_pid"
# Keep-alive connections end 5 s after their last request, idle threads 3 s later.
sleep 10
answered=$(( $(grep -c '\[HTTP\]' "$dir/stdout.log" || true) - before ))
read -r l_anon l_rss l_fds l_threads < <(snapshot)
hwm=$(bench_kb "$agent_pid" VmHWM)

mib() { bench_mib "$1"; }
echo "# footprint: $broker_state, idle ${idle}s, $answered requests answered, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_table \
  "figure|after start|after $answered requests|target" \
  "private (anonymous) memory MiB|$(mib "$s_anon")|$(mib "$l_anon")|<= 4, after within +1" \
  "resident memory (RSS) MiB|$(mib "$s_rss")|$(mib "$l_rss")|" \
  "peak RSS (VmHWM) MiB||$(mib "$hwm")|" \
  "open descriptors|$s_fds|$l_fds|" \
  "threads|$s_threads|$l_threads|" \
  "CPU over ${idle}s idle ($broker_state)|${cpu_s}s = ${cpu_pct}%||< 0.1%"
