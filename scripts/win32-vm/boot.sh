#!/bin/sh
# Boots the win32-vm image (image.sh) under QEMU's software emulation and runs one job in it.
#
#   boot.sh [--share DIR] [--job FILE] [--write] IMAGE_DIR CONSOLE_LOG
#
# --share DIR  shared with the guest over 9p at the same path (compiled-in paths stay valid)
# --job FILE   the guest's shell script (a path in the guest); output FILE.log, status
#              FILE.status (see init)
# --write      changes stay in the image (its first boot); otherwise the disk is a snapshot
# Exits 0 when the job passed, 1 when it failed, 2 when the machine did not end by itself.
# Environment: VELARV_VM_SECONDS (limit for the whole boot, 14400), VELARV_VM_MEMORY (MiB,
# 4096), VELARV_VM_CPUS (2), VELARV_VM_ICOUNT (an -icount shift; unset: none).
set -eu

share=""
job=""
snapshot=on
while [ $# -gt 2 ]; do
    case $1 in
    --share) share=$2 && shift 2 ;;
    --job) job=$2 && shift 2 ;;
    --write) snapshot=off && shift ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || {
    echo "usage: boot.sh [--share DIR] [--job FILE] [--write] IMAGE_DIR CONSOLE_LOG" >&2
    exit 2
}
image=$1
console=$2

append="console=ttyS0 root=/dev/vda rw init=/sbin/velarv-init panic=1 quiet"
[ -n "$job" ] && append="$append velarv_job=$job"
set --
if [ -n "$share" ]; then
    append="$append velarv_share=$share"
    set -- -virtfs "local,path=$share,mount_tag=velarv,security_model=none,id=velarv"
fi
# Without SMAP: QEMU 7.2's emulation faults the 32-bit iret with it.
accel="-accel tcg,thread=multi"
if [ -n "${VELARV_VM_ICOUNT:-}" ]; then
    # Guest time follows the emulated instructions; one thread then.
    accel="-accel tcg -icount shift=$VELARV_VM_ICOUNT,sleep=on"
fi
rc=0
# shellcheck disable=SC2086
timeout -k 10 "${VELARV_VM_SECONDS:-14400}" nice -n 10 qemu-system-x86_64 \
    -nodefaults -no-user-config -M pc -cpu max,-smap $accel \
    -smp "${VELARV_VM_CPUS:-2}" -m "${VELARV_VM_MEMORY:-4096}" \
    -display none -serial "file:$console" -net none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "$append" \
    -drive "file=$image/root.ext4,format=raw,if=virtio,snapshot=$snapshot" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@" || rc=$?
case $rc in
1) exit 0 ;; # the guest wrote 0 to the exit port
3) exit 1 ;;
*)
    echo "boot.sh: the machine ended without its exit port (status $rc); see $console" >&2
    exit 2
    ;;
esac
