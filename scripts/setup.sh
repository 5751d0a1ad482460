#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run more than once; runs no apt at all when
# everything is already there. Starts and enables no system service (see below).
#
#   bash scripts/setup.sh build   what building and running the agent needs (scripts/run.sh)
#   bash scripts/setup.sh package that, plus what building and checking the .deb needs
#                                 (scripts/package.sh): `file` for CPack's library dependencies, lintian
#   bash scripts/setup.sh         that, plus the tools of the tests, benchmarks, fuzzing and packaging:
#                                 the test broker, the browser, the container for the lifecycle test,
#                                 clang-format for the format check
#   bash scripts/setup.sh windows the cross toolchain, Wine and what builds the Windows libraries
#                                 from their source packages (scripts/windows.sh)
set -euo pipefail

profile=${1:-test}

build_packages=(
  build-essential cmake pkg-config
  libboost-dev libcurl4-openssl-dev librabbitmq-dev libzip-dev libpam0g-dev libseccomp-dev
  nlohmann-json3-dev libssl-dev libfmt-dev libkainjow-mustache-dev
)
package_packages=(file lintian)
# The header-only libraries are taken as they are. wine64 alone runs a console program headless:
# no X server, desktop, Mono or Gecko; its Schannel is GnuTLS, which it only recommends.
windows_packages=(
  cmake make perl pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 libgnutls30
  libboost-dev nlohmann-json3-dev libkainjow-mustache-dev
)
test_packages=(
  git
  libgtest-dev libgmock-dev googletest
  zip unzip curl iproute2 util-linux openssl python3
  rabbitmq-server amqp-tools
  chromium chromium-driver fonts-wqy-microhei
  systemd
  passwd libpam-modules
  wrk nginx-light hyperfine time
  clang libclang-rt-14-dev llvm clang-format-14
  debootstrap systemd-container
)

case "$profile" in
  build) packages=("${build_packages[@]}") ;;
  package) packages=("${build_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  *)
    echo "usage: setup.sh [build|package|test|windows]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The agent's worker runs as a system user of its own: no login shell, no home. The package
# creates the same user; from the build tree, this is the one place it comes from.
if ! getent passwd oriqsteward >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin oriqsteward
fi

[ ${#missing[@]} -gt 0 ] || exit 0

# The test broker and the benchmarks' web server run privately, started by the scripts that need
# them; the system services their packages bring are neither started nor enabled here. Only units
# this install brings are disabled afterwards: one that was there before (an administrator's, or
# one an earlier run left enabled) stays as it was.
units=(rabbitmq-server.service epmd.service epmd.socket nginx.service)
unit_known() { [ -e "/lib/systemd/system/$1" ] || [ -e "/etc/systemd/system/$1" ]; }
brought=()
for u in "${units[@]}"; do unit_known "$u" || brought+=("$u"); done
# invoke-rc.d and deb-systemd-invoke start nothing while policy-rc.d says 101 ("action forbidden").
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages\nexit 101\n' \
    >"$policy"
  chmod 755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

for u in "${brought[@]}"; do
  unit_known "$u" || continue
  # Works without a running systemd too; for nginx and rabbitmq-server it also disables the
  # init script's links (systemd-sysv-install).
  if command -v systemctl >/dev/null; then
    systemctl disable --quiet "$u" 2>/dev/null || echo "setup.sh: could not disable $u" >&2
  elif [ -e "/etc/init.d/${u%.service}" ]; then
    update-rc.d "${u%.service}" disable >/dev/null 2>&1 || echo "setup.sh: could not disable $u" >&2
  fi
done
