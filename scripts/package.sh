#!/usr/bin/env bash
# Builds the Debian package (test overrides compiled out) into build-pkg/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DORIQSTEWARD_TEST_SEAMS=OFF \
  -DORIQSTEWARD_BUILD_TESTS=OFF >/dev/null
cmake --build build-pkg -j"$(nproc)"
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/*.deb
