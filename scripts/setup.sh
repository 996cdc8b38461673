#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Idempotent and non-interactive: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsodium-dev libssl-dev
  libgtest-dev librapidcheck-dev libbenchmark-dev nlohmann-json3-dev
  libsqlite3-dev python3-pytest
  python3-pip python3-setuptools python3-venv python3-wheel
  valgrind clang-14 libclang-rt-14-dev clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
