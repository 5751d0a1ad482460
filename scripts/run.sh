#!/usr/bin/env bash
# Sets up, builds and runs the agent in the foreground from the build tree (Ctrl-C stops it).
# The build tree is the installation root: build/config.json, build/logs/, build/web/html/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORIQSTEWARD_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target oriqsteward web_templates
exec build/bin/oriqsteward "$@"
