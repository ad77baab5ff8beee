#!/usr/bin/env bash
# packaging/build-deb.sh as on a fresh clone: it configures an empty build
# folder of its own and builds the package there. The package must hold the
# expected files (contents_test.sh), and the folder only the programs that
# the package ships, so that nothing else was built.
#   build_deb_test.sh SOURCE_DIR SCRATCH_BUILD_DIR
# SCRATCH_BUILD_DIR, the build folder given to the script, is emptied first
# and removed at the end; the package lands in its package/ folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch" "$scratch.log"' EXIT

start=$SECONDS
BUILD_DIR=$scratch "$src/packaging/build-deb.sh" >"$scratch.log" 2>&1 || {
    tail -n 40 "$scratch.log" >&2
    fail "build-deb.sh failed in an empty build folder"
}
rm -f "$scratch.log"
echo "build-deb.sh in an empty build folder took $((SECONDS - start)) s"

"$here/contents_test.sh" "$scratch/package" "$src"

built=$(find "$scratch/bin" -mindepth 1 -printf '%P\n' | sort)
[ "$built" = "$(printf '%s\n' callod splicor tessel_interpreter varnod varnod-passwd)" ] ||
    fail "build-deb.sh built other programs than the package ships: ${built//$'\n'/ }"
echo "build-deb.sh from an empty build folder: ok"
