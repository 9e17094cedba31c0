#!/usr/bin/env bash
# Installs everything the kit, its tests, tools and benchmarks need, from
# Debian 12 packages. Safe to run again: quick when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev
  libicu-dev
  libplist-dev
  libcairo2-dev
  poppler-utils
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libsystemd-dev libudev-dev
  dbus python3-dbus python3-dbusmock umockdev libumockdev-dev
  clang-14 libclang-rt-14-dev
  file lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
