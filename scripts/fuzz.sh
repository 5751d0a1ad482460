#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for FUZZ_SECONDS (default 30) on a copy of its seed corpus fuzz/corpus/<target>,
# FUZZ_JOBS targets at a time (default: one per core).
# Prints one line per target and fails when any target finds a crash, a leak, undefined behaviour
# or a hang. Everything it writes (corpus copies, logs, crash artifacts) stays in the build dir.
#
#   bash scripts/fuzz.sh                               # every target, 30 s each
#   FUZZ_SECONDS=300 FUZZ_TARGETS="unzip http_router" bash scripts/fuzz.sh
#   build-fuzz/fuzz/fuzz_unzip build-fuzz/fuzz-run/unzip/crash-...   # replay one input
#   bash scripts/fuzz.sh locking    # only builds every library and the agent in the same build
#                                   # dir: clang's -Werror=thread-safety checks the locking
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}

bash scripts/setup.sh
. scripts/preset.sh
build=$(preset_configure fuzz)
if [ "${1:-}" = locking ]; then
  # The fuzz stage later finds these built and builds only the targets on top.
  echo "locking: building the libraries and the agent with clang in $build"
  cmake --build --preset locking -j"$(nproc)"
  exit 0
fi
echo "fuzz: building the targets in $build (log: $build/fuzz-build.log)"
if ! cmake --build --preset fuzz -j"$(nproc)" >"$build/fuzz-build.log" 2>&1; then
  tail -40 "$build/fuzz-build.log"
  exit 1
fi

# The targets are whatever fuzz/CMakeLists.txt declares: the built fuzz_<name> executables.
all_targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] && all_targets+=("${exe##*/fuzz_}")
done
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets were built in $build" >&2
  exit 1
fi

# A network namespace of its own, where nothing but an unconfigured loopback exists, so no input
# can make the agent reach another host (the harnesses also pin every address to 127.0.0.1).
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net --)
else
  echo "fuzz: no network namespace available (not root?); relying on the harnesses' own guards"
fi

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_dir="$(cd "$build" && pwd)/fuzz-run"
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ] || [ ! -d "fuzz/corpus/$t" ]; then
    echo "fuzz: unknown target $t" >&2
    exit 2
  fi
done

# One target for its FUZZ_SECONDS; leaves its line of the report in $dir/line and fails as the
# target did.
fuzz_one() {
  local t=$1 exe dir seeds dict rc execs corpus
  exe="$(cd "$build" && pwd)/fuzz/fuzz_$t"
  dir="$run_dir/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp -R "fuzz/corpus/$t/." "$dir/corpus/"
  seeds=$(find "$dir/corpus" -type f | wc -l)
  # A target's dictionary, if fuzz/CMakeLists.txt gives it one, lies beside the executable.
  dict=()
  [ -f "$exe.dict" ] && dict=(-dict="$exe.dict")
  rc=0
  # -close_fd_mask=3: the agent's own console and log lines are dropped; libFuzzer and the
  # sanitizers still report on the real standard error (captured in log.txt).
  (cd "$dir" && TMPDIR="$dir/tmp" ${isolate[@]+"${isolate[@]}"} "$exe" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$dir/" ${dict[@]+"${dict[@]}"} "$dir/corpus" \
    >"$dir/log.txt" 2>&1) || rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log.txt" | tail -1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz %-18s ok      %8s execs in %ss, corpus %s -> %s\n' "$t" "${execs:-?}" "$seconds" \
      "$seeds" "$corpus" >"$dir/line"
  else
    {
      printf 'fuzz %-18s FAILED  %8s execs (exit %s); see %s\n' "$t" "${execs:-?}" "$rc" \
        "$dir/log.txt"
      grep -E '^(SUMMARY|fuzz: |==[0-9]+==ERROR)|Test unit written to' "$dir/log.txt" | head -5 \
        | sed 's/^/    /' || true
    } >"$dir/line"
  fi
  return "$rc"
}

# Each target is one process on one core: FUZZ_JOBS of them (default: one per core) run at once,
# each still for its full FUZZ_SECONDS, so the fuzzing done is the same and the stage takes a
# FUZZ_JOBS-th of the time.
jobs=${FUZZ_JOBS:-$(nproc)}
declare -A pid_of=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
  pid_of[$t]=$!
done
failed=()
for t in "${targets[@]}"; do
  wait "${pid_of[$t]}" || failed+=("$t")
  cat "$run_dir/$t/line"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
