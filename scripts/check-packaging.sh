#!/bin/sh
# SPDX-License-Identifier: MIT
# What the Yocto cmake class and Buildroot's cmake-package do with the
# project, without either tool: a cross build for armhf with a toolchain
# file whose find-root-path modes are all ONLY (nothing of the build machine
# is found outside the sysroot), prefix /usr, Release, configured and built
# without network, installed with DESTDIR. Then the installed image is
# checked: exactly the files packaging/yocto/README.md lists, no RPATH, no
# path of the build machine in any installed text file, the library's
# NEEDED and soname, the unit and init script running the installed tool.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
work=$top/build/packaging
rm -rf "$work"
mkdir -p "$work"
sysroot=$work/sysroot
image=$work/image

# The sysroot: the maker's library (its stand-in, built on its own as the
# maker's recipe would) and the target's OpenSSL from the armhf packages.
cmake -S sim/kelmo_utils -B "$work/kelmo_utils" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$work/kelmo_utils" >/dev/null
mkdir -p "$sysroot/usr/lib/arm-linux-gnueabihf" "$sysroot/usr/include" "$sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig"
cp "$work/kelmo_utils/libkelmo_utils.so" "$sysroot/usr/lib/"
ln -s /usr/include/openssl "$sysroot/usr/include/openssl"
ln -s /usr/include/arm-linux-gnueabihf "$sysroot/usr/include/arm-linux-gnueabihf"
for file in /usr/lib/arm-linux-gnueabihf/libcrypto.so* /usr/lib/arm-linux-gnueabihf/pkgconfig/libcrypto.pc \
            /usr/lib/arm-linux-gnueabihf/pkgconfig/openssl.pc; do
    ln -s "$file" "$sysroot${file}"
done

cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER /usr/bin/arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/arm-linux-gnueabihf-g++)
set(CMAKE_AR /usr/bin/arm-linux-gnueabihf-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/arm-linux-gnueabihf-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_C_COMPILER_AR /usr/bin/arm-linux-gnueabihf-gcc-ar CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR /usr/bin/arm-linux-gnueabihf-gcc-ar CACHE FILEPATH "")
set(CMAKE_C_COMPILER_RANLIB /usr/bin/arm-linux-gnueabihf-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_RANLIB /usr/bin/arm-linux-gnueabihf-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "the build machine's, as the native sysroot's")
set(ENV{PKG_CONFIG_LIBDIR} $sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig:$sysroot/usr/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $sysroot)
TOOLCHAIN

# The cmake class's options (prefix, relative folders, Release), and the
# recipe's own (EXTRA_OECMAKE).
start=$(date +%s)
unshare -n sh -ec '
    cmake -S . -B "$1/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" -DCMAKE_TOOLCHAIN_FILE="$1/toolchain.cmake" \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_DATAROOTDIR=share -DCMAKE_INSTALL_SYSCONFDIR=/etc \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
        -DFETCHCONTENT_FULLY_DISCONNECTED=ON --no-warn-unused-cli \
        -DNVKEEP_STANDINS=OFF -DNVKEEP_SYSTEMD_UNIT_DIR=/lib/systemd/system >"$1/configure.log"
    ninja -C "$1/build" -j "$2" >"$1/build.log"
    DESTDIR="$1/image" cmake --install "$1/build" >"$1/install.log"
' sh "$work" "${JOBS:-$(nproc)}" || { tail -n 30 "$work"/*.log >&2; exit 1; }
echo "packaging: configured, built and installed without network in $(($(date +%s) - start)) s"

fail() { echo "packaging: $*" >&2; exit 1; }

version=$(sed -n 's/^#define NVKEEP_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/nvkeep.h | paste -sd.)
# Exactly what the recipe's packages take (before its do_install moves the
# init script to /etc/init.d).
expected="lib/systemd/system/nvkeep-load.service
usr/bin/nvkeep
usr/include/nvkeep.h
usr/lib/cmake/nvkeep/nvkeepConfig.cmake
usr/lib/cmake/nvkeep/nvkeepConfigVersion.cmake
usr/lib/cmake/nvkeep/nvkeepTargets-release.cmake
usr/lib/cmake/nvkeep/nvkeepTargets.cmake
usr/lib/libnvkeep.so
usr/lib/libnvkeep.so.1
usr/lib/libnvkeep.so.$version
usr/lib/nvkeep/init.d/S05nvkeep
usr/lib/pkgconfig/nvkeep.pc
usr/share/bash-completion/completions/nvkeep
usr/share/man/man1/nvkeep.1"
installed=$(cd "$image" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "the image holds:
$installed
expected:
$expected"

# ELF files: no RPATH or RUNPATH; the library's soname and NEEDED.
for file in usr/bin/nvkeep usr/lib/libnvkeep.so.$version; do
    if arm-linux-gnueabihf-readelf -d "$image/$file" | grep -E 'RPATH|RUNPATH'; then fail "$file carries a run path"; fi
done
dynamic=$(arm-linux-gnueabihf-readelf -d "$image/usr/lib/libnvkeep.so.$version")
echo "$dynamic" | grep -q 'SONAME.*\[libnvkeep\.so\.1\]' || fail "the library's soname is not libnvkeep.so.1"
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort | paste -sd' ')
[ "$needed" = "libc.so.6 libkelmo_utils.so" ] || fail "the library needs $needed"

# No path of the build machine in any installed text file.
for file in $installed; do
    [ -L "$image/$file" ] && continue
    head -c 4 "$image/$file" | grep -q 'ELF' && continue
    if grep -n -e "$top" -e "$work" -e /usr/arm-linux-gnueabihf -e /usr/lib/arm-linux-gnueabihf "$image/$file"; then
        fail "$file names a path of the build machine"
    fi
done

# The boot-time load runs the installed tool.
grep -qx 'ExecStart=/usr/lib/nvkeep/init.d/S05nvkeep start' "$image/lib/systemd/system/nvkeep-load.service" ||
    fail "the unit does not run the installed init script"
for line in '    /usr/bin/nvkeep status' '    /usr/bin/nvkeep repair'; do
    grep -qx "$line" "$image/usr/lib/nvkeep/init.d/S05nvkeep" || fail "the init script does not run /usr/bin/nvkeep"
done
sh -n "$image/usr/lib/nvkeep/init.d/S05nvkeep"
grep -qx 'prefix=/usr' "$image/usr/lib/pkgconfig/nvkeep.pc" && grep -qx 'libdir=${prefix}/lib' "$image/usr/lib/pkgconfig/nvkeep.pc" ||
    fail "nvkeep.pc's prefix or libdir is not plain"

# Buildroot's hash file: "sha256  HASH  FILE" lines; LICENSE's is right.
grep -v '^#' packaging/buildroot/nvkeep/nvkeep.hash | grep -vqE '^sha256  [0-9a-f]{64}  [^ ]+$' &&
    fail "nvkeep.hash has a line not of the form 'sha256  HASH  FILE'"
grep -qx "sha256  $(sha256sum LICENSE | cut -d' ' -f1)  LICENSE" packaging/buildroot/nvkeep/nvkeep.hash ||
    fail "nvkeep.hash has no right line for LICENSE"
grep -q "md5=$(md5sum LICENSE | cut -d' ' -f1)\"" packaging/yocto/nvkeep_*.bb || fail "the recipe's LIC_FILES_CHKSUM is not LICENSE's"
echo "packaging: $(echo "$installed" | wc -l) files as listed, no run path, no build-machine path, NEEDED $needed"
