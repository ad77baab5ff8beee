#!/usr/bin/env bash
# Installs the package with dpkg into a scratch root, changes values as a
# user would, upgrades to a next version whose varnod.conf default gains a
# key, changes a default and drops a key, and checks that the upgrade kept
# the user's values (varnod.conf through splicor in postinst, callod.conf as
# a conffile), gained the new key and comments, and kept the old file. Then
# purges the package and checks what is left. The next version is made from
# this package by changing its version and its varnod.conf.dist.
# dpkg runs the maintainer scripts without chroot, with DPKG_ROOT set.
# Needs root (dpkg sets the files' owners); exits with 77 (skipped) otherwise.
#   update_test.sh PACKAGE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing with dpkg into a scratch root needs root"
    exit 77
fi
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

deb=$(package_file "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
conf=$root/etc/kestro/varnod.conf

dpkg_root() {
    dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends \
        "$@" >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg $* failed"; }
}
installed_version() {
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${Status}' kestro-service-layer
}
expect_value() {
    local actual
    actual=$(conf_value "$1" "$2") || fail "${1#"$root"} has no key $2"
    [ "$actual" = "$3" ] || fail "${1#"$root"}: $2 is '$actual', expected '$3'"
}

# The next version: vxmax defaults to 1.8, a new key Omnidrive/accmax, a new
# comment, and Network/win_httpserver is gone.
version=$(dpkg-deb -f "$deb" Version)
next_version=$version.1
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
dist=$work/next/usr/share/kestro/varnod.conf.dist
if ! grep -q '^vxmax=2$' "$dist" || ! grep -q '^win_httpserver=' "$dist"; then
    fail "unexpected varnod.conf.dist"
fi
sed -i -e 's/^vxmax=2$/vxmax=1.8/' -e '/^win_httpserver=/d' \
    -e 's/^\[Omnidrive\]$/[Omnidrive]\n# Largest acceleration in m\/s^2 (added in the next version).\n#@web float 0 5 0.1\naccmax=1/' \
    "$dist"
(cd "$work/next" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"

# First installation: varnod.conf is the default with a random administrator
# password, root only; units enabled.
dpkg_root -i "$deb"
[[ $(installed_version) == "$version install ok installed" ]] || fail "not installed: $(installed_version)"
[ "$(stat -c '%a %U' "$conf")" = "600 root" ] || fail "varnod.conf mode: $(stat -c '%a %U' "$conf")"
initial=$root/etc/kestro/initial-admin-password
[ "$(stat -c '%a %U' "$initial")" = "600 root" ] || fail "initial-admin-password is missing or readable by others"
password=$(cat "$initial")
[[ $password =~ ^[A-Za-z0-9_-]{24}$ ]] || fail "initial-admin-password is not a 24-character random password"
admin_hash=$(conf_value "$conf" Login/administrator) || fail "varnod.conf has no Login/administrator"
[[ $admin_hash == "\$argon2id\$"* ]] || fail "Login/administrator is not a password hash: '$admin_hash'"
grep -qF "$password" "$conf" && fail "varnod.conf holds the clear administrator password"
# Apart from the hash the file is the default.
diff <(sed 's/^administrator=.*$/administrator=/' "$conf") "$root/usr/share/kestro/varnod.conf.dist" >/dev/null ||
    fail "a fresh varnod.conf is not the default with the administrator's hash"
if command -v systemctl >/dev/null; then
    for unit in callod varnod; do
        [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit.service" ] ||
            fail "$unit.service was not enabled"
    done
fi

# The robot's certificate for HTTPS, readable by root only.
for file in varnod.crt varnod.key; do
    [ "$(stat -c '%a %U' "$root/etc/kestro/ssl/$file")" = "600 root" ] || fail "etc/kestro/ssl/$file is missing or readable by others"
done
cp -p "$root/etc/kestro/ssl/varnod.crt" "$work/varnod.crt"

# The user's changes.
sed -i -e 's/^vxmax=2$/vxmax=1.5/' -e 's/^operator=$/operator=s3cret word/' "$conf"
sed -i 's/^port=12080$/port=12081/' "$root/etc/kestro/callod.conf"
grep -q '^port=12081$' "$root/etc/kestro/callod.conf" || fail "could not edit callod.conf"
cp -p "$conf" "$work/users.conf"
mkdir -p "$root/var/lib/kestro/programs"
echo 'print("hello")' >"$root/var/lib/kestro/programs/hello.tsl"

# Upgrade.
dpkg_root -i "$work/next.deb"
[[ $(installed_version) == "$next_version install ok installed" ]] || fail "not upgraded: $(installed_version)"
expect_value "$conf" Omnidrive/vxmax 1.5
expect_value "$conf" Login/operator "s3cret word"
expect_value "$conf" Login/administrator "$admin_hash"
[ "$(cat "$initial")" = "$password" ] || fail "the upgrade changed initial-admin-password"
expect_value "$conf" Omnidrive/accmax 1
expect_value "$conf" Omnidrive/vymax 2
conf_value "$conf" Network/win_httpserver >/dev/null && fail "a key the new version dropped survived"
grep -q '^# Largest acceleration in m/s^2 (added in the next version)\.$' "$conf" ||
    fail "the new version's comments are missing"
# Apart from the user's values the file is the new default, line for line.
diff <(sed -e 's/^vxmax=1\.5$/vxmax=1.8/' -e 's/^operator=s3cret word$/operator=/' \
    -e 's/^administrator=.*$/administrator=/' "$conf") \
    "$root/usr/share/kestro/varnod.conf.dist" >/dev/null || fail "varnod.conf is not the new default with the user's values"
[ "$(stat -c '%a %U' "$conf")" = "600 root" ] || fail "varnod.conf mode after upgrade: $(stat -c '%a %U' "$conf")"
cmp -s "$work/users.conf" "$conf.dpkg-old" || fail "the user's previous varnod.conf was not kept as varnod.conf.dpkg-old"
grep -q '^port=12081$' "$root/etc/kestro/callod.conf" || fail "the upgrade lost the edit of the conffile callod.conf"
cmp -s "$work/varnod.crt" "$root/etc/kestro/ssl/varnod.crt" || fail "the upgrade replaced the robot's certificate"
leftovers=$(find "$root/etc/kestro" -name 'varnod.conf.new.*')
[ -z "$leftovers" ] || fail "scratch files left: $leftovers"

# An administrator who chose no password (every client is administrator)
# keeps that choice over an upgrade: no new password is made.
sed -i 's/^administrator=.*$/administrator=/' "$conf"
cp -p "$conf" "$work/open.conf"
next_dir=$work/next2
cp -a "$work/next" "$next_dir"
sed -i "s/^Version: .*/Version: $next_version.0/" "$next_dir/DEBIAN/control"
dpkg-deb --root-owner-group -b "$next_dir" "$work/next2.deb" >/dev/null
dpkg_root -i "$work/next2.deb"
expect_value "$conf" Login/administrator ""
[ "$(cat "$initial")" = "$password" ] || fail "an upgrade made an administrator password the user had removed"
cmp -s "$work/open.conf" "$conf" || fail "the upgrade changed the user's varnod.conf"

# A merge that fails leaves the user's file as it is and does not fail the
# upgrade: a version whose splicor always fails.
cp -a "$work/next" "$work/broken"
sed -i "s/^Version: .*/Version: $next_version.1/" "$work/broken/DEBIAN/control"
printf '#!/bin/sh\necho "Error merging" >&2\nexit 1\n' >"$work/broken/usr/bin/splicor"
dpkg-deb --root-owner-group -b "$work/broken" "$work/broken.deb" >/dev/null
cp -p "$conf" "$work/merged.conf"
dpkg_root -i "$work/broken.deb"
[[ $(installed_version) == "$next_version.1 install ok installed" ]] || fail "not upgraded: $(installed_version)"
cmp -s "$work/merged.conf" "$conf" || fail "a failed merge changed varnod.conf"
grep -q "could not merge" "$work/dpkg.out" || fail "a failed merge was not reported"

# Purge: the configuration, backups, links and empty folders go; the users'
# programs stay.
dpkg_root --purge kestro-service-layer
for gone in etc/kestro/varnod.conf etc/kestro/varnod.conf.dpkg-old etc/kestro/callod.conf etc/kestro/ssl \
    etc/kestro/initial-admin-password \
    usr/bin/varnod etc/systemd/system/multi-user.target.wants/varnod.service; do
    if [ -e "$root/$gone" ] || [ -L "$root/$gone" ]; then
        fail "purge left /$gone"
    fi
done
[ -f "$root/var/lib/kestro/programs/hello.tsl" ] || fail "purge removed a user's program"
echo "upgrade and purge: ok"
