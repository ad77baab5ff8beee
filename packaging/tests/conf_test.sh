#!/usr/bin/env bash
# The sample varnod.conf names every settings key that varnod's code reads
# (keys are found as "Group/key" literals in the sources), each exactly once,
# carries a restart block naming varnod and web annotations, and its script
# and program paths name files that the package installs.
#   conf_test.sh SOURCE_DIR PACKAGE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

src=$1
deb=$(package_file "$2")
conf=$src/packaging/varnod.conf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# General/resourcepath is always set from -resourcepath= at start-up.
exempt="General/resourcepath"

grep -rhoE '"[A-Z][A-Za-z0-9]*/[A-Za-z][A-Za-z0-9_]*"' "$src/varnod" \
    --include='*.cpp' --include='*.h' --exclude-dir=tests --exclude-dir=bench --exclude-dir=benchmark |
    tr -d '"' | sort -u | grep -vxF "$exempt" >"$work/code_keys"
[ "$(wc -l <"$work/code_keys")" -gt 10 ] || fail "found too few settings keys in the sources"
conf_keys "$conf" | sort >"$work/conf_keys_all"
sort -u "$work/conf_keys_all" >"$work/conf_keys"

missing=$(comm -23 "$work/code_keys" "$work/conf_keys")
[ -z "$missing" ] || fail "varnod.conf lacks keys that varnod reads: $missing"
unknown=$(comm -13 "$work/code_keys" "$work/conf_keys")
[ -z "$unknown" ] || fail "varnod.conf has keys that varnod does not read: $unknown"
duplicates=$(uniq -d "$work/conf_keys_all")
[ -z "$duplicates" ] || fail "varnod.conf sets keys twice: $duplicates"

# Restart block first, naming varnod, with its command.
head -n 3 "$conf" | tr -d '\r' >"$work/head"
printf '%s\n' '#@restart command begin' '#@name varnod' '#@cmd systemctl restart varnod' |
    diff -u - "$work/head" || fail "varnod.conf must open with a restart block naming varnod"
grep -q '^#@web' "$conf" || fail "varnod.conf has no web annotations"
# The passwords and the metrics token are never offered on the configuration
# page (it would show them).
awk '/^#@web/ { pending = 1; next } /^\[/ { group = $0 } pending && /^[a-z]/ { if (group == "[Login]" || group == "[Metrics]") bad = 1; pending = 0 } END { exit bad }' \
    "$conf" || fail "a Login or Metrics key carries a web annotation"
[ -z "$(conf_value "$conf" Login/administrator)" ] || fail "varnod.conf ships an administrator password"
[ -z "$(conf_value "$conf" Metrics/token)" ] || fail "varnod.conf ships a metrics token"

dpkg-deb -x "$deb" "$work/root"
for key in Tessel/path Scripts/listservices Scripts/servicestate Scripts/startstopservice \
    Scripts/enableservice Scripts/configureeth Scripts/configurewlan; do
    path=$(conf_value "$conf" "$key")
    [[ $path == /* ]] || fail "$key is not an absolute path: $path"
    [ -x "$work/root$path" ] || fail "$key names $path, which the package does not install as a program"
done
cmp -s "$conf" "$work/root/usr/share/kestro/varnod.conf.dist" ||
    fail "the package's varnod.conf.dist differs from packaging/varnod.conf"
echo "varnod.conf: ok"
