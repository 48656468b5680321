#!/usr/bin/env bash
# Installs the packages in a throwaway root, changes a setting, upgrades them to a newer
# version, removes and purges them, and checks what each step leaves. The throwaway root is
# this machine's own root under a copy-on-write overlay, in a mount namespace of its own:
# dpkg runs the packages' real maintainer scripts there with the machine's installed
# packages as dependencies, and nothing reaches the machine (the overlay's upper layer is a
# tmpfs that goes with the namespace). A purge must leave nothing: every path in the upper
# layer after it is a finding, apart from dpkg's own records and caches.
#
#   packaging/linux/throwaway-root.sh WORK_DIR DEB...
#
# Root, or a kernel that lets a user namespace mount an overlay. Exit status 0 when every
# check held.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: throwaway-root.sh WORK_DIR DEB..." >&2; exit 2; }
if [ -z "${VELARV_THROWAWAY_NS:-}" ]; then
    flags=(--mount --propagation private)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    VELARV_THROWAWAY_NS=1 exec unshare "${flags[@]}" "$0" "$@"
fi
work=$1
shift
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work"
mount -t tmpfs throwaway "$work" || exit 1
upper=$work/upper
merged=$work/root
mkdir -p "$upper" "$work/overlay-work" "$merged"
mount -t overlay throwaway -o "lowerdir=/,upperdir=$upper,workdir=$work/overlay-work" "$merged" ||
    exit 1
mount -t proc proc "$merged/proc" && mount --rbind /dev "$merged/dev" || exit 1

# The packages as built, and the same packages one version newer.
debs=$merged/tmp/velarv-debs
mkdir -p "$debs/old" "$debs/new"
cp "$@" "$debs/old/"
version=$(dpkg-deb -f "$1" Version)
newer=$version+upgrade
mkdir -p "$work/repack"
for deb in "$@"; do
    dir=$work/repack/$(basename "$deb")
    dpkg-deb -R "$deb" "$dir" || exit 1
    sed -i "s/^Version: .*/Version: $newer/; s/(= $version)/(= $newer)/g" "$dir/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip -z1 -b "$dir" "$debs/new/" >/dev/null || exit 1
done
packages=$(for deb in "$@"; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')

chroot "$merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    packages="$packages" version="$version" newer="$newer" bash -s <<'INSIDE'
set -u
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
step() { printf '    %s\n' "$*"; }
link=/etc/systemd/user/default.target.wants/velarv-sim.service
unit=/usr/lib/systemd/user/velarv-sim.service
settings=/etc/velarv/velarv.reg
installed() { dpkg-query -W -f='${db:Status-Abbrev}${Version} ' $packages 2>/dev/null; }

step "install $version"
dpkg -i /tmp/velarv-debs/old/*.deb </dev/null >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
[ "$(readlink "$link")" = "$unit" ] || fail "install: the user unit is not enabled for every user ($link)"
[ -f "$settings" ] || fail "install: no $settings"
# The administrator changes a setting; an upgrade keeps it.
sed -i 's/^"BC"="500000"\r\?$/"BC"="250000"/' "$settings"
grep -q '^"BC"="250000"' "$settings" || fail "the setting BC could not be changed"

step "upgrade to $newer"
dpkg -i /tmp/velarv-debs/new/*.deb </dev/null >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i (upgrade)"; }
for package in $packages; do
    [ "$(dpkg-query -W -f='${Version}' "$package")" = "$newer" ] || fail "upgrade: $package is not $newer"
done
grep -q '^"BC"="250000"' "$settings" || fail "upgrade: the changed setting BC is lost"
[ "$(readlink "$link")" = "$unit" ] || fail "upgrade: the user unit is no longer enabled"

step "remove"
dpkg -r $packages </dev/null >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/bin/velarv-sim ] || fail "remove: /usr/bin/velarv-sim is left"
grep -q '^"BC"="250000"' "$settings" || fail "remove: the changed settings file is gone before the purge"

step "purge"
dpkg -P $packages </dev/null >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
left=$(installed)
[ -z "$left" ] || fail "purge: dpkg still knows $left"
rm -f /tmp/dpkg.log
exit $((failures != 0))
INSIDE
[ $? -eq 0 ] || fail "the steps in the throwaway root (above)"
rm -rf "$debs"

# What the purge left: every path of the upper layer that is not dpkg's record, a cache (the
# icon and desktop-file caches are rebuilt by other packages' triggers), a log, or a folder
# the machine has anyway.
while IFS= read -r -d '' path; do
    rel=${path#"$upper"}
    case $rel in
    /var/lib/dpkg | /var/lib/dpkg/* | /var/log | /var/log/* | /var/cache | /var/cache/* | \
        /tmp | /tmp/* | /etc/ld.so.cache | /usr/share/icons/hicolor/icon-theme.cache | \
        /usr/share/applications/mimeinfo.cache) continue ;;
    esac
    if [ -d "$path" ] && [ -d "$rel" ]; then
        continue
    fi
    if [ -c "$path" ]; then
        fail "purge removed $rel, which was the machine's"
    else
        fail "purge left $rel"
    fi
done < <(find "$upper" -mindepth 1 -print0)
umount -R "$merged" 2>/dev/null
exit $((failures != 0))
