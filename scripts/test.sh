#!/bin/sh
# The whole test run, as CI does it: installs what is missing (Debian 12, as
# root), then builds and tests natively, under ASan+UBSan, for the phone's
# armhf target under qemu-arm, fuzzes the parsers, and finally runs on the
# real kernel in VMs. Pass stage names to run only some: native sanitize
# armhf fuzz system. FUZZ_SECONDS (default 15) is each fuzz target's run.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
stages=${*:-native sanitize armhf fuzz system}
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
    fuzz)
        # Built with clang and libFuzzer; the build type keeps link-time
        # optimisation out (the objects are linked into each target as they are).
        cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
            -DNVKEEP_FUZZ=ON -DNVKEEP_BUILD_TESTS=OFF -DNVKEEP_BUILD_BENCH=OFF
        ninja -C build/fuzz fuzz_targets
        # New inputs go to build/fuzz/found, findings to build/fuzz/findings;
        # the seeds in fuzz/corpus stay as they are.
        mkdir -p build/fuzz/findings
        for target in build/fuzz/bin/fuzz_*; do
            name=$(basename "$target")
            mkdir -p "build/fuzz/found/$name"
            printf '%s: ' "$name"
            if ! "$target" -max_total_time="${FUZZ_SECONDS:-15}" -artifact_prefix=build/fuzz/findings/ \
                    "build/fuzz/found/$name" "fuzz/corpus/$name" >"build/fuzz/$name.log" 2>&1; then
                echo "FINDING"; tail -n 30 "build/fuzz/$name.log"; exit 1
            fi
            grep -o 'Done [0-9]* runs in [0-9]* second(s)' "build/fuzz/$name.log" || echo "done"
        done ;;
    system)
        if [ -x systest/run ]; then systest/run; else echo "no system tests"; fi ;;
    *)
        echo "unknown stage: $stage" >&2; exit 2 ;;
    esac
done
echo "=== all stages passed: $stages ==="
