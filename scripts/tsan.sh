#!/usr/bin/env bash
# Builds the agent and the tests of its concurrent parts with ThreadSanitizer (preset tsan) and
# runs them: the configuration swap and saves, the logger, the listeners and their transport, the
# outbound client pool, the broker bootstrap and dispatch, and the fault drills, which run the real
# binary (built with ThreadSanitizer too) under concurrent load. Those suites are the ones labelled
# "tsan" where tests/CMakeLists.txt declares their executable (oriq_tests(... TSAN <suite>...));
# a suite named there that the sources no longer define stops the configuration.
# A race, a lock-order inversion or any other report fails the run: halt_on_error ends the
# reporting process, the test fails.
#
#   bash scripts/tsan.sh                   # everything below
#   bash scripts/tsan.sh -R RequestStorm   # extra ctest arguments narrow the run further
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/preset.sh
# Optimised (preset tsan): ThreadSanitizer multiplies the cost of every memory access, and the
# drills and listener tests drive real load.
build=$(preset_configure tsan)
cmake --build --preset tsan -j"${JOBS:-2}"

broker_script="$(pwd)/scripts/broker.sh"
broker_dir="$build/broker"
supp="$(pwd)/scripts/tsan.supp"
cleanup() { bash "$broker_script" stop "$broker_dir" || true; }
trap cleanup EXIT
eval "$(bash "$broker_script" start "$broker_dir")"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$supp"
# The preset selects the label "tsan", 900 s each at most.
ctest --preset tsan -j"${JOBS:-2}" "$@"
