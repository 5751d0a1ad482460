#!/usr/bin/env bash
# A private RabbitMQ for the tests: bound to 127.0.0.1, on free ports, with its data, logs, cookie
# and epmd all under one directory, so it never meets a broker the machine may run for real.
#
#   eval "$(bash scripts/broker.sh start DIR)"   # fresh broker; prints the export lines below
#   bash scripts/broker.sh start DIR ADDRESS       # the same, its AMQP port bound to ADDRESS
#   bash scripts/broker.sh stop DIR              # stops the broker and its epmd
#   bash scripts/broker.sh resume DIR            # starts it again on the same ports and data
#   bash scripts/broker.sh restart DIR           # stop, then resume
#   bash scripts/broker.sh node DIR ADDRESS COOKIE  # a node of a cluster (below)
#   bash scripts/broker.sh join DIR SEED_ADDRESS    # makes that node join SEED's cluster
#   bash scripts/broker.sh ctl DIR ARGS...          # rabbitmqctl ARGS for the broker of DIR
#
# `start` prints, on standard output and nothing else:
#   export ORIQ_TEST_AMQP_PORT=...      AMQP port (user guest, password guest, vhost "/")
#   export ORIQ_TEST_BROKER_DIR=...     the DIR to hand to stop/resume/restart
#   export ORIQ_TEST_BROKER_NODE=...    Erlang node name (for rabbitmqctl -n, with HOME=DIR/home
#                                       and ERL_EPMD_PORT from DIR/broker.env)
#   export ORIQ_TEST_BROKER_CTL=...     path of this script
# When the broker does not come up it prints `false` instead, so an `eval` under `set -e` fails
# loudly rather than letting the broker tests skip.
#
# ADDRESS (default 127.0.0.1) is for clients in network namespaces of a test's own, which reach the
# broker on a test-only address of a bridge (198.18.0.0/15). None of them comes from loopback, so
# guest may then log in from anywhere; the broker's Erlang distribution and epmd stay on loopback.
#
# `node` starts a broker meant to join others, inside a network namespace the caller made for it
# alone (run it, and stop/resume/join, under `ip netns exec`): it takes the default ports (AMQP
# 5672, epmd 4369, distribution 25672), all bound to ADDRESS, the long node name rabbit@ADDRESS,
# and the Erlang cookie COOKIE, which every node of one cluster shares. Its distribution ticks every
# 10 s rather than 60 s, so its peers give up on it, and on its queues, within about 10 s of its
# link going down. `join` runs `rabbitmqctl join_cluster` for it; both print nothing.
set -euo pipefail

readonly kServer=/usr/lib/rabbitmq/bin/rabbitmq-server
readonly kStartLimit=90  # seconds until the broker must accept AMQP connections
readonly kStopLimit=60   # seconds for a clean shutdown before the broker is killed
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

die() {
  echo "broker.sh: $*" >&2
  exit 1
}

