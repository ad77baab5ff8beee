#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) with CTest.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-normal}
case "$mode" in
  normal) export BUILD_DIR=${BUILD_DIR:-$top/build} ;;
  asan)   export BUILD_DIR=$top/build-asan CMAKE_ARGS="-DKESTRO_SANITIZE=address,undefined" ;;
  tsan)   export BUILD_DIR=$top/build-tsan CMAKE_ARGS="-DKESTRO_SANITIZE=thread" ;;
  *) echo "usage: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac
"$top/scripts/build.sh"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 300
