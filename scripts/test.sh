#!/bin/sh
# The whole test run, as CI does it: installs what is missing (Debian 12, as
# root), then builds and tests natively, under ASan+UBSan, for the phone's
# armhf target under qemu-arm, runs the README's commands as written (which
# build and check the Debian packages; also stage deb), tests the Python
# package, and finally tests on the real kernel in VMs.
# Pass stage names to run only some: native sanitize armhf readme deb python system.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
stages=${*:-native sanitize armhf readme python system}
jobs=$(nproc)

./scripts/install-deps.sh

configure_and_test() {  # folder, cmake options...
    dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@"
    ninja -C "$dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

for stage in $stages; do
    echo "=== $stage ==="
    case $stage in
    native)
        # The README's development build.
        configure_and_test build/native ;;
    sanitize)
        configure_and_test build/sanitize -DNVKEEP_SANITIZE=ON -DNVKEEP_BUILD_BENCH=OFF ;;
    armhf)
        # The README's armhf development build. The sandbox and the flash
        # server run natively; take them from the native build.
        [ -x build/native/bin/nvsim-flashd ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        configure_and_test build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
            -DNVKEEP_STANDINS=ON -DNVKEEP_HOST_TOOLS_DIR="$top/build/native/bin" ;;
    readme)
        # Every command of the README as written, in a private /tmp (its
        # examples make phones there). The phone build links against the
        # armhf stand-in of libkelmo_utils.so, playing the phone's own.
        [ -x build/armhf/bin/nvkeep ] || { echo "readme: needs the native and armhf stages first" >&2; exit 1; }
        phone_root=$top/build/phone-root
        mkdir -p "$phone_root/usr/lib"
        cp build/armhf/lib/libkelmo_utils.so "$phone_root/usr/lib/"
        PHONE_ROOT=$phone_root unshare --mount --propagation private \
            sh -ec 'mount -t tmpfs tmpfs /tmp && exec /usr/bin/python3 scripts/check-readme.py'
        # The phone's SDK: what ships, linked against the phone's library.
        if find build/sdk -name '*kelmo_utils*' | grep .; then echo "readme: the SDK carries a stand-in" >&2; exit 1; fi
        arm-linux-gnueabihf-readelf -d build/sdk/lib/libnvkeep.so | grep -q 'NEEDED.*\[libkelmo_utils.so\]' ;;
    deb)
        [ -x build/native/bin/nvkeep-sim ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        ./scripts/debs.sh ;;
    python)
        [ -x build/native/bin/nvkeep-sim ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        PYTHONPATH=python NVKEEP_SIM="$top/build/native/bin/nvkeep-sim" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests ;;
    system)
        if [ -x systest/run ]; then systest/run; else echo "no system tests"; fi ;;
    *)
        echo "unknown stage: $stage" >&2; exit 2 ;;
    esac
done
echo "=== all stages passed: $stages ==="
