#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs everything the build and the tests need on a Debian 12 machine (as root).
# Safe to run again: apt skips what is already there.
set -eu

need_root() { [ "$(id -u)" = 0 ] || { echo "install-deps: run as root" >&2; exit 1; }; }
need_root

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get update -q
elif [ ! -d /var/lib/apt/lists ] || [ -z "$(ls /var/lib/apt/lists 2>/dev/null | grep -m1 armhf)" ]; then
    apt-get update -q
fi

packages() {
    apt-get install -y -q --no-install-recommends \
    build-essential cmake ninja-build pkg-config \
    libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev \
    libfuse3-dev fuse3 bubblewrap python3 \
    g++-arm-linux-gnueabihf qemu-user qemu-user-binfmt \
    libc6:armhf libstdc++6:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf \
    qemu-system-x86 qemu-system-arm busybox-static mtd-utils kmod cpio xz-utils \
    strace clang libclang-rt-14-dev \
    $packaging
}
# Packaging (systemd-analyze checks the boot unit; musl's libc.so, against
# which the musl stage checks the symbols), the JSON parser of the tool
# tests, and the Python package's tests and install.
packaging="debhelper dpkg-dev fakeroot lintian crossbuild-essential-armhf musl nlohmann-json3-dev python3-pytest python3-setuptools python3-venv systemd"
# A stale package list gives 404s: refresh it once and try again.
packages || { apt-get update -q && packages; }

# The peers the benchmarks compare with (bench/): LMDB, SQLite and the
# U-Boot environment tool. Development machines only; nothing links them.
bench_peers() {
    apt-get install -y -q --no-install-recommends liblmdb-dev libsqlite3-dev libubootenv-tool
}
bench_peers || { apt-get update -q && bench_peers; }

# armhf children (popen, death tests) need binfmt registered with the kernel.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
fi
if [ -e /proc/sys/fs/binfmt_misc/register ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    cat /usr/lib/binfmt.d/qemu-arm.conf > /proc/sys/fs/binfmt_misc/register || true
fi
