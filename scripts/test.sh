#!/bin/sh
# The whole test run, as CI does it: installs what is missing (Debian 12, as
# root), then builds and tests natively, under ASan+UBSan, for the phone's
# armhf target under qemu-arm, and finally on the real kernel in VMs.
# Pass stage names to run only some: native sanitize armhf system.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
stages=${*:-native sanitize armhf system}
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
        configure_and_test build/native ;;
    sanitize)
        configure_and_test build/sanitize -DNVKEEP_SANITIZE=ON -DNVKEEP_BUILD_BENCH=OFF ;;
    armhf)
        # The sandbox and the flash server run natively; take them from the native build.
        [ -x build/native/bin/nvsim-flashd ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        configure_and_test build/armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" \
            -DNVKEEP_HOST_TOOLS_DIR="$top/build/native/bin" -DNVKEEP_BUILD_BENCH=OFF ;;
    system)
        if [ -x systest/run ]; then systest/run; else echo "no system tests"; fi ;;
    *)
        echo "unknown stage: $stage" >&2; exit 2 ;;
    esac
done
echo "=== all stages passed: $stages ==="
