#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches and unpacks what a VM of one architecture needs from Debian's
# mirror into a cache folder: the kernel with its modules, the boot
# environment tools of libubootenv-tool (fw_printenv, fw_setenv) with their
# library and, for armhf, the userland tools that the build machine cannot
# lend (busybox, mtd-utils, zlib).
# Usage: fetch.sh ARCH CACHE   (ARCH: x86_64 or armhf)
# Prints the kernel release on standard output.
set -eu
arch=$1
cache=$2

case $arch in
x86_64) flavour=amd64; debarch=amd64 ;;
armhf)  flavour=armmp; debarch=armhf ;;
*) echo "fetch: unknown architecture $arch" >&2; exit 2 ;;
esac

# The ABI changes with Debian's kernel updates and old ones leave the
# mirror, so ask the meta package which one is current.
image=$(apt-cache depends "linux-image-$flavour:$debarch" |
    sed -n "s/^ *Depends: \(linux-image-[0-9][^:]*-$flavour\)\(:$debarch\)\{0,1\}$/\1/p" | head -n 1)
[ -n "$image" ] || { echo "fetch: no kernel package behind linux-image-$flavour:$debarch" >&2; exit 1; }
release=${image#linux-image-}

dir=$cache/$arch
mkdir -p "$dir/deb"
unpack() {  # package[:arch] folder
    if [ ! -e "$2/.unpacked" ]; then
        rm -rf "$2" "$dir/deb/tmp"
        mkdir -p "$2" "$dir/deb/tmp"
        # apt drops privileges for the download; a folder it may write avoids the warning.
        chmod 777 "$dir/deb/tmp"
        (cd "$dir/deb/tmp" && apt-get download -q "$1" >&2)
        dpkg-deb -x "$dir/deb/tmp"/*.deb "$2"
        rm -rf "$dir/deb/tmp"
        touch "$2/.unpacked"
    fi
}

unpack "$image:$debarch" "$dir/kernel-$release"
# The package carries no modules.dep.
[ -e "$dir/kernel-$release/lib/modules/$release/modules.dep" ] ||
    depmod -b "$dir/kernel-$release" "$release"

unpack "libubootenv-tool:$debarch" "$dir/ubootenv-tool"
unpack "libubootenv0.1:$debarch" "$dir/ubootenv-lib"
if [ "$arch" = armhf ]; then
    unpack busybox-static:armhf "$dir/busybox"
    unpack mtd-utils:armhf "$dir/mtd-utils"
    unpack zlib1g:armhf "$dir/zlib"
fi
echo "$release"
