#!/usr/bin/env bash
# Sets up, builds and runs the agent in the foreground from the build tree (Ctrl-C stops it).
# The build tree is the installation root: build/config.json, build/logs/, build/web/html/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
. scripts/preset.sh
# Preset dev: no tests, and none of the test overrides compiled in.
build=$(preset_configure dev)
cmake --build --preset dev -j"$(nproc)"
exec "$build/bin/oriqsteward" "$@"
