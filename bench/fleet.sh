#!/usr/bin/env bash
# A room of N PCs on one broker, on this machine: N real agents, each in a network namespace of its
# own (so each has its own MAC address and therefore its own queue) joined by a veth pair to one
# bridge, a private RabbitMQ and a stand-in platform on the bridge. Measures the power-on storm,
# the shutdown fan-out, a broker restart and the agents' footprint, and prints one table.
#
#   bash bench/fleet.sh [N] [--build DIR] [--down SECONDS] [--idle SECONDS] [--cluster C] [--drill]
#
# N: agents (default 200). DIR: a build holding bin/oriqsteward, web/html and the drivers
# oriq_fleet_platform and oriq_fleet_broker (default build-release, the preset release):
#   cmake --preset release && cmake --build --preset release -j
# --down: how long the broker stays stopped (default 15); --idle: the idle window of the CPU
# figure (default 60). --drill: the test suite's run (3 s down, 5 s idle, tighter limits).
#
# --cluster C: the broker is a RabbitMQ cluster of C nodes (2-5), each in a network namespace of
# its own on the bridge, joined with `rabbitmqctl join_cluster`; the agents know it by one name,
# oriq-cluster.test, that resolves to every node through an /etc/hosts of their own (each agent
# runs in a mount namespace of its own, `unshare -m`, with a hosts file bind-mounted). Instead of
# the broker restart it measures the queues per node after the power-on storm, the loss of the
# node holding the most consumers (stopped cleanly, then, with it back, the same for one whose
# link goes down: time until every agent consumes again on a survivor, and the fan-out of a
# command sent then) and a restart of the whole cluster (every node stopped for --down seconds:
# the agents' dials per second meanwhile, and the time from the first node accepting until every
# queue is consumed). With --drill only the clean node loss is run.
#
# Every run checks that each agent ran `sudo shutdown -h now` exactly once per shutdown command,
# one command before and one after the broker restart, and fails otherwise. The agents run with
# nothing of the test overrides: the environment holds only PATH, which names nothing but the
# agent's own recording stand-ins of `sudo` and `shutdown`. Needs root and network namespaces;
# exits 77 (skipped) without them. Everything made here goes at exit, Ctrl-C included.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

n=200
build="$bench_repo/build-release"
down=15
idle=60
drill=0
cluster=0
[[ ${1:-} =~ ^[0-9]+$ ]] && { n=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --down) down=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --cluster) cluster=$2; shift 2 ;;
    --drill) drill=1; down=3; idle=5; shift ;;
    *) echo "usage: bench/fleet.sh [N] [--build DIR] [--down S] [--idle S] [--cluster C] [--drill]" >&2; exit 2 ;;
  esac
done
[ "$n" -ge 1 ] && [ "$n" -le 1000 ] || { echo "N must be 1-1000" >&2; exit 2; }
[ "$cluster" = 0 ] || { [[ $cluster =~ ^[2-5]$ ]] || { echo "--cluster takes 2-5 nodes" >&2; exit 2; }; }
# Limits on each wait, so a fault ends the run rather than hanging it.
storm_limit=$((drill ? 60 : 120 + n / 2))
fanout_limit=$((drill ? 30 : 60))
back_limit=$((drill ? 60 : 120 + n / 2))
# A node loss is survived within a reconnection's wait, a heartbeat's notice and a dial or two.
loss_limit=$((drill ? 60 : 90 + n / 10))

