#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   format    every C/C++ file laid out as .clang-format says (scripts/format.sh --check);
#   locking   every library and the agent built with clang's -Werror=thread-safety, in the fuzz
#             stage's build dir (scripts/fuzz.sh locking), so the fuzz stage finds them built;
#   unit      the whole suite (every label), warnings as errors, AddressSanitizer +
#             UndefinedBehaviorSanitizer, against a private RabbitMQ on 127.0.0.1 (preset asan);
#   tsan      the concurrent parts and the fault drills under ThreadSanitizer (scripts/tsan.sh);
#   fuzz      every fuzz target for a bounded time on its seed corpus (scripts/fuzz.sh);
#   lifecycle the Debian package installed into a container booted with systemd, driven through
#             install/start/restart/stop/uninstall (scripts/lifecycle.sh; needs root).
# TEST_STAGES picks some of them (default: all, in this order), e.g. TEST_STAGES="unit fuzz".
# The lifecycle stage spends about five minutes waiting for the packaged agent's first maintenance
# pass, which no override can shorten. When tsan or fuzz come right before it, it starts before
# them and runs alone until its package is built (it says so on a descriptor); they then run
# beside the rest of it, which mostly waits, at a lower priority so that its checks keep the
# cores they need. Its output is kept in its own log and shown, whole, in its place; its failure
# fails the run as before, and a failure of theirs stops it. TEST_SERIAL=1 runs every stage alone.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${TEST_STAGES:-format locking unit tsan fuzz lifecycle}
bash scripts/setup.sh
. scripts/preset.sh

stage() {
  echo
  echo "=== $1"
}

broker_script="$(pwd)/scripts/broker.sh"
broker_dir=
lc_pid=
lc_fd=
current=
cleanup() {
  local rc=$? word
  set +e
  [ -z "$broker_dir" ] || bash "$broker_script" stop "$broker_dir"
  if [ -n "$lc_pid" ]; then
    echo "lifecycle: stopped, as $current failed (its output so far: $lc_log)"
    kill -TERM "$lc_pid" 2>/dev/null
    # Its own clean-up powers the container off; the wrapper's last line says it has ended.
    while read -r -u "$lc_fd" word _; do [ "$word" != exit ] || break; done
  elif [ -n "$lc_rc" ] && [ -n "$lc_log" ]; then
    echo "lifecycle: had ended with exit status $lc_rc (its output: $lc_log)"
  fi
  [ "$rc" = 0 ] || [ -z "$current" ] || echo "=== $current FAILED (exit status $rc)"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

run_unit() {
  local build
  build=$(preset_configure asan)
  cmake --build --preset asan -j"$(nproc)"

  broker_dir="$build/broker"
  eval "$(bash "$broker_script" start "$broker_dir")"

  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Two at a time, 600 s each at most, the output of a failure shown: the preset's settings.
  ctest --preset asan
  bash "$broker_script" stop "$broker_dir" || true
  broker_dir=
}

# The stages the lifecycle runs beside: tsan and fuzz, those of them directly before it.
read -r -a order <<<"$stages"
beside=()
if [ "${TEST_SERIAL:-0}" != 1 ]; then
  for s in "${order[@]}"; do
    case "$s" in
      tsan | fuzz) beside+=("$s") ;;
      lifecycle) break ;;
      *) beside=() ;;
    esac
  done
  [[ " $stages " == *" lifecycle "* ]] || beside=()
fi

# Starts scripts/lifecycle.sh in the background with its output in $lc_log, and returns when it
# says it is waiting (or has ended). Its wrapper writes "pid N" first and "exit N" at its end.
lc_log=
lc_rc=
lc_start=
lc_alone=
start_lifecycle() {
  local word value
  lc_log=$(mktemp /tmp/oriqsteward-lifecycle-log.XXXXXX)
  echo "lifecycle: starts now, alone until its package is built; then ${beside[*]} run beside it" \
    "(its output follows in its place; meanwhile in $lc_log)"
  lc_start=$SECONDS
  exec {lc_fd}< <(
    LIFECYCLE_IDLE_FD=3 bash scripts/lifecycle.sh 3>&1 >"$lc_log" 2>&1 </dev/null &
    echo "pid $!"
    rc=0
    wait "$!" || rc=$?
    echo "exit $rc"
  )
  while read -r -u "$lc_fd" word value; do
    case "$word" in
      pid) lc_pid=$value ;;
      idle) break ;;
      exit) lc_rc=$value; lc_pid=; break ;;
    esac
  done
  lc_alone=$((SECONDS - lc_start))
}

# Waits for the lifecycle started above to end, shows its output and fails as it did.
finish_lifecycle() {
  local word value
  while [ -z "$lc_rc" ] && read -r -u "$lc_fd" word value; do
    [ "$word" = exit ] && lc_rc=$value
  done
  lc_pid=
  exec {lc_fd}<&-
  cat "$lc_log"
  rm -f "$lc_log"
  lc_log=
  echo "lifecycle: ran alone for $lc_alone s, then beside ${beside[*]}"
  start=$lc_start
  [ "${lc_rc:-1}" = 0 ]
}

nice=()
for s in $stages; do
  if [ ${#beside[@]} -gt 0 ] && [ "$s" = "${beside[0]}" ] && [ -z "$lc_start" ]; then
    start_lifecycle
    nice=(nice -n 10)
  fi
  [ "$s" != lifecycle ] || nice=()
  stage "$s"
  current=$s
  start=$SECONDS
  case "$s" in
    format) bash scripts/format.sh --check ;;
    locking) bash scripts/fuzz.sh locking ;;
    unit) run_unit ;;
    tsan) ${nice[@]+"${nice[@]}"} bash scripts/tsan.sh ;;
    fuzz) ${nice[@]+"${nice[@]}"} bash scripts/fuzz.sh ;;
    lifecycle)
      if [ -n "$lc_start" ]; then finish_lifecycle; else bash scripts/lifecycle.sh; fi ;;
    *) echo "unknown test stage $s" >&2; exit 2 ;;
  esac
  echo "=== $s passed in $((SECONDS - start)) s"
  current=
done
echo
echo "all stages passed: $stages"
echo "total $SECONDS s"
