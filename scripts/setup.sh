#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run more than once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest
  libboost-dev libcurl4-openssl-dev librabbitmq-dev libzip-dev
  nlohmann-json3-dev libssl-dev libfmt-dev libkainjow-mustache-dev
  zip unzip curl iproute2 util-linux openssl
  rabbitmq-server amqp-tools
  chromium chromium-driver fonts-wqy-microhei
  systemd
  wrk nginx-light hyperfine time
  clang libclang-rt-14-dev llvm
  lintian debootstrap systemd-container
)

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
