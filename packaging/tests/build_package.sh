#!/usr/bin/env bash
# Test fixture: builds the Debian package of this build tree with CPack into
# a fresh directory, the way packaging/build-deb.sh does.
#   build_package.sh CPACK_CONFIG OUTPUT_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

config=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$config" -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    fail "cpack failed"
}
rm -rf "$out/_CPack_Packages"
deb=$(package_file "$out")
echo "built $deb"
