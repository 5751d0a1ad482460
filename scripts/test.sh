#!/usr/bin/env bash
# Sets up, builds (warnings on, AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DORIQSTEWARD_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Absolute paths: the clean-up runs after the cd into the build tree below.
broker_script="$(pwd)/scripts/broker.sh"
broker_dir="$(cd "$build" && pwd)/broker"
broker_started=0
cleanup() {
  if [ "$broker_started" = 1 ]; then bash "$broker_script" stop "$broker_dir" || true; fi
}
trap cleanup EXIT
if [ -f "$broker_script" ]; then
  eval "$(bash "$broker_script" start "$broker_dir")"
  broker_started=1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j2 --timeout 600
