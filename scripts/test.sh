#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole test run, as CI does it: installs what is missing (Debian 12, as
# root), then builds and tests natively, under ASan+UBSan, for the phone's
# armhf target under qemu-arm, builds and installs as the Yocto and Buildroot
# classes do, checks the C-library symbols against musl, fuzzes the parsers, runs the README's
# commands as written (which build and check the Debian packages; also stage
# deb), tests the Python package, and finally tests on the real kernel in VMs.
# Pass stage names to run only some: native sanitize armhf packaging musl
# fuzz readme deb python system. FUZZ_SECONDS (default 15) is each fuzz target's run.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
stages=${*:-native sanitize armhf packaging musl fuzz readme python system}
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
    packaging)
        # What the Yocto recipe's and the Buildroot package's cmake classes
        # do (packaging/), and a check of the installed image.
        JOBS=$jobs ./scripts/check-packaging.sh ;;
    musl)
        # Every C-library symbol of the library and the tool, against musl.
        [ -x build/native/bin/nvkeep ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        ./scripts/check-musl.sh build/native ;;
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
    readme)
        # README.md and doc/building.md followed as written, in a plain login
        # shell, in a private /tmp (their examples make phones there).
        [ -x build/armhf/bin/nvkeep ] || { echo "readme: needs the native and armhf stages first" >&2; exit 1; }
        unshare --mount --propagation private \
            sh -ec 'mount -t tmpfs tmpfs /tmp
                # A checkout inside /tmp is still seen at its own path.
                case $PWD in /tmp/*) mkdir -p "$PWD"; mount --no-canonicalize --bind /proc/self/cwd "$PWD" ;; esac
                cd "$PWD" && exec /usr/bin/python3 scripts/check-readme.py'
        # The phone's SDK: what ships, linked against the phone's library.
        if find build/sdk -name '*kelmo_utils*' | grep .; then echo "readme: the SDK carries a stand-in" >&2; exit 1; fi
        arm-linux-gnueabihf-readelf -d build/sdk/lib/libnvkeep.so | grep -q 'NEEDED.*\[libkelmo_utils.so\]' ;;
    deb)
        [ -x build/native/bin/nvkeep-sim ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        ./scripts/debs.sh ;;
    python)
        [ -x build/native/bin/nvkeep-sim ] || { cmake -S . -B build/native -G Ninja && ninja -C build/native; }
        # The command of python/README.md as written, from the top folder.
        NVKEEP_SIM="$top/build/native/bin/nvkeep-sim" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
        # pip install ./python, offline: into a scratch environment with the
        # system's setuptools, then imported from elsewhere.
        version=$(sed -n 's/^version = "\(.*\)"$/\1/p' python/pyproject.toml)
        [ "$version" = "$(dpkg-parsechangelog -S Version)" ] || { echo "python: pyproject.toml has version $version" >&2; exit 1; }
        rm -rf build/python-venv
        /usr/bin/python3 -m venv --system-site-packages build/python-venv
        build/python-venv/bin/pip install -q --no-build-isolation --no-index ./python
        (cd / && "$top/build/python-venv/bin/python" -c 'import nvkeepsim.fixtures; print("installed:", nvkeepsim.__file__)') ;;
    system)
        if [ -x systest/run ]; then systest/run; else echo "no system tests"; fi ;;
    *)
        echo "unknown stage: $stage" >&2; exit 2 ;;
    esac
done
echo "=== all stages passed: $stages ==="
