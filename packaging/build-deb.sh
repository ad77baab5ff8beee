#!/usr/bin/env bash
# Builds the Debian package of the robot service layer into build/package/:
# installs the build dependencies, configures the build tree, builds the
# programs that the package ships (target package_programs, the list in
# packaging/CMakeLists.txt) and runs CPack.
#   packaging/build-deb.sh
# Environment (optional):
#   BUILD_DIR     build directory (default build/); an empty or missing one
#                 is configured and gets only what the package needs
#   PACKAGE_DIR   output directory (default $BUILD_DIR/package)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
out=${PACKAGE_DIR:-$build/package}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target package_programs -j"$(nproc)"

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
echo "Package:"
ls -1 "$out"/*.deb
