#!/bin/sh
# The machine image of the win32-vm stage: a Debian 12 amd64 system with the i386
# architecture and 32-bit Wine (wine32:i386), its kernel and initrd beside it, and a 32-bit
# Wine prefix made ready inside it (creating one costs minutes under emulation).
#
#   image.sh    prints the image's folder, building the image first when it is not there
#
# The image is kept in ${VELARV_CACHE:-${XDG_CACHE_HOME:-~/.cache}/velarv}/win32-vm-<hash>,
# <hash> made from this recipe (this file, init, wine-env.sh), so every clone on the machine
# reuses it and a changed recipe makes a new one. Needs root (debootstrap, chroot) and
# network access to the Debian mirror (VELARV_VM_MIRROR, default deb.debian.org).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cache=${VELARV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velarv}
mirror=${VELARV_VM_MIRROR:-http://deb.debian.org/debian}
hash=$(cat "$here/image.sh" "$here/init" "$here/../wine-env.sh" | sha256sum | cut -c1-16)
image=$cache/win32-vm-$hash
prefix=/var/lib/velarv/wine32

# What the tests need in the guest besides Wine: ctest, loopback networking, the static
# checks' tools (objdump and windres of the i686 binutils, msitools, wixl), and strings
# (binutils; the MSI test reads the shortcuts with it).
packages="linux-image-amd64 initramfs-tools wine wine32:i386 cmake iproute2 kmod procps
    binutils binutils-mingw-w64-i686 msitools wixl"

if [ -f "$image/ready" ]; then
    echo "$image"
    exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/win32-vm.lock"
flock 9
if [ -f "$image/ready" ]; then
    echo "$image"
    exit 0
fi
[ "$(id -u)" = 0 ] || {
    echo "image.sh: building the image needs root (debootstrap, chroot)" >&2
    exit 1
}

work=$image.tmp
root=$work/root
cleanup() {
    for m in dev/pts dev sys proc; do
        mountpoint -q "$root/$m" 2>/dev/null && umount -l "$root/$m"
    done
    return 0
}
trap cleanup EXIT
cleanup
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
echo "win32-vm: building the image in $image (log: $log)" >&2
t0=$(date +%s)

step() { echo "win32-vm: $* ($(($(date +%s) - t0)) s)" >&2; }

step "debootstrap"
debootstrap --variant=minbase --arch=amd64 bookworm "$root" "$mirror" >>"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    exit 1
}

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
# A small initrd that only has to find the virtio disk; 9p comes from the root's modules.
mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/usr/share/initramfs-tools/modules.d"
echo MODULES=list >"$root/etc/initramfs-tools/conf.d/velarv"
printf '%s\n' virtio_pci virtio_blk ext4 >"$root/usr/share/initramfs-tools/modules.d/velarv"
echo velarv-vm >"$root/etc/hostname"
: >"$root/etc/fstab"

step "packages"
chroot "$root" dpkg --add-architecture i386
chroot "$root" apt-get update >>"$log" 2>&1
# shellcheck disable=SC2086
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    $packages >>"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    exit 1
}
chroot "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/*

install -m 755 "$here/init" "$root/sbin/velarv-init"
mkdir -p "$root/usr/local/lib/velarv"
install -m 755 "$here/../wine-env.sh" "$root/usr/local/lib/velarv/wine-env.sh"
# The job of the first boot: the 32-bit prefix, made ready as wine-env.sh makes it.
cat >"$root/usr/local/lib/velarv/prepare.sh" <<EOF
set -e
/usr/local/lib/velarv/wine-env.sh --win32 start $prefix
/usr/local/lib/velarv/wine-env.sh --win32 stop $prefix
test -f $prefix/.velarv-ready
EOF
cleanup

cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd.img"
step "file system"
# Room for what the tests write into the prefix and their scratch folders.
size=$(($(du -sm "$root" | cut -f1) + 3072))
truncate -s "${size}M" "$work/root.ext4"
mkfs.ext4 -q -F -L velarv -d "$root" "$work/root.ext4" >>"$log" 2>&1
rm -rf "$root"

step "first boot: the 32-bit Wine prefix (several minutes under emulation)"
"$here/boot.sh" --write --job /usr/local/lib/velarv/prepare.sh "$work" "$work/prepare.console" ||
    {
        echo "win32-vm: the first boot failed; its console: $work/prepare.console" >&2
        tail -n 20 "$work/prepare.console" >&2
        exit 1
    }
debugfs -R "stat $prefix/.velarv-ready" "$work/root.ext4" 2>/dev/null | grep -q Inode: || {
    echo "win32-vm: the first boot did not make the Wine prefix ready" >&2
    exit 1
}
step "done"
echo "$(($(date +%s) - t0))" >"$work/build-seconds"
touch "$work/ready"
rm -rf "$image"
mv "$work" "$image"
echo "$image"
