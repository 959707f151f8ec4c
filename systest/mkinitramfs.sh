#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the initramfs of one test VM as an uncompressed cpio archive (the
# kernel unpacks it faster than any compressed one under TCG).
# Usage: mkinitramfs.sh ARCH KERNELTREE RELEASE STAGE OUT
#   KERNELTREE  the unpacked kernel package (lib/modules/RELEASE inside)
#   STAGE       a folder already holding systest/ (programs, libraries,
#               images); the rest of the userland is added here
set -eu
arch=$1
ktree=$2
release=$3
stage=$4
out=$5
here=$(cd "$(dirname "$0")" && pwd)
cache=$(dirname "$ktree")

case $arch in
x86_64)
    busybox=/bin/busybox
    mtdutils=/usr/sbin
    libdirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu"
    ;;
armhf)
    busybox=$cache/busybox/bin/busybox
    mtdutils=$cache/mtd-utils/usr/sbin
    libdirs="/usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf"
    ;;
esac

mkdir -p "$stage/bin" "$stage/dev" "$stage/etc" "$stage/proc" "$stage/sys" \
    "$stage/lib/modules" "$stage/usr/sbin" "$stage/systest/vm"
cp "$busybox" "$stage/bin/busybox"
cp "$here/vm/init" "$stage/init"
cp "$here/vm/fw_printenv" "$here/vm/bootenv-table" "$here/vm/nandsim-up" "$here/vm/suite.sh" "$stage/systest/vm/"
mv "$stage/systest/vm/suite.sh" "$stage/systest/suite.sh"
chmod 755 "$stage/init" "$stage/systest/vm/nandsim-up"
[ -e "$stage/dev/console" ] || mknod "$stage/dev/console" c 5 1
for tool in ubiattach ubidetach ubimkvol ubiupdatevol flash_erase; do
    cp "$mtdutils/$tool" "$stage/usr/sbin/"
done
# The boot environment tools of libubootenv-tool, beside the VM's stand-in;
# their library (and zlib for armhf) with the suite's libraries.
mkdir -p "$stage/systest/ubootenv"
cp "$cache/ubootenv-tool/usr/bin/fw_printenv" "$cache/ubootenv-tool/usr/bin/fw_setenv" "$stage/systest/ubootenv/"
find "$cache/ubootenv-lib" "$cache/zlib" -name 'lib*.so*' \( -type f -o -type l \) 2>/dev/null |
    while read -r lib; do cp -P "$lib" "$stage/systest/lib/"; done

# Kernel modules, each once, in the order modprobe would load them.
mdir=$ktree/lib/modules/$release
: >"$stage/lib/modules/load-order"
# UBIFS asks the crypto layer for its compressors at load: those come first.
for m in nandsim ubi zstd deflate ubifs; do
    modprobe -d "$ktree" -S "$release" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
done | while read -r ko; do
    rel=${ko#"$mdir"/}
    if ! grep -qx "$rel" "$stage/lib/modules/load-order"; then
        mkdir -p "$stage/lib/modules/$(dirname "$rel")"
        cp "$ko" "$stage/lib/modules/$rel"
        echo "$rel" >>"$stage/lib/modules/load-order"
    fi
done

# Shared libraries the programs need, found by their NEEDED entries, placed
# where the build machine keeps them; the dynamic loader at its ELF path.
find_lib() {
    for d in $libdirs "$stage/systest/lib"; do
        [ -e "$d/$1" ] && { echo "$d/$1"; return 0; }
    done
    echo "mkinitramfs: library $1 not found" >&2
    return 1
}
elfs=$(find "$stage/systest" "$stage/usr/sbin" -type f -perm -u+x; find "$stage/systest/lib" -name '*.so*' -type f)
seen=" "
next=
add_lib() {  # soname: copies it once and queues it for its own NEEDED entries
    case $seen in *" $1 "*) return 0 ;; esac
    seen="$seen$1 "
    path=$(find_lib "$1")
    case $path in "$stage"/*) return 0 ;; esac
    mkdir -p "$stage$(dirname "$path")"
    cp -L "$path" "$stage$path"
    next="$next $path"
}
# libnvkeep opens libcrypto on its first image digest: no NEEDED entry names it.
add_lib libcrypto.so.3
queue="$elfs $next"
while [ -n "$queue" ]; do
    next=
    for f in $queue; do
        for lib in $(readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            add_lib "$lib"
        done
    done
    queue=$next
done
for f in $elfs; do
    interp=$(readelf -l "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    if [ -n "$interp" ] && [ ! -e "$stage$interp" ]; then
        mkdir -p "$stage$(dirname "$interp")"
        cp -L "$interp" "$stage$interp"
    fi
done

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out"
