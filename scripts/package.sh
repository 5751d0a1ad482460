#!/usr/bin/env bash
# Builds the Debian package (test overrides compiled out, Debian's hardening flags on) into
# build-pkg/ and checks it with lintian: any lintian error fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and checking the package needs: no broker, browser or test tools.
bash scripts/setup.sh package
# Debian's build flags (fortify, stack protector, relro/bindnow); the Release type adds -O3 -DNDEBUG.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DORIQSTEWARD_TEST_SEAMS=OFF \
  -DORIQSTEWARD_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build build-pkg -j"$(nproc)"
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/oriqsteward_*.deb)
# Overrides shipped in the package (packaging/debian/lintian-overrides) explain the accepted tags.
rc=0
report=$(lintian --fail-on error --display-info "$deb" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$report" || true
if [ "$rc" != 0 ]; then
  echo "package.sh: lintian reports errors in $deb (exit status $rc)" >&2
  exit 1
fi
echo "$deb"
