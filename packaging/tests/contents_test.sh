#!/usr/bin/env bash
# The package holds exactly the files a robot needs, with the right modes,
# marks callod.conf as a conffile, ships varnod.conf only as the .dist default
# (postinst writes /etc/kestro/varnod.conf), and depends on the shared
# libraries the programs link.
#   contents_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

deb=$(package_file "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file (not directory) with its mode, as "mode path".
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $6 }' | sort >"$work/actual"

shipped_files "$src" >"$work/expected"

diff -u "$work/expected" "$work/actual" || fail "package contents differ from the expected list"
grep -q ' opt/kestro/kestroweb/index.html$' "$work/expected" || fail "the front end has no index.html"

dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/kestro/callod.conf ] ||
    fail "conffiles must list exactly /etc/kestro/callod.conf, has: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
done

depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt5core5a libqt5network5 libcpprest2.10 libssl3 libsystemd0 libstdc++6; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done

# The shipped programs are stripped and run here.
dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/splicor" 2>&1) || fail "splicor from the package does not run"
[[ $out == "splicor version: "* ]] || fail "unexpected splicor output: $out"
echo "package contents: ok"
