#!/usr/bin/env bash
# Every benchmark under bench/, one table each.
#
#   bash bench/all.sh BUILD_DIR [--short]
#
# BUILD_DIR: a Release build with the test seams on, e.g. build-bench of the preset bench:
#   cmake --preset bench && cmake --build --preset bench -j
# --short: a few minutes in all (short runs, 10 idle seconds, 20 000 requests, 256 MiB upload,
# 50 MB package); the full run takes about ten minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/all.sh BUILD_DIR [--short]}
if [ "${2:-}" = --short ]; then
  bash "$here/load.sh" "$build" 3 50 1
  bash "$here/footprint.sh" "$build" 10 20000
  bash "$here/fairness.sh" "$build" 20
  bash "$here/idle.sh" "$build" 2000
  bash "$here/start.sh" "$build" 10
  bash "$here/transfer.sh" "$build" 256 50 2
else
  bash "$here/load.sh" "$build"
  bash "$here/footprint.sh" "$build"
  bash "$here/fairness.sh" "$build"
  bash "$here/idle.sh" "$build"
  bash "$here/start.sh" "$build"
  bash "$here/transfer.sh" "$build"
fi
