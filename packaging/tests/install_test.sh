#!/usr/bin/env bash
# "cmake --install" of this build tree into a scratch prefix (the robot's
# root without a package): the files the package ships, plus what the
# package's postinst makes on a robot: /etc/kestro/varnod.conf, root's only
# (it holds the passwords), and the empty program folder.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

cmake --install "$build" --prefix "$root" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}

{
    shipped_files "$src"
    echo "-rw------- etc/kestro/varnod.conf"
} | sort >"$work/expected"
(cd "$root" && find . -type f -printf '%M %P\n') | sort >"$work/actual"
diff -u "$work/expected" "$work/actual" || fail "installed files differ from the expected list"

cmp -s "$src/packaging/varnod.conf" "$root/etc/kestro/varnod.conf" ||
    fail "etc/kestro/varnod.conf is not packaging/varnod.conf"
[ -d "$root/var/lib/kestro/programs" ] || fail "no program folder var/lib/kestro/programs"
[ -z "$(ls -A "$root/var/lib/kestro/programs")" ] || fail "the program folder is not empty"
# The installed programs run (callod's help text).
help=$("$root/usr/bin/callod" -x) || fail "the installed callod does not run"
grep -qxF 'callod [OPTIONS]' <<<"$help" || fail "unexpected help text of the installed callod: $help"
echo "cmake --install layout: ok"
