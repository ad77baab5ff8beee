#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: returns at once when everything is present.
set -euo pipefail

packages=(
  cmake g++ make ninja-build ccache pkg-config
  qtbase5-dev libcpprest-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev
  curl procps
  shellcheck
  wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
