#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: returns at once when everything is present.
set -euo pipefail

packages=(
  cmake g++ make ninja-build ccache pkg-config
  qtbase5-dev libcpprest-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev libsodium-dev libsystemd-dev zlib1g-dev
  curl openssl procps python3 python3-prometheus-client
  shellcheck
  wrk
  dpkg-dev systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_install() {
  if [ "$updated" = 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  apt_install "${missing[@]}"
fi

# Browser tests of the web front end (tests/browser): Debian's chromium, node
# and npm, then the tests' npm packages from their lock file. A nodejs package
# that brings its own npm conflicts with Debian's npm package, so npm is added
# only when the command is missing. Without chromium the browser tests are
# skipped, with a message here and in the test's output.
browser_missing=()
for p in chromium nodejs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    browser_missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  browser_missing+=(npm)
fi
if [ ${#browser_missing[@]} -ne 0 ]; then
  echo "Installing for the browser tests: ${browser_missing[*]}"
  if ! apt_install "${browser_missing[@]}"; then
    echo "install-deps: could not install ${browser_missing[*]}; the browser tests will be skipped" >&2
  fi
fi

browser_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/browser
if command -v npm >/dev/null 2>&1 && [ -f "$browser_tests/package-lock.json" ]; then
  installed_lock=$browser_tests/node_modules/.package-lock.json
  if [ ! -f "$installed_lock" ] || [ "$browser_tests/package-lock.json" -nt "$installed_lock" ]; then
    echo "Installing the browser tests' npm packages (npm ci in tests/browser)"
    if ! (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error); then
      echo "install-deps: npm ci in tests/browser failed; the browser tests will fail until it succeeds" >&2
    fi
  fi
fi
