#!/bin/sh
# SPDX-License-Identifier: MIT
# The library at work on a simulated phone, for a person seeing it for the
# first time. On a fresh Debian 12 machine, as root: installs what is
# missing, builds, makes a phone with nvkeep-sim and walks through the main
# job of libnvkeep with the nvkeep tool. The phone stays for trying more.
set -eu
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "demo: run as root: sudo ./scripts/demo.sh" >&2; exit 1; }

build=build/native
sim=$build/bin/nvkeep-sim

# Bold headings and dim prompts on a terminal only.
if [ -t 1 ]; then bold='\033[1m' dim='\033[2m' plain='\033[0m'; else bold='' dim='' plain=''; fi
heading() { printf "\n${bold}== %s ==${plain}\n" "$*"; }
note() { printf '%s\n' "$*"; }
# Shows a command as typed on the phone, then runs it there.
on_phone() { printf "${dim}phone# %s${plain}\n" "$*"; "$sim" run "$phone" -- "$@"; }

heading "Installing what the build needs"
./scripts/install-deps.sh >/tmp/nvkeep-demo-deps.log 2>&1 || { cat /tmp/nvkeep-demo-deps.log; exit 1; }
note "done (log: /tmp/nvkeep-demo-deps.log)"

heading "Building the library, the nvkeep tool and the simulated phone"
log=/tmp/nvkeep-demo-build.log
{ cmake -S . -B "$build" -G Ninja && ninja -C "$build" nvkeep-sim; } >"$log" 2>&1 || { cat "$log"; exit 1; }
note "done (log: $log)"

heading "A new simulated phone"
phone=$(mktemp -d /tmp/nvkeep-demo.XXXXXX)/phone
"$sim" create "$phone"
note "It has a NAND flash (partition table, factory area, three settings blocks,"
note "verified images), an nvdata file, a boot environment and two root file systems."

heading "Items loaded at boot (nvkeep list, trimmed)"
note "The first program that loads libnvkeep fills the shared cache from the nvdata"
note "file (items 0..25), the settings blocks (100..162) and the factory area (200..296)."
on_phone nvkeep list | sed -n -e '1,3p' -e '/^  9 /p' -e '/^10[0-3] /p' -e '/^113 /p' -e '/^20[1-3] /p' -e '/^20[7-9] /p' -e '/^292 /p'
note "... $("$sim" run "$phone" -- nvkeep list | wc -l) items in all"

heading "An item written and committed"
note "NVKEEP_POE_SELECTION lives in the settings blocks; the commit writes two of"
note "the three redundant copies in the flash."
on_phone nvkeep get NVKEEP_POE_SELECTION
on_phone nvkeep set NVKEEP_POE_SELECTION 1
on_phone nvkeep list | grep '^113 '
on_phone nvkeep commit
on_phone nvkeep list | grep '^113 '

heading "A reboot"
note "The phone's start-up runs nvkeep status as root: it loads the cache and"
note "tells whether the store is sound (exit 0) or degraded (exit 1, with the reason)."
"$sim" reboot "$phone"
on_phone nvkeep status

heading "The item read back from the flash"
on_phone nvkeep get NVKEEP_POE_SELECTION
note "Wear of the settings copies in the flash: blocks 4 and 5 took the commit"
note "(one erase and one program each); block 6, the third copy, is left alone"
note "while two writes succeed, so it shows no erase and no program, only reads:"
"$sim" flash "$phone" | awk '/^  block/ { show = 1; print; next } show && ($1 == 4 || $1 == 5 || $1 == 6)'

heading "Software versions and application type"
on_phone nvkeep versions
on_phone nvkeep app-type

heading "Try more"
note "The phone stays in $phone:"
note "  $sim shell $phone                  (a shell on the phone)"
note "  $sim run $phone -- nvkeep --help   (every command of the tool)"
note "  $sim power-cut $phone --after 1    (the power fails during the next commit's second flash write)"
note "  $sim --help"
