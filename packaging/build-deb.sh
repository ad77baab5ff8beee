#!/usr/bin/env bash
# Builds the Debian package of the robot service layer into build/package/:
# installs the build dependencies, configures the build tree, builds the four
# programs that the package ships and runs CPack.
#   packaging/build-deb.sh
# Environment (optional):
#   BUILD_DIR     build directory (default build/)
#   PACKAGE_DIR   output directory (default $BUILD_DIR/package)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
out=${PACKAGE_DIR:-$build/package}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target varnod callod splicor tessel_interpreter -j"$(nproc)"

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
echo "Package:"
ls -1 "$out"/*.deb
