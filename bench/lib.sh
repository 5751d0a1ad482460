# Shared helpers of the bench/ scripts; sourced, never run. Everything lives in one temporary
# directory ($bench_work) that goes, with every process started here, when the script exits.
#
#   . "$(dirname "$0")/lib.sh"
#   bench_need wrk nginx
#   bench_start_agent BUILD_DIR            # sets agent_pid, agent_port (client-launch listener)
#   bench_table "col1|col2" "a|b" ...      # prints rows as one aligned table

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_repo=$(cd "$bench_dir/.." && pwd)
bench_work=$(mktemp -d /tmp/oriqbench.XXXXXX)
bench_pids=()
bench_broker_dir=""

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  if [ -n "$bench_broker_dir" ]; then
    bash "$bench_repo/scripts/broker.sh" stop "$bench_broker_dir" >/dev/null 2>&1 || true
  fi
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
  done
}

bench_agent_bin() {  # BUILD_DIR
  local bin
  bin=$(cd "$1" && pwd)/bin/oriqsteward
  [ -x "$bin" ] || { echo "no agent binary at $bin" >&2; exit 1; }
  echo "$bin"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_wait_http() {  # URL
  local _
  for _ in $(seq 1 200); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nothing answers at $1" >&2
  return 1
}

# Writes an installation root for the agent under DIR: config.json with every listener on a free
# loopback port (EXTRA_JSON, if given, is appended inside the object), web templates, and the
# meeting client's version file so POST /getVersion answers with a version. Sets agent_port.
bench_agent_root() {  # DIR [EXTRA_JSON]
  local dir=$1 extra=${2:-}
  agent_port=$(bench_free_port)
  mkdir -p "$dir/client/usr/lib/oriqwebclient-meeting/resources/app"
  echo '{"name":"oriqwebclient-meeting","version":"3.2.1"}' \
    >"$dir/client/usr/lib/oriqwebclient-meeting/resources/app/package.json"
  [ -d "$bench_repo/web/html" ] && { mkdir -p "$dir/web"; cp -r "$bench_repo/web/html" "$dir/web/"; }
  cat >"$dir/config.json" <<EOF
{"serverport": $agent_port, "yqport": $(bench_free_port), "webport": $(bench_free_port), "checkport": $(bench_free_port)${extra:+, $extra}}
EOF
}

# Starts the agent on the root DIR (see bench_agent_root), standard output and error to DIR/*.log,
# with any extra NAME=VALUE environment; sets agent_pid. Does not wait for it.
bench_exec_agent() {  # BIN DIR [NAME=VALUE...]
  local bin=$1 dir=$2
  shift 2
  env ORIQSTEWARD_TEST_ROOT="$dir" ORIQSTEWARD_TEST_LISTEN_HOST=127.0.0.1 \
    ORIQSTEWARD_TEST_CLIENT_PREFIX="$dir/client" ORIQSTEWARD_TEST_UNIT_DIR="$dir/units" \
    ORIQSTEWARD_TEST_VIDEO_BRIDGE=http://127.0.0.1:1 "$@" \
    "$bin" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  agent_pid=$!
  bench_pids+=("$agent_pid")
}

# Root, start, and wait until GET /test answers.
bench_start_agent() {  # BUILD_DIR [NAME=VALUE...]
  local build=$1
  shift
  local dir="$bench_work/agent"
  mkdir -p "$dir"
  bench_agent_root "$dir"
  bench_exec_agent "$(bench_agent_bin "$build")" "$dir" "$@"
  bench_wait_http "http://127.0.0.1:$agent_port/test"
}

bench_stop() {  # PID
  kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}

# /proc figures of a process.
bench_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }  # PID FIELD (VmRSS, RssAnon, VmHWM, Threads)
bench_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# User plus system CPU time of the whole process (every thread, living or ended), in clock ticks.
bench_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
bench_hz() { getconf CLK_TCK; }
bench_mib() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }

# Rows of "|"-separated cells, the first one the header, printed as one aligned table.
bench_table() {
  printf '%s\n' "$@" | awk -F'|' '
    { rows[NR] = $0; n = NF > n ? NF : n
      for (i = 1; i <= NF; i++) { c = $i; gsub(/^ +| +$/, "", c); cell[NR, i] = c
        if (length(c) > w[i]) w[i] = length(c) } }
    END {
      for (r = 1; r <= NR; r++) {
        line = ""
        for (i = 1; i <= n; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], cell[r, i])
        print line
        if (r == 1) { sep = ""; for (i = 1; i <= n; i++) { s = sprintf("%*s", w[i], ""); gsub(/ /, "-", s); sep = sep (i == 1 ? "" : "  ") s }; print sep }
      }
    }'
}
