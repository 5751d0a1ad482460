#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run more than once; runs no apt at all when
# everything is already there.
#
#   bash scripts/setup.sh build   what building and running the agent needs (scripts/run.sh)
#   bash scripts/setup.sh package that, plus what building and checking the .deb needs
#                                 (scripts/package.sh): `file` for CPack's library dependencies, lintian
#   bash scripts/setup.sh         that, plus the tools of the tests, benchmarks, fuzzing and packaging:
#                                 the test broker, the browser, the container for the lifecycle test,
#                                 clang-format for the format check
set -euo pipefail

profile=${1:-test}

build_packages=(
  build-essential cmake pkg-config
  libboost-dev libcurl4-openssl-dev librabbitmq-dev libzip-dev libpam0g-dev
  nlohmann-json3-dev libssl-dev libfmt-dev libkainjow-mustache-dev
)
package_packages=(file lintian)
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
  *)
    echo "usage: setup.sh [build|package|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
