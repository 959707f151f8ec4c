#!/bin/sh
# SPDX-License-Identifier: MIT
# Whether the library and the tool link against musl, Buildroot's usual C
# library: every C-library symbol that the built libnvkeep.so and nvkeep
# need (their undefined dynamic symbols of glibc's versions) must be defined
# by musl's libc.so (Debian's musl package). A weak reference may be
# missing there: the program asks at run time whether it resolved (that is
# how the lock falls back from pthread_mutex_clocklock, which musl lacks).
# Symbols of the library itself, the maker's library, libstdc++ and
# libgcc are not the C library's. Usage: check-musl.sh BUILD_DIR
set -eu
build=${1:-build/native}
musl_libc=/usr/lib/x86_64-linux-musl/libc.so
[ -e "$musl_libc" ] || { echo "musl: $musl_libc is missing: install the musl package" >&2; exit 1; }
work=$build/musl-check
mkdir -p "$work"
nm -D --defined-only "$musl_libc" | awk '{ print $NF }' | LC_ALL=C sort -u >"$work/musl-defined"

status=0
for file in "$build/lib/libnvkeep.so" "$build/bin/nvkeep"; do
    # "U name@GLIBC_2.34", "w name@GLIBC_2.2.5", "U exec_command", ...
    nm -D --undefined-only "$file" | awk -v file="$file" -v out="$work" '
        { kind = $1; name = $2; version = ""
          if (index(name, "@")) { version = substr(name, index(name, "@") + 1); name = substr(name, 1, index(name, "@") - 1) } }
        version ~ /^GLIBC_/ { print name > (kind == "U" ? out "/strong" : out "/weak"); next }
        version ~ /^(LIBNVKEEP|GLIBCXX_|CXXABI_|GCC_)/ { next }
        kind == "w" { next }                          # the linker'"'"'s own weak hooks (_ITM_*, __gmon_start__)
        { print name > out "/other" }'
    for list in strong weak other; do [ -e "$work/$list" ] || : >"$work/$list"; done
    LC_ALL=C sort -u -o "$work/strong" "$work/strong"
    missing=$(LC_ALL=C comm -23 "$work/strong" "$work/musl-defined" | paste -sd' ')
    verdict="all in musl's libc.so"
    if [ -n "$missing" ]; then
        verdict="NOT in musl: $missing"
        status=1
    fi
    # Beyond the C library only the maker's library may be asked for.
    others=$(LC_ALL=C sort -u "$work/other" | grep -vx 'exec_command' | paste -sd' ')
    if [ -n "$others" ]; then
        verdict="$verdict; of no known library: $others"
        status=1
    fi
    weak=$(LC_ALL=C sort -u "$work/weak" | LC_ALL=C comm -23 - "$work/musl-defined" | paste -sd' ')
    echo "musl: $file: $(wc -l <"$work/strong") C-library symbols, $verdict${weak:+ (weak, may be missing: $weak)}"
    rm -f "$work/strong" "$work/weak" "$work/other"
done
exit $status
