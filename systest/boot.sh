#!/bin/sh
# SPDX-License-Identifier: MIT
# Boots one test VM under qemu's TCG and copies its console to LOG and to
# standard output. The VM powers itself off when the suite is done; after
# TIMEOUT seconds it is stopped.
# Usage: boot.sh ARCH KERNEL INITRD LOG TIMEOUT [suite arguments...]
set -eu
arch=$1 kernel=$2 initrd=$3 log=$4 limit=$5
shift 5
append="panic=-1 quiet loglevel=3 rdinit=/init -- $*"

case $arch in
x86_64)
    # PVH direct boot of the uncompressed ELF kernel: no firmware, no decompression.
    set -- qemu-system-x86_64 -M pc -accel tcg -cpu max -m 512 \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -append "console=ttyS0 $append" ;;
armhf)
    set -- qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 1 -m 512 \
        -append "console=ttyAMA0 $append" ;;
*) echo "boot: unknown architecture $arch" >&2; exit 2 ;;
esac

# The pipe hides qemu's status from the shell; it comes back through a file.
status_file=$log.status
rm -f "$status_file"
{
    status=0
    timeout -k 5 "$limit" "$@" -kernel "$kernel" -initrd "$initrd" \
        -display none -monitor none -serial stdio -no-reboot </dev/null || status=$?
    echo "$status" >"$status_file"
} | tee "$log"
status=$(cat "$status_file")
rm -f "$status_file"
exit "$status"
