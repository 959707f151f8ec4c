#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages: built from the tree for the build machine (amd64)
# and, crossed, for the phone (armhf); then checked: no stand-in in any
# package, lintian without errors, and the amd64 packages installed into a
# scratch root, where the tool answers --version and a program builds
# against the development package with pkg-config and with find_package.
# Needs a development build in build/native (the stand-ins play the phone).
# Packages and logs land in build/deb/.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build/deb
version=$(dpkg-parsechangelog -S Version)
header=$(sed -n 's/^#define NVKEEP_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/nvkeep.h | paste -sd.)
[ "$version" = "$header" ] || { echo "debs: debian/changelog has $version, include/nvkeep.h $header" >&2; exit 1; }

rm -rf "$out"
for arch in amd64 armhf; do
    src=$out/$arch/libnvkeep-$version
    mkdir -p "$src"
    # The files of a clone: committed ones and new ones not ignored.
    git ls-files -z -co --exclude-standard | xargs -0 cp -a --parents -t "$src"
    echo "building the $arch packages (log: $out/$arch/build.log)"
    if ! (cd "$src" && nice dpkg-buildpackage -us -uc -b -a"$arch") >"$out/$arch/build.log" 2>&1; then
        tail -40 "$out/$arch/build.log"
        exit 1
    fi
    for deb in "$out/$arch"/*.deb; do
        echo "== $(basename "$deb")"
        dpkg -c "$deb" | awk '{ print $1, $6 }'
        if dpkg -c "$deb" | grep -E 'kelmo_utils|nvsim|nvkeep-sim'; then
            echo "debs: $(basename "$deb") carries a stand-in" >&2
            exit 1
        fi
    done
    lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "$out/$arch"/*.changes
    # The boot-time load: the unit and the init script, in the tool's package.
    files=$(dpkg -c "$out/$arch"/nvkeep_*.deb | awk '{ print $6 }')
    for file in ./usr/bin/nvkeep ./lib/systemd/system/nvkeep-load.service ./usr/lib/nvkeep/init.d/S05nvkeep; do
        printf '%s\n' "$files" | grep -qx "$file" || { echo "debs: the $arch nvkeep package lacks $file" >&2; exit 1; }
    done
done

# Installed into a scratch root with the machine's dpkg (its own database).
root=$out/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
    -i "$out"/amd64/*.deb >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
standin=$top/build/native/lib   # plays the phone's libkelmo_utils.so
# The first line: the library may add why this machine has no cache (no group craft).
got=$(LD_LIBRARY_PATH=$libdir:$standin "$root/usr/bin/nvkeep" --version | head -n 1)
[ "$got" = "nvkeep $version" ] || { echo "debs: installed nvkeep --version says \"$got\"" >&2; exit 1; }
echo "installed: $got"

# Both boot-time loads run the installed tool's status as root (the unit
# through the init script), and its repair when the store is degraded; the
# unit once before the phone's applications; the package enables it.
unit=$root/lib/systemd/system/nvkeep-load.service
for line in 'Type=oneshot' 'ExecStart=/usr/lib/nvkeep/init.d/S05nvkeep start' 'Before=sysinit.target shutdown.target' 'WantedBy=sysinit.target'; do
    grep -qx "$line" "$unit" || { echo "debs: nvkeep-load.service lacks \"$line\"" >&2; exit 1; }
done
[ -L "$root/etc/systemd/system/sysinit.target.wants/nvkeep-load.service" ] ||
    { echo "debs: the nvkeep package does not enable nvkeep-load.service" >&2; exit 1; }
# systemd's own check, with the package's files as the root.
said=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) && [ -z "$said" ] ||
    { echo "debs: systemd-analyze verify nvkeep-load.service: $said" >&2; exit 1; }
script=$root/usr/lib/nvkeep/init.d/S05nvkeep
[ -x "$script" ] && sh -n "$script" && grep -qx '    /usr/bin/nvkeep status' "$script" &&
    grep -qx '    /usr/bin/nvkeep repair' "$script" || { echo "debs: S05nvkeep does not run nvkeep status and repair" >&2; exit 1; }
echo "boot-time load: nvkeep-load.service (enabled) runs S05nvkeep: nvkeep status, and repair when degraded"

# A consumer against the installed development package, both ways; the
# scratch root is the sysroot that nvkeep.pc's /usr paths lie in.
consumer=$out/consumer
PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root cmake -S tests/sdk/consumer -B "$consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" -DKELMO_UTILS_LIBRARY="$standin/libkelmo_utils.so" >"$out/consumer.log" 2>&1 &&
    ninja -C "$consumer" >>"$out/consumer.log" 2>&1 || { cat "$out/consumer.log"; exit 1; }
phone=$out/phone
"$top/build/native/bin/nvkeep-sim" create "$phone" >/dev/null
for program in with_package with_pkg_config; do
    got=$("$top/build/native/bin/nvkeep-sim" run "$phone" -- env LD_LIBRARY_PATH="$libdir:$standin" "$consumer/$program")
    [ "$got" = "NVKEEP_ACTIVEPAIR=0 (libnvkeep $version)" ] || { echo "debs: $program says \"$got\"" >&2; exit 1; }
done
echo "consumers built against the package run on the phone"