skip() { echo "fleet: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
command -v ip >/dev/null || skip "no ip (iproute2)"
bench_need ss flock "/usr/lib/rabbitmq/bin/rabbitmq-server"
agent=$(bench_agent_bin "$build")
build=$(cd "$build" && pwd)
platform_bin="$build/bin/oriq_fleet_platform"
broker_bin="$build/bin/oriq_fleet_broker"
[ -x "$platform_bin" ] && [ -x "$broker_bin" ] || { echo "no fleet drivers in $build/bin" >&2; exit 1; }

# Names no other run uses: interface names stay within 15 characters for N up to 999.
pfx="ofl$$"
bridge="${pfx}br"
netns_made=0
nodes_made=0
agent_pids=()
platform_pid=""

stop_agents() {
  [ ${#agent_pids[@]} -gt 0 ] || return 0
  kill -TERM "${agent_pids[@]}" 2>/dev/null || true
  local deadline=$((SECONDS + 20)) p
  for p in "${agent_pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  done
  kill -KILL "${agent_pids[@]}" 2>/dev/null || true
  wait "${agent_pids[@]}" 2>/dev/null || true
  agent_pids=()
}

fleet_cleanup() {
  local i
  stop_agents
  if [ -n "$platform_pid" ]; then kill "$platform_pid" 2>/dev/null && wait "$platform_pid" || true; fi
  local stops=()
  for ((i = 1; i <= nodes_made; i++)); do
    bash "$bench_repo/scripts/broker.sh" stop "$(node_dir "$i")" >/dev/null 2>&1 &
    stops+=($!)
  done
  [ ${#stops[@]} = 0 ] || wait "${stops[@]}" || true
  for ((i = 1; i <= nodes_made; i++)); do ip netns del "${pfx}r$i" 2>/dev/null || true; done
  for ((i = 1; i <= netns_made; i++)); do ip netns del "${pfx}n$i" 2>/dev/null || true; done
  ip link del "$bridge" 2>/dev/null || true
  bench_cleanup
}
trap fleet_cleanup EXIT
trap 'exit 130' INT TERM

# --- network: a free /22 of 198.19.0.0/16 (198.18.0.1-20 belong to the tests), one bridge
ip netns add "${pfx}probe" 2>/dev/null || skip "network namespaces not permitted"
ip netns del "${pfx}probe"
exec 9>/tmp/oriq-fleet-net.lock
flock 9
block=""
for ((j = 0; j < 63; j++)); do
  b=$((4 * (1 + ($$ + j) % 63)))
  if [ -z "$(ip -4 route show root "198.19.$b.0/22")" ] &&
    [ -z "$(ip -4 route show match "198.19.$b.1" | grep -v '^default')" ]; then
    block=$b
    break
  fi
done
[ -n "$block" ] || { echo "no free /22 in 198.19.0.0/16" >&2; exit 1; }
host_ip="198.19.$block.1"
ip link add "$bridge" type bridge || skip "cannot make a bridge"
ip addr add "$host_ip/22" dev "$bridge"
ip link set "$bridge" up
flock -u 9

agent_ip() { local k=$(($1 + 1)); echo "198.19.$((block + k / 256)).$((k % 256))"; }
agent_mac() { printf '02:19:%02x:%02x:%02x:%02x' $(($$ >> 8 & 255)) $(($$ & 255)) $(($1 >> 8)) $(($1 & 255)); }
root_of() { echo "$bench_work/a$1"; }
# Cluster nodes take the top of the /22, above any agent's address.
node_ip() { echo "198.19.$((block + 3)).$((249 + $1))"; }
node_dir() { echo "$bench_work/node$1"; }
node_ns() { echo "${pfx}r$1"; }

queues="$bench_work/queues"
: >"$queues"
batch="$bench_work/links.batch"
: >"$batch"
for ((i = 1; i <= n; i++)); do
  ip netns add "${pfx}n$i"
  netns_made=$i
  echo "link add ${pfx}v$i type veth peer name eth0 address $(agent_mac "$i") netns ${pfx}n$i" >>"$batch"
  echo "link set ${pfx}v$i master $bridge up" >>"$batch"
  echo "mqtt-subscription-$(agent_mac "$i")qos1" >>"$queues"
done
ip -batch "$batch"
for ((i = 1; i <= n; i++)); do
  printf 'addr add %s/22 dev eth0\nlink set eth0 up\nlink set lo up\n' "$(agent_ip "$i")" |
    ip -n "${pfx}n$i" -batch -
done

# --- broker and platform on the bridge
broker_sh() { bash "$bench_repo/scripts/broker.sh" "$@"; }
if [ "$cluster" = 0 ]; then
  bench_broker_dir="$bench_work/broker"
  eval "$(broker_sh start "$bench_broker_dir" "$host_ip")"
  amqp_port=$ORIQ_TEST_AMQP_PORT
  broker_pid() { cat "$bench_broker_dir/rabbit.pid"; }
  broker_host=$host_ip
  ask_ip=$host_ip
else
  # Each node in a namespace of its own, so each has the default ports on its own address.
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  for ((k = 1; k <= cluster; k++)); do
    ip netns add "$(node_ns "$k")"
    nodes_made=$k
    ip link add "${pfx}r$k" type veth peer name eth0 netns "$(node_ns "$k")"
    ip link set "${pfx}r$k" master "$bridge" up
    printf 'addr add %s/22 dev eth0\nlink set eth0 up\nlink set lo up\n' "$(node_ip "$k")" |
      ip -n "$(node_ns "$k")" -batch -
  done
  for ((k = 1; k <= cluster; k++)); do
    ip netns exec "$(node_ns "$k")" bash "$bench_repo/scripts/broker.sh" node "$(node_dir "$k")" \
      "$(node_ip "$k")" "$cookie" &
  done
  for ((k = 1; k <= cluster; k++)); do wait -n || { echo "fleet: a cluster node did not start" >&2; exit 1; }; done
  for ((k = 2; k <= cluster; k++)); do
    ip netns exec "$(node_ns "$k")" bash "$bench_repo/scripts/broker.sh" join "$(node_dir "$k")" "$(node_ip 1)"
  done
  amqp_port=5672
  broker_host=oriq-cluster.test
  ask_ip=$(node_ip 1)  # the node the bench asks and publishes through, a survivor
  broker_pid() { cat "$(node_dir 1)/rabbit.pid"; }
  { echo "127.0.0.1 localhost"; for ((k = 1; k <= cluster; k++)); do echo "$(node_ip "$k") $broker_host"; done; } \
    >"$bench_work/hosts"
fi
broker_args() { echo "$ask_ip $amqp_port guest guest $queues"; }

"$platform_bin" "$host_ip" "$broker_host" "$amqp_port" guest guest "$bench_work/platform.port" \
  "$bench_work/platform.counts" >"$bench_work/platform.log" 2>&1 &
platform_pid=$!
for _ in $(seq 1 100); do [ -s "$bench_work/platform.port" ] && break; sleep 0.05; done
[ -s "$bench_work/platform.port" ] || { cat "$bench_work/platform.log" >&2; exit 1; }
platform_url="http://$host_ip:$(cat "$bench_work/platform.port")"

# --- installation roots: the binary hard-linked (one copy in the page cache), web/ beside bin/,
# config.json pointing at the platform, and the recording stand-ins as the only PATH. Links are
# made only to copies in the run's own directory: the build tree may be on another file system.
cp "$agent" "$bench_work/oriqsteward"
cp -a "$build/web" "$bench_work/web"
cat >"$bench_work/stand-in" <<'EOF'
#!/bin/sh
# Recording stand-in: notes what it was asked, with the time, and does nothing else.
printf '%s %s %s\n' "$(/bin/date +%s.%N)" "${0##*/}" "$*" >>"${0%/stubs/*}/power.log"
EOF
chmod 755 "$bench_work/stand-in"
for ((i = 1; i <= n; i++)); do
  r=$(root_of "$i")
  mkdir -p "$r/bin" "$r/stubs"
  ln "$bench_work/oriqsteward" "$r/bin/oriqsteward"
  cp -al "$bench_work/web" "$r/web"
  ln "$bench_work/stand-in" "$r/stubs/sudo"
  ln "$bench_work/stand-in" "$r/stubs/shutdown"
  : >"$r/power.log"
  echo "{\"registerurl\": \"$platform_url\", \"uploadurl\": \"$platform_url\"}" >"$r/config.json"
done

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

# Waits until every queue has a consumer; prints the moment, or fails naming the missing ones.
wait_consumers() {  # LIMIT
  local out="$bench_work/wait.out"
  # shellcheck disable=SC2046
  if ! "$broker_bin" wait $(broker_args) "$1" >"$out"; then
    echo "fleet: not every agent consumes its queue within $1 s" >&2
    tail -n 3 "$out" >&2
    exit 1
  fi
  tail -n 1 "$out" | cut -d' ' -f1
}

# Connection attempts per second from the moment T on, as "+Ss:COUNT": the agents' own log lines
# of each dial (failed or logged in), which see the attempts a booting broker refused too.
per_second() {  # T; reads epoch seconds
  awk -v t="${1%.*}" '$1 >= t {c[$1 - t]++} END {for (s in c) print s, c[s]}' | sort -n |
    awk '{printf "%s+%ds:%d", (NR > 1 ? " " : ""), $1, $2}'
}
dial_seconds() { grep -h -E 'Failed to connect to RabbitMQ|amqp链接成功' "$bench_work"/a*/stderr.log |
  cut -c1-23 | date -f - +%s; }
# The busiest second and the mean per second of the dials within [FROM, TO).
dial_rates() {  # FROM TO
  dial_seconds | awk -v a="${1%.*}" -v b="$2" '$1 >= a && $1 < b {c[$1]++; n++}
    END {for (s in c) if (c[s] > m) m = c[s]; printf "%d / %.1f\n", m, n / (b - a)}'
}

# The cluster's queues as "AGENT NODE_IP CONSUMERS", asked of the node the bench asks.
queue_map() {
  ip netns exec "$(node_ns "$ask_k")" bash "$bench_repo/scripts/broker.sh" ctl "$(node_dir "$ask_k")" \
    list_queues --no-table-headers name pid consumers |
    awk 'NR == FNR {agent[$1] = FNR; next}
      ($1 in agent) {sub(/^<rabbit@/, "", $2); split($2, p, "."); print agent[$1], p[1] "." p[2] "." p[3] "." p[4], $3}' \
      "$queues" -
}
# Queues per node, in node order, and the largest share.
queue_spread() {
  queue_map | awk -v nodes="$cluster" -v base="$(node_ip 1)" '
    {split($2, o, "."); c[o[4]]++; n++}
    END {split(base, b, "."); out = ""
      for (k = 0; k < nodes; k++) {v = c[b[4] + k] + 0; out = out (k ? " / " : "") v; if (v > m) m = v}
      printf "%s (largest %.0f %%)\n", out, n ? 100 * m / n : 0}'
}
ask_k=1
# Loses the node holding the most consumers, by HOW (stop: a clean stop; silent: its link goes
# down), and waits until each of its agents has logged in again elsewhere and every queue is
# consumed; then sends a command. Sets loss_node, loss_agents, loss_s and the fan-out figures.
lose_node() {  # HOW
  local map k i victim_ip
  map=$(queue_map)
  victim_ip=$(awk '$3 > 0 {c[$2]++} END {for (x in c) if (c[x] > m) {m = c[x]; v = x}; print v}' <<<"$map")
  loss_node=$((${victim_ip##*.} - 249))
  [ "$loss_node" -ge 1 ] && [ "$loss_node" -le "$cluster" ] || { echo "fleet: no node holds a consumer" >&2; exit 1; }
  ask_k=$((loss_node % cluster + 1))
  ask_ip=$(node_ip "$ask_k")
  local victims=() before=()
  while read -r i _; do victims+=("$i"); done < <(awk -v v="$victim_ip" '$2 == v' <<<"$map")
  loss_agents=${#victims[@]}
  for i in "${victims[@]}"; do before[i]=$(grep -c 'amqp链接成功' "$(root_of "$i")/stderr.log" || true); done
  local t_loss deadline=$((SECONDS + loss_limit)) left
  t_loss=$(now)
  if [ "$1" = stop ]; then
    broker_sh stop "$(node_dir "$loss_node")"
  else
    ip link set "${pfx}r$loss_node" down
  fi
  while :; do
    left=0
    for i in "${victims[@]}"; do
      [ "$(grep -c 'amqp链接成功' "$(root_of "$i")/stderr.log" || true)" -gt "${before[i]}" ] || left=$((left + 1))
    done
    [ "$left" = 0 ] && break
    [ "$SECONDS" -lt "$deadline" ] || { echo "fleet: $left agents of the lost node did not log in again within $loss_limit s" >&2; exit 1; }
    sleep 0.2
  done
  local t_back
  t_back=$(for i in "${victims[@]}"; do grep 'amqp链接成功' "$(root_of "$i")/stderr.log" | tail -n 1 | cut -c1-23; done |
    date -f - +%s.%N | sort -n | tail -n 1)
  wait_consumers "$loss_limit" >/dev/null
  loss_s=$(secs "$t_loss" "$t_back")
  fanout
}
# Brings the lost node back into the cluster: a silent one is killed first, as a node cut off
# would be restarted, so it rejoins rather than meeting its peers as a partition.
restore_node() {  # HOW
  local dir
  dir=$(node_dir "$loss_node")
  if [ "$1" = silent ]; then
    kill -KILL "$(cat "$dir/rabbit.pid")" 2>/dev/null || true
    broker_sh stop "$dir"
    ip link set "${pfx}r$loss_node" up
  fi
  ip netns exec "$(node_ns "$loss_node")" bash "$bench_repo/scripts/broker.sh" resume "$dir"
}

# --- power-on storm
t_launch=$(now)
for ((i = 1; i <= n; i++)); do
  r=$(root_of "$i")
  if [ "$cluster" = 0 ]; then
    ip netns exec "${pfx}n$i" env -i PATH="$r/stubs" "$r/bin/oriqsteward" \
      >"$r/stdout.log" 2>"$r/stderr.log" </dev/null &
  else
    # Every exec replaces the one before, so the process started here ends as the agent.
    ip netns exec "${pfx}n$i" unshare -m --propagation private \
      sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$bench_work/hosts" \
      env -i PATH="$r/stubs" "$r/bin/oriqsteward" >"$r/stdout.log" 2>"$r/stderr.log" </dev/null &
  fi
  agent_pids+=($!)
done
t_started=$(now)
t_consuming=$(wait_consumers "$storm_limit")
sleep 3
if [ "$cluster" = 0 ]; then
  broker_rss_kb=$(bench_kb "$(broker_pid)" VmRSS)
  connections=$(ss -Htn state established "( sport = :$amqp_port )" | wc -l)
else
  broker_rss_kb=0
  connections=0
  for ((k = 1; k <= cluster; k++)); do
    broker_rss_kb=$((broker_rss_kb + $(bench_kb "$(cat "$(node_dir "$k")/rabbit.pid")" VmRSS)))
    connections=$((connections + $(ip netns exec "$(node_ns "$k")" \
      ss -Htn state established "( sport = :$amqp_port )" | wc -l)))
  done
  storm_spread=$(queue_spread)
fi
read -r registrations reports peak_rps < <(awk '{r += $2; u += $3; if ($2 + $3 > p) p = $2 + $3}
  END {print r + 0, u + 0, p + 0}' "$bench_work/platform.counts")
[ "$registrations" -ge "$n" ] || { echo "fleet: only $registrations registrations for $n agents" >&2; exit 1; }

# --- footprint: private memory and threads per agent, CPU of all of them while idle
read -r anon_mean anon_max threads_mean < <(for p in "${agent_pids[@]}"; do
  echo "$(awk '$1 == "Anonymous:" {print $2}' "/proc/$p/smaps_rollup") $(bench_kb "$p" Threads)"
done | awk '{a += $1; if ($1 > m) m = $1; t += $2} END {printf "%.2f %.2f %.1f\n", a / NR / 1024, m / 1024, t / NR}')
ticks() { local p s=0; for p in "${agent_pids[@]}"; do s=$((s + $(bench_ticks "$p"))); done; echo "$s"; }
tk0=$(ticks)
sleep "$idle"
tk1=$(ticks)
idle_cpu=$(awk -v t=$((tk1 - tk0)) -v hz="$(bench_hz)" -v s="$idle" 'BEGIN {printf "%.2f", t / hz / s * 100}')

# --- shutdown fan-out: one command to every queue at once; each agent's stand-in must record
# `sudo shutdown -h now` once for it, and nothing else
fanouts=0
fanout() {  # sets fan_p50, fan_p99, fan_max: seconds from the first publication
  fanouts=$((fanouts + 1))
  local t0 deadline=$((SECONDS + fanout_limit))
  # shellcheck disable=SC2046
  t0=$("$broker_bin" publish $(broker_args) '{"status":"0"}' | cut -d' ' -f1)
  until [ "$(cat "$bench_work"/a*/power.log | wc -l)" -ge $((n * fanouts)) ]; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
  done
  sleep 2  # time for a second run of the command to show
  local bad=0 i lines
  for ((i = 1; i <= n; i++)); do
    lines=$(grep -c . "$(root_of "$i")/power.log" || true)
    if [ "$lines" != "$fanouts" ] || grep -v ' sudo shutdown -h now$' "$(root_of "$i")/power.log" | grep -q .; then
      echo "fleet: agent $i ran $lines commands after $fanouts shutdown commands:" >&2
      cat "$(root_of "$i")/power.log" >&2
      bad=1
    fi
  done
  [ "$bad" = 0 ] || exit 1
  read -r fan_p50 fan_p99 fan_max < <(
    for ((i = 1; i <= n; i++)); do sed -n "${fanouts}p" "$(root_of "$i")/power.log"; done |
      awk -v t0="$t0" '{print $1 - t0}' | sort -n |
      awk '{v[NR] = $1} END {i50 = int(NR * 0.5 + 0.999); i99 = int(NR * 0.99 + 0.999)
        printf "%.3f %.3f %.3f\n", v[i50], v[i99], v[NR]}')
}
fanout
f1="$fan_p50 / $fan_p99 / $fan_max"

if [ "$cluster" = 0 ]; then
# --- broker restart: stopped cleanly, down for $down s (a listener on its port counts the
# agents' connection attempts meanwhile), started again
t_stop=$(now)
broker_sh stop "$bench_broker_dir"
t_down=$(now)
"$broker_bin" dials "$host_ip" "$amqp_port" "$down" >"$bench_work/dials.down"
t_resume=$(now)
broker_sh resume "$bench_broker_dir"
t_up=$(now)
t_back=$(wait_consumers "$back_limit")
fanout
f2="$fan_p50 / $fan_p99 / $fan_max"
dials=$(dial_seconds | per_second "$t_stop")
rates=$(dial_rates "$t_stop" "$t_up")
# The listener's count of the attempts that reached the stopped broker's port.
reached=$(awk '{for (k = 0; k < $2; k++) print $1}' "$bench_work/dials.down" | per_second "$t_stop")
else
# --- node loss: the node with the most consumers stopped cleanly, then (once it is back) the one
# with the most consumers then made silent
lose_node stop
stop_row="node $loss_node stopped ($loss_agents agents): every agent consuming again|$loss_s s"
stop_fan="$fan_p50 / $fan_p99 / $fan_max"
restore_node stop
if [ "$drill" = 0 ]; then
  lose_node silent
  silent_row="node $loss_node link down ($loss_agents agents): every agent consuming again|$loss_s s"
  silent_fan="$fan_p50 / $fan_p99 / $fan_max"
  restore_node silent
  ask_k=1
  ask_ip=$(node_ip 1)
  wait_consumers "$back_limit" >/dev/null
  # --- whole cluster: every node stopped at once, down for $down s, started again together
  t_stop=$(now)
  # Waited for by their ids: the agents are children of this shell too.
  jobs_of_nodes=()
  for ((k = 1; k <= cluster; k++)); do
    broker_sh stop "$(node_dir "$k")" &
    jobs_of_nodes+=($!)
  done
  wait "${jobs_of_nodes[@]}"
  t_down=$(now)
  sleep "$down"
  t_resume=$(now)
  for ((k = 1; k <= cluster; k++)); do
    (ip netns exec "$(node_ns "$k")" bash "$bench_repo/scripts/broker.sh" resume "$(node_dir "$k")" &&
      now >"$(node_dir "$k")/accepting") &
    jobs_of_nodes+=($!)
  done
  for job in "${jobs_of_nodes[@]:cluster}"; do wait "$job" || { echo "fleet: a node did not start again" >&2; exit 1; }; done
  t_up=$(cat "$bench_work"/node*/accepting | sort -n | head -n 1)
  t_back=$(wait_consumers "$back_limit")
  fanout
  f2="$fan_p50 / $fan_p99 / $fan_max"
  dials=$(dial_seconds | per_second "$t_stop")
  rates=$(dial_rates "$t_stop" "$t_up")
fi
fi

# --- a clean stop; sanitizer builds report what they found at exit
stop_agents
if grep -l -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$bench_work"/a*/stderr.log; then
  echo "fleet: sanitizer reports in the agents' standard error (files above)" >&2
  exit 1
fi

rows=("fleet of $n agents ($(nproc) cores)$([ "$cluster" = 0 ] || echo ", $cluster broker nodes")|value"
  "start of the agents to every queue consumed|$(secs "$t_launch" "$t_consuming") s (starting them: $(secs "$t_launch" "$t_started") s)"
  "platform: registrations, reports, peak requests/s|$registrations, $reports, $peak_rps"
  "broker at rest: RSS (all nodes), AMQP connections|$(bench_mib "$broker_rss_kb") MiB, $connections")
[ "$cluster" = 0 ] || rows+=("queues per node after the storm|$storm_spread")
rows+=("agent: private memory mean (max), threads|$anon_mean ($anon_max) MiB, $threads_mean"
  "all agents: CPU over $idle idle seconds|$idle_cpu % of one core"
  "shutdown fan-out p50 / p99 / max|$f1 s")
if [ "$cluster" = 0 ]; then
  rows+=("broker stop (clean) / down / start|$(secs "$t_stop" "$t_down") / $(secs "$t_down" "$t_resume") / $(secs "$t_resume" "$t_up") s"
    "broker accepting to every queue consumed again|$(secs "$t_up" "$t_back") s ($(secs "$t_stop" "$t_back") s from the stop)"
    "agents' dials per second while it was down: max / mean|$rates"
    "fan-out after the restart p50 / p99 / max|$f2 s")
else
  rows+=("$stop_row" "fan-out after it p50 / p99 / max|$stop_fan s")
  if [ "$drill" = 0 ]; then
    rows+=("$silent_row" "fan-out after it p50 / p99 / max|$silent_fan s"
      "whole cluster stop (clean) / down / first node accepting|$(secs "$t_stop" "$t_down") / $(secs "$t_down" "$t_resume") / $(secs "$t_resume" "$t_up") s"
      "first node accepting to every queue consumed again|$(secs "$t_up" "$t_back") s ($(secs "$t_stop" "$t_back") s from the stop)"
      "agents' dials per second while it was down: max / mean|$rates"
      "fan-out after the restart p50 / p99 / max|$f2 s")
  fi
fi
rows+=("each agent ran the command exactly once per command|yes ($fanouts commands)")
bench_table "${rows[@]}"
[ -z "${dials:-}" ] || echo "agents' dials per second, from the broker's stop: $dials"
[ "$cluster" != 0 ] || echo "of them reaching the stopped broker's port: ${reached:-none}"