port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q . && return 0
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port nothing listens on, distinct from the ones already picked (passed as arguments). It lies
# below the kernel's range of ephemeral ports: while the broker is down, a client that keeps dialing
# it could otherwise be handed that very port as its own end (or connect to itself) and keep the
# broker from binding it again on resume.
free_port() {
  local p taken low=32768 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((low - 10000))
  [ "$span" -ge 1000 ] || die "the ephemeral port range starts too low ($low) to pick a fixed port"
  for _ in $(seq 1 200); do
    p=$((10000 + (RANDOM * 32768 + RANDOM) % span))
    taken=0
    for used in "$@"; do [ "$used" = "$p" ] && taken=1; done
    if [ "$taken" = 0 ] && ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

# Loads DIR/broker.env and exports everything rabbitmq-server and rabbitmqctl need.
load_env() {
  local dir=$1
  [ -f "$dir/broker.env" ] || die "$dir/broker.env missing (run start first)"
  # shellcheck disable=SC1091
  . "$dir/broker.env"
  export HOME="$dir/home"
  export RABBITMQ_NODENAME="$NODE"
  export RABBITMQ_NODE_IP_ADDRESS="${BIND:-127.0.0.1}"
  export RABBITMQ_NODE_PORT="$AMQP_PORT"
  export RABBITMQ_DIST_PORT="$DIST_PORT"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_PID_FILE="$dir/rabbit.pid"
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  local dist=${DIST_BIND:-127.0.0.1}
  export ERL_EPMD_ADDRESS="$dist"
  export ERL_EPMD_PORT="$EPMD_PORT"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {${dist//./,}} ${ERL_EXTRA:-}"
  if [ -n "${DIST_BIND:-}" ]; then export RABBITMQ_USE_LONGNAME=true; fi
}

# True once a client can log in and publish (the message goes nowhere).
accepts_amqp() {
  timeout 10 amqp-publish --server="${BIND:-127.0.0.1}" --port="$AMQP_PORT" --username=guest \
    --password=guest --routing-key=oriq.broker.probe --body=probe >/dev/null 2>&1
}

launch() {
  local dir=$1
  load_env "$dir"
  if ! port_in_use "$EPMD_PORT"; then
    # Our own epmd, started here so that stop can end it by its process id.
    setsid epmd -address "$ERL_EPMD_ADDRESS" -port "$EPMD_PORT" </dev/null >>"$dir/log/epmd.log" 2>&1 &
    echo $! >"$dir/epmd.pid"
  fi
  "$kServer" -detached </dev/null >>"$dir/log/launch.log" 2>&1 || die "rabbitmq-server failed"
  local deadline=$((SECONDS + kStartLimit))
  until accepts_amqp; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "broker.sh: broker did not accept AMQP connections within ${kStartLimit}s" >&2
      tail -n 40 "$dir"/log/*.log >&2 || true
      return 1
    fi
    sleep 0.3
  done
}

stop_broker() {
  local dir=$1
  [ -f "$dir/broker.env" ] || return 0
  load_env "$dir"
  if [ -f "$dir/rabbit.pid" ]; then
    local pid
    pid=$(cat "$dir/rabbit.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      # RabbitMQ shuts down cleanly on SIGTERM (clients get connection.close 320), as with
      # `rabbitmqctl stop`, without the seconds it takes to boot a second Erlang VM for rabbitmqctl.
      kill -TERM "$pid" 2>/dev/null || true
      local deadline=$((SECONDS + kStopLimit))
      while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
          kill -KILL "$pid" 2>/dev/null || true
          break
        fi
        sleep 0.1
      done
    fi
    rm -f "$dir/rabbit.pid"
  fi
  if [ -f "$dir/epmd.pid" ]; then
    kill "$(cat "$dir/epmd.pid")" 2>/dev/null || true
    rm -f "$dir/epmd.pid"
  fi
}

# Only a directory this script made (it holds the marker) or an empty one is wiped: DIR comes from
# the caller, and a typo must not cost a tree.
readonly kMarker=.oriq-test-broker

# A fresh DIR; prints its absolute path.
fresh_dir() {
  local dir=$1
  if [ -d "$dir" ] && [ ! -e "$dir/$kMarker" ] && [ -n "$(ls -A "$dir")" ]; then
    die "$dir is not empty and was not made by broker.sh; refusing to remove it"
  fi
  stop_broker "$dir"
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  touch "$dir/$kMarker"
  cd "$dir" && pwd
}

# Writes the plug-ins and configuration files of DIR; guest may log in from elsewhere than
# loopback when the broker listens elsewhere.
write_config() {
  local dir=$1 bind=$2
  echo "[]." >"$dir/enabled_plugins"
  : >"$dir/rabbitmq-env.conf"
  # Ports come from the environment only; a port in this file too would conflict.
  local guest_from=true
  [ "$bind" = 127.0.0.1 ] || guest_from=false
  cat >"$dir/rabbitmq.conf" <<EOF
loopback_users.guest = $guest_from
disk_free_limit.absolute = 1MB
EOF
}

check_ipv4() {
  [[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "not an IPv4 address: $1"
}

cmd_start() {
  local dir=$1 bind=${2:-127.0.0.1}
  check_ipv4 "$bind"
  dir=$(fresh_dir "$dir")
  local amqp dist epmd
  amqp=$(free_port)
  dist=$(free_port "$amqp")
  epmd=$(free_port "$amqp" "$dist")
  cat >"$dir/broker.env" <<EOF
NODE=oriqtest-$amqp@localhost
AMQP_PORT=$amqp
DIST_PORT=$dist
EPMD_PORT=$epmd
BIND=$bind
EOF
  write_config "$dir" "$bind"
  if ! launch "$dir"; then
    stop_broker "$dir"
    echo false
    return 1
  fi
  load_env "$dir"
  echo "export ORIQ_TEST_AMQP_PORT=$AMQP_PORT"
  echo "export ORIQ_TEST_BROKER_DIR='$dir'"
  echo "export ORIQ_TEST_BROKER_NODE='$NODE'"
  echo "export ORIQ_TEST_BROKER_CTL='$self'"
}

cmd_node() {
  local dir=$1 address=$2 cookie=$3
  check_ipv4 "$address"
  [[ $cookie =~ ^[A-Za-z0-9]{20,255}$ ]] || die "the cookie must be 20-255 letters and digits"
  dir=$(fresh_dir "$dir")
  cat >"$dir/broker.env" <<EOF
NODE=rabbit@$address
AMQP_PORT=5672
DIST_PORT=25672
EPMD_PORT=4369
BIND=$address
DIST_BIND=$address
ERL_EXTRA='-kernel net_ticktime 10'
EOF
  (umask 077 && printf '%s' "$cookie" >"$dir/home/.erlang.cookie")
  write_config "$dir" "$address"
  launch "$dir" || { stop_broker "$dir"; return 1; }
}

cmd_join() {
  local dir=$1 seed=$2
  check_ipv4 "$seed"
  cmd_ctl "$dir" stop_app >/dev/null
  cmd_ctl "$dir" join_cluster "rabbit@$seed" >/dev/null
  cmd_ctl "$dir" start_app >/dev/null
}

cmd_ctl() {
  local dir=$1
  shift
  load_env "$dir"
  /usr/lib/rabbitmq/bin/rabbitmqctl -q -n "$NODE" "$@"
}

main() {
  [ "${1:-}" = ctl ] && [ $# -ge 3 ] && { shift; cmd_ctl "$@"; return; }
  [ $# -eq 2 ] || { [ $# -eq 3 ] && [[ $1 =~ ^(start|join)$ ]]; } ||
    { [ $# -eq 4 ] && [ "$1" = node ]; } ||
    die "usage: broker.sh start DIR [ADDRESS] | stop|resume|restart DIR | node DIR ADDRESS COOKIE | join DIR SEED"
  local action=$1 dir=$2
  case "$action" in
    start) cmd_start "$dir" "${3:-}" ;;
    node) cmd_node "$dir" "$3" "$4" ;;
    join) cmd_join "$dir" "$3" ;;
    stop) stop_broker "$dir" ;;
    resume) launch "$dir" ;;
    restart)
      stop_broker "$dir"
      launch "$dir"
      ;;
    *) die "unknown action: $action" ;;
  esac
}

main "$@"
