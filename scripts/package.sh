#!/usr/bin/env bash
# Builds the Debian package (test overrides compiled out, Debian's hardening flags on, warnings as
# errors: preset package) into build-pkg/ and checks it with lintian: any lintian error fails the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and checking the package needs: no broker, browser or test tools.
bash scripts/setup.sh package
. scripts/preset.sh
# Debian's build flags (fortify, stack protector, relro/bindnow), exported for the preset package
# to read; the Release type adds -O3 -DNDEBUG.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
build=$(preset_configure package)
cmake --build --preset package -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/oriqsteward_*.deb)
# Overrides shipped in the package (packaging/debian/lintian-overrides) explain the accepted tags.
rc=0
report=$(lintian --fail-on error --display-info "$deb" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$report" || true
if [ "$rc" != 0 ]; then
  echo "package.sh: lintian reports errors in $deb (exit status $rc)" >&2
  exit 1
fi
echo "$deb"
