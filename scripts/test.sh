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
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${TEST_STAGES:-format locking unit tsan fuzz lifecycle}
bash scripts/setup.sh
. scripts/preset.sh

stage() {
  echo
  echo "=== $1"
}

run_unit() {
  local build
  build=$(preset_configure asan)
  cmake --build --preset asan -j"$(nproc)"

  local broker_script broker_dir
  broker_script="$(pwd)/scripts/broker.sh"
  broker_dir="$build/broker"
  trap 'bash "'"$broker_script"'" stop "'"$broker_dir"'" || true' EXIT
  eval "$(bash "$broker_script" start "$broker_dir")"

  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Two at a time, 600 s each at most, the output of a failure shown: the preset's settings.
  ctest --preset asan
  bash "$broker_script" stop "$broker_dir" || true
  trap - EXIT
}

for s in $stages; do
  stage "$s"
  start=$SECONDS
  case "$s" in
    format) bash scripts/format.sh --check ;;
    locking) bash scripts/fuzz.sh locking ;;
    unit) run_unit ;;
    tsan) bash scripts/tsan.sh ;;
    fuzz) bash scripts/fuzz.sh ;;
    lifecycle) bash scripts/lifecycle.sh ;;
    *) echo "unknown test stage $s" >&2; exit 2 ;;
  esac
  echo "=== $s passed in $((SECONDS - start)) s"
done
echo
echo "all stages passed: $stages"
