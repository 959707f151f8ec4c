#!/bin/sh
# SPDX-License-Identifier: MIT
# The system suite, run inside the VM as root: each case starts from a freshly
# reset phone (flash rewritten from the standard image, no shared-memory
# objects, default files) and runs library calls in fresh processes through
# nvcall. A case's output is compared with the expected text exactly.
# Arguments: names of cases to run (default: all). Cases run as conditions,
# so a failing step ends its case, not the suite.
set -eu
image=/systest/image/flash.img
block=131072
work=/tmp/case
passed=0
failed=0

# ---- helpers ---------------------------------------------------------------

reset_device() {
    umount /run/mnt/rfs_type_check 2>/dev/null || true
    rm -rf /run/mnt/rfs_type_check "$work"
    mkdir -p "$work"
    mtdtool load "$image" || return 1
    rm -f /dev/shm/*
    rm -f /KelmoDir/nvdata/* /KelmoStatic/lib/MIB/*
    # The application data of the standard phone: a record with its version at byte 12.
    { printf '\214\0\0\0\0\0\0\0\0\0\0\0'; printf 'appdata-5.1'; } >/KelmoDir/application-data/.metadata
    truncate -s 144 /KelmoDir/application-data/.metadata
    echo kelmo_nand >/run/mtd0-name
    cp /systest/vm/fw_printenv /sbin/fw_printenv
    rm -rf /run/bootenv /run/bootenv.log /run/bootenv.delay
    mkdir -p /run/bootenv
    echo GLASS_NKL43 >/run/bootenv/kelmo_ID_LCD_GLASS
    echo 02:1a:2b:3c:4d:5e >/run/bootenv/ethaddr
    echo NK-7300 >/run/bootenv/kelmo_MODEL_NUM
    echo V03 >/run/bootenv/kelmo_HW_VER
    echo 1.2 >/run/bootenv/kelmo_GEN_VER
}

# Forgets the shared region, as a reboot of the phone does: the next process
# loads every item again from the flash and the nvdata file.
forget_region() { rm -f /dev/shm/libnvkeep_cache; }

# expect CMD...: runs the command and compares its standard output with the
# expected text on standard input. The source line in the library's log
# prefix changes with every edit of the library, so it is compared as N.
expect() {
    cat >"$work/expected"
    "$@" 2>"$work/stderr" | sed 's/^libnvkeep (line [0-9]* of /libnvkeep (line N of /' >"$work/actual"
    if ! cmp -s "$work/expected" "$work/actual"; then
        echo "  command: $*"
        diff -u "$work/expected" "$work/actual" | sed 's/^/  /'
        sed 's/^/  stderr: /' "$work/stderr"
        return 1
    fi
}

# flash_text OFFSET LEN: bytes of the raw flash as text up to the first NUL.
flash_text() { mtdtool dump "$1" "$2" | tr -d '\000'; }
# flash_hex OFFSET LEN: bytes of the raw flash as hex.
flash_hex() { mtdtool dump "$1" "$2" | xxd -p | tr -d '\n'; }
# repeat_hex HH N: the byte HH N times, as hex.
repeat_hex() { head -c "$2" /dev/zero | tr '\0' x | sed "s/x/$1/g"; }
same() {  # actual expected what
    [ "$1" = "$2" ] && return 0
    echo "  $3: got '$1', expected '$2'"
    return 1
}

# ---- cases -----------------------------------------------------------------

# The real driver has no unlock for raw NAND and answers 524; the library
# treats that as a device without locking, so writes go through silently.
case_unlock_answer() {
    expect mtdtool unlock 4 <<'E' &&
unlock -1 errno 524
E
    expect nvcall "writecommit 100 1" <<'E' &&
= writecommit 100 1 -> 0
E
    same "$(flash_text $((4 * block)) 28)" 1 "partition 4, item 100" &&
    same "$(flash_text $((5 * block)) 28)" 1 "partition 5, item 100" &&
    same "$(flash_text $((6 * block)) 28)" 0 "partition 6 (left alone)"
}

case_items_persist_in_flash() {
    # Item 5 starts as the zero record of a new nvdata file.
    expect nvcall "write 5 nvdata-five" "write 113 settings-113" "write 210 factory-210" \
        "read 113" commit "read 113" <<'E' &&
libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
= write 5 nvdata-five -> 0
= write 113 settings-113 -> 0
= write 210 factory-210 -> 0
= read 113 -> 1 "settings-113"
= commit -> 0
= read 113 -> 0 "settings-113"
E
    forget_region &&
    expect nvcall "read 5" "read 113" "read 210" "read 201" <<'E'
= read 5 -> 0 "nvdata-five"
= read 113 -> 0 "settings-113"
= read 210 -> 0 "factory-210"
= read 201 -> 0 "GLASS_NKL43"
E
}

case_factory_commit_and_production_mode() {
    expect nvcall "writecommit 203 NK24W999" "writecommit 292 1" "writecommit 204 late" <<'E' &&
= writecommit 203 NK24W999 -> 0
= writecommit 292 1 -> 0
Cannot modify factory settings in production mode.
= writecommit 204 late -> -1
E
    same "$(flash_text $((65536 + 3 * 32)) 28)" NK24W999 "factory area, item 203" &&
    same "$(flash_text $((65536 + 92 * 32)) 28)" 1 "factory area, item 292" &&
    same "$(flash_text $((65536 + 4 * 32)) 28)" NKB24W17A03 "factory area, item 204" &&
    forget_region &&
    expect nvcall "read 203" "read 204" <<'E'
= read 203 -> 0 "NK24W999"
= read 204 -> 0 "NKB24W17A03"
E
}

# The raw region lies from byte 16416 of each settings block.
case_raw_region_write_read() {
    around=$(nvcall "rawread 98 2" "rawread 106 2") &&
    expect nvcall "rawwrite 100 deadbeef0102" "rawread 100 6" <<'E' &&
= rawwrite 100 deadbeef0102 -> 0
= rawread 100 6 -> 0 deadbeef0102
E
    same "$(flash_hex $((4 * block + 16416 + 100)) 6)" deadbeef0102 "partition 4 raw bytes" &&
    same "$(flash_hex $((5 * block + 16416 + 100)) 6)" deadbeef0102 "partition 5 raw bytes" &&
    forget_region &&
    expect nvcall "rawread 100 6" <<'E' &&
= rawread 100 6 -> 0 deadbeef0102
E
    same "$(nvcall "rawread 98 2" "rawread 106 2")" "$around" "bytes around the write"
}

case_partition_table_show() {
    expect nvcall pshow ptable <<'E'
partition 0: offset=0, size=131072 (1 blocks)
partition 1: offset=20000, size=131072 (1 blocks)
partition 2: offset=40000, size=131072 (1 blocks)
partition 3: offset=60000, size=131072 (1 blocks)
partition 4: offset=80000, size=131072 (1 blocks)
partition 5: offset=a0000, size=131072 (1 blocks)
partition 6: offset=c0000, size=131072 (1 blocks)
partition 7: offset=100000, size=2097152 (16 blocks)
partition 8: offset=300000, size=2097152 (16 blocks)
partition 9: offset=500000, size=3145728 (24 blocks)
= pshow -> 0
= ptable -> 0 0:20000,20000:20000,40000:20000,60000:20000,80000:20000,a0000:20000,c0000:20000,100000:200000,300000:200000,500000:300000
E
}

# Partition 7's second block and partition 8's first are bad on this flash.
case_pair_read_passes_bad_blocks() {
    expect mtdtool bad 9 <<'E' &&
bad 1
E
    expect nvcall "pread 7 1048576" "pread 8 1048576" "version 1 64" "version 2 64" <<'E'
= pread 7 1048576 -> 0
= pread 8 1048576 -> 0
= version 1 64 -> 0 "app-2.4.1"
= version 2 64 -> 0 "app-2.3.9"
E
}

case_pair_write_passes_bad_blocks() {
    # Partition 7's image, as the library reads it, written into partition 8.
    expect nvcall "pread 7 1048576 $work/p7" "pwrite 8 1048576 $work/p7" <<E &&
= pread 7 1048576 $work/p7 -> 0
= pwrite 8 1048576 $work/p7 -> 0
E
    # Block 24 is bad: the stream starts in block 25.
    mtdtool dump $((25 * block)) $((8 * block)) >"$work/p8raw" &&
    cmp "$work/p7" "$work/p8raw" &&
    forget_region &&
    expect nvcall "pread 8 1048576" "version 2 64" <<'E'
= pread 8 1048576 -> 0
= version 2 64 -> 0 "app-2.4.1"
E
}

case_software_versions() {
    expect nvcall "version 0 64" "version 3 64" "version-raw 3 64" "version 4 64" "version 5 64" <<'E'
= version 0 64 -> 0 "boot-1.0.3"
= version 3 64 -> 0 "rfs-2.4.1"
= version-raw 3 64 -> 0 "rfs-2.4.1+"
= version 4 64 -> 0 "rfs-2.3.9"
= version 5 64 -> 0 "appdata-5.1"
E
}

case_swapping_flag_inverts_pair() {
    expect nvcall swap-get swap-set <<'E' &&
= swap-get -> 0
= swap-set -> 0
E
    expect nvcall swap-get "version 1 64" "version 3 64" <<'E'
= swap-get -> 1
= version 1 64 -> 0 "app-2.3.9"
= version 3 64 -> 0 "rfs-2.3.9"
E
}

# Type 4 mounts the inactive pair's UBIFS volume: volume 1 (H.323) while
# pair 0 is active, volume 0 (SIP) while pair 1 is.
case_application_type_probe() {
    expect nvcall "apptype 4 0" "writecommit 100 1" "apptype 4 0" "apptype 3 0" <<'E' &&
= apptype 4 0 -> 2
= writecommit 100 1 -> 0
= apptype 4 0 -> 1
= apptype 3 0 -> 0
E
    ! grep -q rfs_type_check /proc/mounts && [ ! -e /run/mnt/rfs_type_check ] &&
    touch /KelmoStatic/lib/MIB/lib_h323_MIB.so &&
    expect nvcall "apptype 3 0" <<'E'
= apptype 3 0 -> 2
E
}

# Several real processes on the one region at once, each writing its own
# item and reading every value straight back.
case_shared_region_many_processes() {
    for p in 1 2 3 4; do
        # Each first write meets the zero record of an item without a tier.
        echo "libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816" >"$work/expected$p"
        set --
        k=1
        while [ $k -le 300 ]; do
            set -- "$@" "write 3$p proc$p-$k" "read 3$p"
            printf '= write 3%s proc%s-%s -> 0\n= read 3%s -> 1 "proc%s-%s"\n' $p $p $k $p $p $k >>"$work/expected$p"
            k=$((k + 1))
        done
        nvcall "$@" >"$work/hammer$p" &
    done
    wait
    for p in 1 2 3 4; do
        expect cat "$work/hammer$p" <"$work/expected$p" || return 1
    done
    # Only one of them loaded the region: the boot environment was read once.
    same "$(wc -l </run/bootenv.log)" 5 "boot environment reads" &&
    expect nvcall "read 31" "read 32" "read 33" "read 34" <<'E'
= read 31 -> 1 "proc1-300"
= read 32 -> 1 "proc2-300"
= read 33 -> 1 "proc3-300"
= read 34 -> 1 "proc4-300"
E
}

# Processes that commit settings items at the same time: the region's lock
# orders their reads and writes of the real flash, and nothing is lost.
case_concurrent_commits() {
    for i in 110 111 112; do
        set --
        for k in 1 2 3 4 5 6 7 8; do set -- "$@" "writecommit $i v$i-$k"; done
        nvcall "$@" >"$work/commit$i" &
    done
    wait
    for i in 110 111 112; do
        same "$(grep -c -- '-> 0$' "$work/commit$i")" 8 "successful commits of item $i" || return 1
    done
    forget_region &&
    expect nvcall "read 110" "read 111" "read 112" <<'E' &&
= read 110 -> 0 "v110-8"
= read 111 -> 0 "v111-8"
= read 112 -> 0 "v112-8"
E
    same "$(flash_text $((5 * block + 11 * 32)) 28)" v111-8 "partition 5, item 111"
}

# The region and the nvdata file as the first process leaves them, under
# each file-creation mask: the region is 0660 whatever the mask, the nvdata
# file 0640 less the mask. Rows: umask, nvdata file mode.
case_region_and_nvdata_file_modes() {
    case $(uname -m) in
    x86_64) size=9608 ;;  # the lock object is 56 bytes here
    *) size=9580 ;;       # the phone's layout
    esac
    while read -r mask mode; do
        forget_region && rm -f /KelmoDir/nvdata/EEPROM.dat &&
        (umask "$mask" && nvcall "read 100" >/dev/null) &&
        same "$(stat -c '%a %G %s' /dev/shm/libnvkeep_cache)" "660 craft $size" "umask $mask: region mode, group and size" &&
        same "$(stat -c '%a %s' /KelmoDir/nvdata/EEPROM.dat)" "$mode 832" "umask $mask: nvdata file mode and size" ||
        return 1
    done <<'E'
022 640
000 640
077 600
227 440
E
    # An existing file keeps its mode, whatever the mask of the writer.
    (umask 000 && nvcall "writecommit 5 five" >/dev/null) &&
    same "$(stat -c %a /KelmoDir/nvdata/EEPROM.dat)" 440 "nvdata file mode after a commit"
}

case_nvdata_cleared_and_recreated() {
    expect nvcall "writecommit 5 five" clear-nvdata "read 5" <<'E' &&
libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
= writecommit 5 five -> 0
= clear-nvdata -> 0
= read 5 -> 0 "five"
E
    [ ! -e /KelmoDir/nvdata/EEPROM.dat ] &&
    expect nvcall "writecommit 6 six" <<'E' &&
libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
= writecommit 6 six -> 0
E
    forget_region &&
    expect nvcall "read 5" "read 6" <<'E'
= read 5 -> 0 "five"
= read 6 -> 0 "six"
E
}

case_write_refused_for_other_users() {
    nvcall "read 100" >/dev/null &&
    expect su -s /bin/sh phone -c 'nvcall "write 100 1" "read 100"' <<'E'
libnvkeep (line N of WriteCache in cache): Not root, cannot write
= write 100 1 -> -1
= read 100 -> 0 "0"
E
}

# A flash that is not the phone's (the driver's own name) is never touched.
case_foreign_flash_name() {
    echo "NAND simulator partition 0" >/run/mtd0-name
    # The load tries the three settings copies and the factory area.
    expect nvcall pshow "pread 0 16" ptable <<'E'
Cannot init MTD.
Flash_Partition_Read on partition 4 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 5 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 6 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 0 returns -1
Cannot init MTD.
= pshow -> -1
Cannot init MTD.
Flash_Partition_Read on partition 0 returns -1
= pread 0 16 -> -1
Cannot init MTD.
= ptable -> -1 0:0,0:0,0:0,0:0,0:0,0:0,0:0,0:0,0:0,0:0
E
}

# The boot environment through the VM's /sbin/fw_printenv. With a foreign
# flash the factory area cannot be read, so the imported values stand.
# Rows: variable, what the tool prints (printf format). No row: not set.
bootenv_load() {
    rm -f /run/bootenv/* /run/bootenv.log
    while read -r var format; do
        # The row is a printf format, so that it can hold line ends.
        printf "$format" >"/run/bootenv/$var"
    done
    echo "NAND simulator partition 0" >/run/mtd0-name
    forget_region
}

case_boot_environment_imported() {
    bootenv_load <<'E' &&
kelmo_ID_LCD_GLASS GLASS_NKL43
kelmo_MODEL_NUM NK-7300\n
kelmo_HW_VER V03\r\n
kelmo_GEN_VER 1.2\nsecond line\n
E
    expect nvcall "read 201" "read 202" "read 207" "read 208" "read 209" <<'E' &&
Cannot init MTD.
Flash_Partition_Read on partition 4 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 5 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 6 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 0 returns -1
= read 201 -> 0 "GLASS_NKL43"
= read 202 -> 0 ""
= read 207 -> 0 "NK-7300"
= read 208 -> 0 "V03\r"
= read 209 -> 0 "1.2"
E
    expect cat /run/bootenv.log <<'E'
kelmo_ID_LCD_GLASS
ethaddr
kelmo_MODEL_NUM
kelmo_HW_VER
kelmo_GEN_VER
E
}

# The real boot environment tools: libubootenv-tool's fw_setenv writes a
# redundant environment (two copies of one erase block, blocks 200 and 201
# of mtd0, beyond the phone's image) row by row from the table, and its
# fw_printenv, as /sbin/fw_printenv, answers the load. Then the newest copy
# is torn as by a power cut during its program (erased, one page written):
# the tool answers from the older copy, which lacks the table's last write.
env_table=/systest/vm/bootenv-table
ubootenv=/systest/ubootenv
env_copy0=$((200 * block))
env_copy1=$((201 * block))

# table_expected [torn]: what nvcall prints for the table's reads after a
# load; torn: the last row's variable is not there.
table_expected() {
    last=$(grep -v '^#' "$env_table" | tail -n 1 | cut -d' ' -f1)
    grep -v '^#' "$env_table" | while read -r var item value answer; do
        if [ "${1:-}" = torn ] && [ "$var" = "$last" ]; then continue; fi
        if [ "$answer" = refused ]; then
            echo "libnvkeep (line N of StoreItem in item): Data is too long (${#value}), cannot exceed 27 characters"
        fi
    done
    printf 'Cannot init MTD.\nFlash_Partition_Read on partition %s returns -1\n' 4 5 6 0
    grep -v '^#' "$env_table" | while read -r var item value answer; do
        if [ "${1:-}" = torn ] && [ "$var" = "$last" ]; then answer=empty; fi
        case $answer in
        empty) echo "= read $item -> 0 \"\"" ;;
        refused)
            echo "libnvkeep (line N of RetrieveItem in item): Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816"
            echo "libnvkeep (line N of ReadCache in cache): Failed to read item $item from cache"
            echo "= read $item -> -1 \"\"" ;;
        *) echo "= read $item -> 0 \"$answer\"" ;;
        esac
    done
}

# table_nvcall: the table's reads in one nvcall, compared with standard input.
table_nvcall() {
    reads=$(grep -v '^#' "$env_table" | while read -r var item rest; do echo "read $item"; done)
    saved_ifs=$IFS
    IFS='
'
    # shellcheck disable=SC2086 # one argument per line
    set -- $reads
    IFS=$saved_ifs
    expect nvcall "$@"
}

case_real_fw_printenv_table() {
    printf '/dev/mtd0 0x%x 0x20000 0x20000\n/dev/mtd0 0x%x 0x20000 0x20000\n' $env_copy0 $env_copy1 >/etc/fw_env.config
    mtdtool erase $env_copy0 $((2 * block)) >/dev/null &&
    echo bootdelay=1 >"$work/env-defaults" &&
    "$ubootenv/fw_setenv" -f "$work/env-defaults" bootdelay 1 >/dev/null 2>&1 &&
    grep -v '^#' "$env_table" | while read -r var item value answer; do
        before="$(flash_hex $env_copy0 8) $(flash_hex $env_copy1 8)"
        case $value in
        unset) continue ;;
        empty) "$ubootenv/fw_setenv" "$var" "" ;;
        *) "$ubootenv/fw_setenv" "$var" "$value" ;;
        esac || { echo "  fw_setenv $var failed"; exit 1; }
        echo "$before" >"$work/env-before-last"
    done &&
    cp "$ubootenv/fw_printenv" /sbin/fw_printenv &&
    # The tool itself: a variable that is not set is a lone line end.
    same "$(/sbin/fw_printenv -n ethaddr | od -An -c | tr -d ' ')" '\n' "fw_printenv -n ethaddr" &&
    echo "NAND simulator partition 0" >/run/mtd0-name &&
    forget_region &&
    table_expected >"$work/table-expected" &&
    table_nvcall <"$work/table-expected" &&
    # The copy that the table's last write changed is the newest: tear it.
    set -- $(cat "$work/env-before-last") &&
    if [ "$(flash_hex $env_copy0 8)" != "$1" ]; then newest=$env_copy0; else newest=$env_copy1; fi &&
    mtdtool erase $newest $block >/dev/null &&
    mtdtool write $newest 2048 >/dev/null &&
    forget_region &&
    table_expected torn >"$work/table-expected" &&
    table_nvcall <"$work/table-expected"
}

# Values too long for an item are refused and leave the zero record; the
# tool's first line is read up to 99 characters.
case_boot_environment_too_long() {
    bootenv_load <<E &&
kelmo_ID_LCD_GLASS 123456789012345678901234567890\n
ethaddr \n
kelmo_MODEL_NUM $(head -c 150 /dev/zero | tr '\0' M)\n
kelmo_HW_VER 123456789012345678901234567
kelmo_GEN_VER 1.2
E
    expect nvcall "read 201" "read 202" "read 207" "read 208" "read 209" <<'E'
libnvkeep (line N of StoreItem in item): Data is too long (30), cannot exceed 27 characters
libnvkeep (line N of StoreItem in item): Data is too long (99), cannot exceed 27 characters
Cannot init MTD.
Flash_Partition_Read on partition 4 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 5 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 6 returns -1
Cannot init MTD.
Flash_Partition_Read on partition 0 returns -1
libnvkeep (line N of RetrieveItem in item): Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
libnvkeep (line N of ReadCache in cache): Failed to read item 201 from cache
= read 201 -> -1 ""
= read 202 -> 0 ""
libnvkeep (line N of RetrieveItem in item): Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
libnvkeep (line N of ReadCache in cache): Failed to read item 207 from cache
= read 207 -> -1 ""
= read 208 -> 0 "123456789012345678901234567"
= read 209 -> 0 "1.2"
E
}

# The item table as the phone's build holds it: first rows of shared
# indexes, the ends of the ranges, names that do not match, early stop.
case_catalogue_rows() {
    expect nvcall "name 14" "name 106" "name 200" "name 296" "name 26" "name 163" \
        "index MUTE_ENABLED" "index CPU_TYPE" "index P_Re" "index NVKEEP_STATUS_KELMOFS" \
        "index id_dpot" "index ID_DPOT " "foreach 3" <<'E' &&
= name 14 -> 0 "TEST_REQUEST"
= name 106 -> 0 "P_R2"
= name 200 -> 0 "ID_LCD_CONTROLER"
= name 296 -> 0 "ID_LCD_2_GLASS"
libnvkeep (line N of NvKeep_IndexToName in nvkeep): Index 26 not found
= name 26 -> -1
libnvkeep (line N of NvKeep_IndexToName in nvkeep): Index 163 not found
= name 163 -> -1
= index MUTE_ENABLED -> 0 14
= index CPU_TYPE -> 0 200
= index P_Re -> 0 25
= index NVKEEP_STATUS_KELMOFS -> 0 162
libnvkeep (line N of NvKeep_NameToIndex in nvkeep): Name "id_dpot" not found
= index id_dpot -> -1
libnvkeep (line N of NvKeep_NameToIndex in nvkeep): Name "ID_DPOT " not found
= index ID_DPOT  -> -1
  visit 0 ID_DPOT
  visit 1 ID_R1
  visit 2 ID_R2
= foreach 3 -> -1
E
    nvcall foreach >"$work/rows" &&
    same "$(grep -c '^  visit ' "$work/rows")" 190 "rows visited" &&
    same "$(tail -n 2 "$work/rows" | tr '\n' '|')" "  visit 296 ID_LCD_2_GLASS|= foreach -> 0|" "last row and result"
}

case_partition_number_out_of_range() {
    expect nvcall "pread 9 16" <<'E'
Flash_Partition_Read on partition 9 returns -1
= pread 9 16 -> -1
E
}

# Item 105 is record 5 of partition 4: the load falls back to partition 5,
# and the next commit rebuilds partition 4 from it.
case_settings_damaged_first_copy() {
    mtdtool poke $((4 * block + 5 * 32)) 32 &&
    expect nvcall "read 105" "writecommit 114 x" <<'E' &&
Flash_Partition_Read on partition 4 returns -2
= read 105 -> 0 "1"
Flash_Partition_Read on partition 4 returns -2
= writecommit 114 x -> 0
E
    same "$(flash_text $((4 * block + 5 * 32)) 28)" 1 "partition 4, item 105" &&
    same "$(flash_text $((4 * block + 14 * 32)) 28)" x "partition 4, item 114" &&
    same "$(flash_text $((6 * block + 14 * 32)) 28)" 0 "partition 6, item 114 (left alone)"
}

# Beyond the first 14 records a damaged record does not reject the block,
# but the copy is not whole (the empty text of item 150 becomes "A" without
# its checksum): the load takes the whole copy of partition 5.
case_settings_damaged_later_record() {
    mtdtool poke $((4 * block + 50 * 32)) 41 &&
    expect nvcall "read 150" "read 101" <<'E'
= read 150 -> 0 ""
= read 101 -> 0 "1"
E
}

# ---- nvkeep status -----------------------------------------------------------
# The tool's check of the item store on the real driver: status 0 and
# "store: sound" on a sound phone, 1 with a "nvkeep: degraded: ..." line for
# each fault on standard error (and its next step), 2 where a part could not
# be checked; the library's own messages go to standard error too.

# A phone in service: the nvdata file holds all 26 of its items (the reset
# phone has none, and a load would create it with empty records). The
# region is then forgotten, so that the next process loads the phone.
status_phone() {
    set -- "write 0 64" "write 9 PASS"
    for i in 1 2 3 4 5 6 7 8 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do set -- "$@" "write $i 0"; done
    same "$(nvcall "$@" commit | tail -n 1)" "= commit -> 0" "commit of the nvdata items" &&
    forget_region
}

# status_is: runs nvkeep status and compares its standard output, its
# standard error (as "stderr: " lines) and its exit status ("exit N") with
# the text on standard input.
status_is() {
    cat >"$work/expected"
    code=0
    nvkeep status >"$work/out" 2>"$work/err" || code=$?
    {
        sed 's/^libnvkeep (line [0-9]* of /libnvkeep (line N of /' "$work/out"
        sed 's/^libnvkeep (line [0-9]* of /libnvkeep (line N of /; s/^/stderr: /' "$work/err"
        echo "exit $code"
    } >"$work/actual"
    if ! cmp -s "$work/expected" "$work/actual"; then
        echo "  command: nvkeep status"
        diff -u "$work/expected" "$work/actual" | sed 's/^/  /'
        return 1
    fi
}

region_size() {
    case $(uname -m) in
    x86_64) echo 9608 ;;  # the lock object is 56 bytes here
    *) echo 9580 ;;       # the phone's layout
    esac
}

case_status_sound_phone() {
    status_phone &&
    status_is <<E
region: created now
lock: free
nvdata file: sound; 26 of 26 items read
settings copies: partition 4 whole, partition 5 whole, partition 6 whole; a load takes partition 4; 63 of 63 items read
factory area: sound, production mode off; 97 of 97 items read; no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: sound
exit 0
E
}

# A page of partition 4 with bits cleared (a program cut short): the driver
# reports an uncorrectable ECC error. Then partition 5 erased, as a power
# cut between its erase and its program leaves it. The flash is written
# anew by the next reset.
case_status_settings_copy_torn() {
    status_phone &&
    mtdtool clearbits $((4 * block + 2048)) 0 1 &&
    status_is <<E &&
region: created now
lock: free
nvdata file: sound; 26 of 26 items read
settings copies: partition 4 ecc-failure, partition 5 whole, partition 6 whole; a load takes partition 5; 63 of 63 items read
factory area: sound, production mode off; 97 of 97 items read; no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: degraded
stderr: failed to read data, uncorrectable ECC error in block 4
stderr: Flash_Partition_Read on partition 4 returns -1
stderr: nvkeep: degraded: the settings copy in partition 4 is ecc-failure: run nvkeep repair (as root)
exit 1
E
    mtdtool erase $((5 * block)) $block >/dev/null &&
    forget_region &&
    status_is <<E
region: created now
lock: free
nvdata file: sound; 26 of 26 items read
settings copies: partition 4 ecc-failure, partition 5 erased, partition 6 whole; a load takes partition 6; 63 of 63 items read
factory area: sound, production mode off; 97 of 97 items read; no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: degraded
stderr: failed to read data, uncorrectable ECC error in block 4
stderr: Flash_Partition_Read on partition 4 returns -1
stderr: Flash_Partition_Read on partition 5 returns -2
stderr: nvkeep: degraded: the settings copy in partition 4 is ecc-failure: run nvkeep repair (as root)
stderr: nvkeep: degraded: the settings copy in partition 5 is erased: run nvkeep repair (as root)
exit 1
E
}

# An entry at the region's name, of the group craft and mode 0660 but never
# sized, planted before the load: its creator may still be about to size
# it, so even root leaves it, and this process has no cache. The next
# reset removes it.
case_status_refused_region() {
    status_phone &&
    : >/dev/shm/libnvkeep_cache &&
    chgrp craft /dev/shm/libnvkeep_cache &&
    chmod 0660 /dev/shm/libnvkeep_cache &&
    status_is <<E &&
region: refused (its size is 0, not $(region_size)); not usable: the item cache in /dev/shm is not the library's (its size is 0, not $(region_size)): it is not used; reboot the phone, whose start-up as root replaces it
lock: unknown (no cache)
nvdata file: sound; items unknown (no cache)
settings copies: partition 4 whole, partition 5 whole, partition 6 whole; a load takes partition 4; items unknown (no cache)
factory area: sound, production mode off; items unknown (no cache); no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: not checked
stderr: libnvkeep (line N of OpenCache in cache): Refusing /libnvkeep_cache: its size is 0, not $(region_size)
stderr: nvkeep: not checked: the item cache: the item cache in /dev/shm is not the library's (its size is 0, not $(region_size)): it is not used; reboot the phone, whose start-up as root replaces it
exit 2
E
    same "$(stat -c '%s %a %G' /dev/shm/libnvkeep_cache)" "0 660 craft" "the planted entry, left alone"
}

# A folder where the nvdata file belongs (root reads any file, so a mode
# would not stop this run): the load stops at it, and the tool cannot read
# it. The folder goes at the end, whatever the outcome, since the reset
# removes only files.
case_status_nvdata_unreadable() {
    status_phone &&
    rm -f /KelmoDir/nvdata/EEPROM.dat &&
    mkdir /KelmoDir/nvdata/EEPROM.dat &&
    status_is <<E
region: none; not usable: the load of the item cache, which this program ran, failed: this program has no item cache, the others use it with the items of the failed medium unreadable; fix it and reboot
lock: unknown (no cache)
nvdata file: unreadable; items unknown (no cache)
settings copies: partition 4 whole, partition 5 whole, partition 6 whole; a load takes partition 4; items unknown (no cache)
factory area: sound, production mode off; items unknown (no cache); no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: degraded
stderr: libnvkeep (line N of OpenNvdata in nvdata): Failed to open /KelmoDir/nvdata/EEPROM.dat, errno=21
stderr: nvkeep: degraded: the nvdata file cannot be read: remove it (nvkeep clear-nvdata), then write its items and commit: nvkeep set -s FILE --commit
stderr: nvkeep: not checked: the item cache: the load of the item cache, which this program ran, failed: this program has no item cache, the others use it with the items of the failed medium unreadable; fix it and reboot
exit 1
E
    outcome=$?
    rmdir /KelmoDir/nvdata/EEPROM.dat 2>/dev/null
    return $outcome
}

# nandsim loaded again (vm/nandsim-up) with further parameters, or with
# the VM's own, and the standard image written to it.
flash_again() {
    umount /sys/class/mtd/mtd0/name && ubidetach -d 0 && rmmod nandsim &&
    /systest/vm/nandsim-up "$@" >/dev/null && mtdtool load "$image"
}

# A worn first settings copy, on nandsim loaded again so that later cases
# get their flash back: block 4 (partition 4) is a weak block, whose first
# erase (the image's load) works and every later one fails with EIO
# (nandsim erases it before it answers), or the block is marked bad once
# the phone is up. Each commit of item 150 says done, and after each
# reboot the load gives the committed value from partition 5; status says
# so. A weak copy is spoilt by the commit (its first page programmed to
# zeros: all 63 records damaged); a bad one cannot be read. Arguments:
# what a load says of partition 4, the status of copy 4, the messages of
# a commit, those of the first commit (when they differ).
settings_copy_worn() {
    status_phone || return 1
    messages=${4-$3}
    for value in v1 v2 v3; do
        printf '%s\n= writecommit 150 %s -> 0\n' "$messages" $value >"$work/commit" &&
        expect nvcall "writecommit 150 $value" <"$work/commit" &&
        messages=$3 &&
        forget_region &&
        expect nvcall "read 150" <<E || return 1
$1
= read 150 -> 0 "$value"
E
    done
    forget_region &&
    status_is <<E
region: created now
lock: free
nvdata file: sound; 26 of 26 items read
settings copies: partition 4 $2, partition 5 whole, partition 6 whole; a load takes partition 5; 63 of 63 items read
factory area: sound, production mode off; 97 of 97 items read; no block 0 journal
partition table: partitions 0..8 accepted
swapping flag: clear
boot environment: matches the factory items
store: degraded
stderr: $1
stderr: nvkeep: degraded: the settings copy in partition 4 is $2: run nvkeep repair (as root)
exit 1
E
}

case_status_settings_copy_worn() {
    erase_failed="failed to erase block no. 4, error no. 5 Input/output error
Flash_Partition_Write on partition 4 returns -4"
    bad="Flash_Partition_Read on partition 4 returns -1"
    flash_again weakblocks=4:1 &&
    # The first commit's load still finds copy 4 whole.
    settings_copy_worn "Flash_Partition_Read on partition 4 returns -2" "63 damaged records (first item 100)" \
        "Flash_Partition_Read on partition 4 returns -2
$erase_failed" "$erase_failed" &&
    flash_again &&
    expect mtdtool markbad 4 <<'E' &&
markbad 0 errno 0
E
    settings_copy_worn "$bad" unreadable "$bad
Flash_Partition_Write on partition 4 returns -5" "$bad
$bad
Flash_Partition_Write on partition 4 returns -5"
    outcome=$?
    flash_again || outcome=1
    return $outcome
}

# ---- the driver's ECC answers ----------------------------------------------
# A page whose stored ECC does not match its data (bits cleared by a raw
# program, as a program cut by a power cut leaves a page) reads through
# /dev/mtd0 as success with the bytes as stored; only ECCGETSTATS tells. A
# single flipped bit is corrected and counted. Block 100 lies beyond the
# phone's image.
case_ecc_uncorrectable_read_returns_data() {
    page=$((100 * block))
    expect mtdtool write $page 4096 <<'E' &&
write 4096 errno 0
E
    # Bits 1 and 3 of byte 0 (0x5a becomes 0x50): two errors in one ECC
    # step, uncorrectable.
    mtdtool clearbits $page 1 3 &&
    expect mtdtool read $page 2048 "$work/page" <<'E' &&
read 2048 errno 0 corrected +0 failed +1
E
    same "$(xxd -p -l 4 "$work/page")" 505a5a5a "bytes as stored" &&
    same "$(tr -d 'Z' <"$work/page" | wc -c)" 1 "bytes other than 0x5a" &&
    # One bit of the next page (bit 4 of byte 12): corrected, the data
    # comes back as written.
    mtdtool clearbits $((page + 2048)) 100 &&
    expect mtdtool read $((page + 2048)) 2048 "$work/page" <<'E' &&
read 2048 errno 0 corrected +1 failed +0
E
    same "$(tr -d 'Z' <"$work/page" | wc -c)" 0 "bytes other than 0x5a" &&
    # Every read counts again.
    expect mtdtool read $page 4096 "$work/page" <<'E'
read 4096 errno 0 corrected +1 failed +1
E
}

# nandsim's read error (gravepages): once the page has been read as often
# as allowed, its reads hand out random bytes, which fail the ECC check; the
# read still succeeds and only the count of failures grows.
case_ecc_grave_page_reads_as_success() {
    page=$((101 * block))
    mtdtool write $page 2048 >/dev/null &&
    expect mtdtool read $page 2048 "$work/page" <<'E' &&
read 2048 errno 0 corrected +0 failed +0
E
    answer=$(mtdtool read $page 2048 "$work/page") &&
    case $answer in
    "read 2048 errno 0 corrected +"*" failed +"[1-9]*) ;;
    *) echo "  grave page: $answer"; false ;;
    esac
}

# The library sees an uncorrectable page in bytes that no record or
# checksum covers (block byte 2048, not interpreted) and passes the copy over.
case_ecc_failure_passes_the_copy_over() {
    raw=$(flash_hex $((5 * block + 16416)) 2) &&
    mtdtool clearbits $((4 * block + 2048)) 0 1 &&
    expect nvcall "read 105" "rawread 0 2" <<E
failed to read data, uncorrectable ECC error in block 4
Flash_Partition_Read on partition 4 returns -1
= read 105 -> 0 "1"
failed to read data, uncorrectable ECC error in block 4
Flash_Partition_Read on partition 4 returns -1
= rawread 0 2 -> 0 $raw
E
}

# The driver's alignment rules: an erase covers whole blocks, a write whole
# pages; anything else is refused with EINVAL and changes nothing.
case_unaligned_erase_and_write_refused() {
    at=$((100 * block))
    expect mtdtool erase $((at + 2048)) $block <<'E' &&
erase -1 errno 22
E
    expect mtdtool erase $at $((block / 2)) <<'E' &&
erase -1 errno 22
E
    expect mtdtool erase $at $((block + 2048)) <<'E' &&
erase -1 errno 22
E
    expect mtdtool write $((at + 100)) 2048 <<'E' &&
write -1 errno 22
E
    expect mtdtool write $at 100 <<'E' &&
write -1 errno 22
E
    expect mtdtool erase $at $block <<'E' &&
erase 0 errno 0
E
    expect mtdtool write $at 2048 <<'E'
write 2048 errno 0
E
}

case_raw_region_unchanged_by_item_commit() {
    before=$(flash_hex $((4 * block + 16384)) 64) &&
    expect nvcall "writecommit 110 7" <<'E' &&
= writecommit 110 7 -> 0
E
    same "$(flash_hex $((4 * block + 16384)) 64)" "$before" "raw checksum and first raw bytes"
}

case_raw_region_whole() {
    expect nvcall "rawwrite-fill 0 114656 90" "rawread 114655 1" <<'E' &&
= rawwrite-fill 0 114656 90 -> 0
= rawread 114655 1 -> 0 5a
E
    forget_region &&
    nvcall "rawread 0 114656 $work/raw" >/dev/null &&
    same "$(tr -d 'Z' <"$work/raw" | wc -c)" 0 "bytes that are not 0x5a"
}

# Ranges at and beyond the region's end, sums that wrap, null buffers
# (tested first): refused before the flash is touched. Size 0 at the end
# is a valid range.
case_raw_region_argument_checks() {
    before=$(mtdtool dump $((4 * block)) $((3 * block)) | md5sum) &&
    expect nvcall "rawread 114656 0" "rawread 114600 57" "rawread 114657 0" "rawread 0xffffffff 2" \
        "rawwrite-fill 1 0xffffffff 0" "rawwrite-fill 0xffffffff 2 0" "rawread-null 114600 57" "rawwrite-null 0 4" <<E &&
= rawread 114656 0 -> 0 
libnvkeep (line N of NvKeep_Raw_Read in nvkeep): Invalid offset and size
= rawread 114600 57 -> -3 $(repeat_hex ee 57)
libnvkeep (line N of NvKeep_Raw_Read in nvkeep): Invalid offset and size
= rawread 114657 0 -> -3 
libnvkeep (line N of NvKeep_Raw_Read in nvkeep): Invalid offset and size
= rawread 0xffffffff 2 -> -3 eeee
libnvkeep (line N of NvKeep_Raw_Write_Commit in nvkeep): Invalid offset and size
= rawwrite-fill 1 0xffffffff 0 -> -3
libnvkeep (line N of NvKeep_Raw_Write_Commit in nvkeep): Invalid offset and size
= rawwrite-fill 0xffffffff 2 0 -> -3
libnvkeep (line N of NvKeep_Raw_Read in nvkeep): Value of buffer is NULL
= rawread-null 114600 57 -> -2
libnvkeep (line N of NvKeep_Raw_Write_Commit in nvkeep): Value of buffer is NULL
= rawwrite-null 0 4 -> -2
E
    same "$(mtdtool dump $((4 * block)) $((3 * block)) | md5sum)" "$before" "settings blocks"
}

# Copy 1 of the single-block image is damaged; the version comes from copy 2.
case_single_image_damaged_copy() {
    mtdtool poke $((1 * block + 100)) 00 &&
    expect nvcall "version 0 64" <<'E'
Flash_Partition_Read on partition 1 returns -1
= version 0 64 -> 0 "boot-1.0.3"
E
}

# The record heads of the pair: length 140, data length, kind 1, "app-".
case_pair_metadata_records() {
    expect nvcall "meta 7 16" "meta 8 16" "meta 1 12" <<'E'
= meta 7 16 -> 0 8c00000000b00400010000006170702d
= meta 8 16 -> 0 8c00000000100400010000006170702d
= meta 1 12 -> 0 8c0000000080010000000000
E
}

# Output sizes against the records as they lie in the flash: a single-block
# copy's 140-byte record is the block's last 140 bytes; the pair's starts its
# stream (partition 8's in block 25, after the bad block 24). The output is
# zero beyond the record, and all zero for the settings blocks and for the
# numbers that name no image.
case_metadata_reader_sizes() {
    rec1=$(flash_hex $((1 * block + 130932)) 140) &&
    rec7=$(flash_hex $((8 * block)) 140) &&
    rec8=$(flash_hex $((25 * block)) 140) &&
    expect nvcall "meta 1 144" "meta 1 100" "meta 7 300" "meta 8 300" "meta 8 0" "meta 5 8" \
        "meta 0 8" "meta 9 8" "meta 10 8" "meta 13 8" "meta -1 8" <<E
= meta 1 144 -> 0 ${rec1}00000000
= meta 1 100 -> 0 $(echo "$rec1" | cut -c 1-200)
= meta 7 300 -> 0 $rec7$(repeat_hex 00 160)
= meta 8 300 -> 0 $rec8$(repeat_hex 00 160)
= meta 8 0 -> 0 
= meta 5 8 -> 0 0000000000000000
= meta 0 8 -> -4 0000000000000000
= meta 9 8 -> -4 0000000000000000
= meta 10 8 -> -4 0000000000000000
= meta 13 8 -> -4 0000000000000000
= meta -1 8 -> -4 0000000000000000
E
}

# A new root file system record stored over items, committed and reloaded.
case_rfs_record_over_items() {
    # Length 140, no data, kind 1, the version text, zeros to the end.
    record=8c0000000000000001000000$(printf 'rfs-3.0.0+' | xxd -p)
    record=$record$(head -c $((140 - ${#record} / 2)) /dev/zero | xxd -p | tr -d '\n')
    expect nvcall "wbuf 115 $record" commit <<E &&
= wbuf 115 $record -> 0
= commit -> 0
E
    forget_region &&
    expect nvcall "version 3 64" "version-raw 3 64" "version 4 64" <<'E'
= version 3 64 -> 0 "rfs-3.0.0"
= version-raw 3 64 -> 0 "rfs-3.0.0+"
= version 4 64 -> 0 "rfs-2.3.9"
E
}

case_application_type_with_swapping() {
    expect nvcall "writecommit 100 1" swap-set "apptype 4 7" "writecommit 100 x" "apptype 4 0" <<'E'
= writecommit 100 1 -> 0
= swap-set -> 0
= apptype 4 7 -> 2
= writecommit 100 x -> 0
= apptype 4 0 -> 2
E
}

# A /dev/shm without room for the region: the loader neither dies of a bus
# error nor leaves the lock held; every process goes on without a cache.
case_full_shm_gives_no_cache() {
    mount -t tmpfs -o size=4k,mode=1777 tmpfs /dev/shm || return 1
    for process in creator attacher; do
        expect timeout 60 nvcall "read 202" <<'E' || { umount /dev/shm; echo "  ($process)"; return 1; }
libnvkeep (line N of OpenCache in cache): Call to posix_fallocate failed, rc=28 (ENOSPC: /dev/shm is full)
libnvkeep (line N of ReadLock in cache): No cache
libnvkeep (line N of ReadCache in cache): No cache
libnvkeep (line N of Unlock in cache): No cache
= read 202 -> -1 ""
E
    done
    umount /dev/shm
}

# The loader is killed while it holds the writer side (its boot environment
# tool is slow): the kernel frees the robust mutex, and the next process
# recovers it at once, loads the region again (every medium's items read as
# after a whole load) and goes on.
case_killed_lock_holder() {
    set -- "read 1" "read 100" "read 115" "read 150" "read 202" "read 207" "read 250"
    nvcall "$@" | grep '^= ' >"$work/loaded"
    forget_region
    rm -f /run/bootenv.log
    echo 40 >/run/bootenv.delay
    nvcall "read 0" >/dev/null &
    loader=$!
    tries=0
    while [ ! -s /run/bootenv.log ] && [ $tries -lt 60 ]; do sleep 1; tries=$((tries + 1)); done
    kill -9 $loader || return 1
    wait $loader 2>/dev/null || true
    rm -f /run/bootenv.delay
    timeout 5 nvcall "$@" | sed 's/^libnvkeep (line [0-9]* of /libnvkeep (line N of /' >"$work/after" || return 1
    same "$(grep -c '^libnvkeep (line N of OpenCache in cache): The process that loaded the cache died in its load: loading it again$' "$work/after")" 1 "new loads" || return 1
    same "$(grep -c '^libnvkeep (line N of OpenCache in cache): The process that held the cache lock died: recovered the lock$' "$work/after")" 1 "recoveries" || return 1
    same "$(grep '^= ' "$work/after")" "$(cat "$work/loaded")" "items after the new load" || return 1
    expect timeout 5 nvcall "write 0 after" "read 0" commit "read 0" <<'E'
libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
= write 0 after -> 0
= read 0 -> 1 "after"
= commit -> 0
= read 0 -> 0 "after"
E
}

# A writer and a reader that wait for a slow load are killed while they
# wait: once the load is over, nobody waits for them.
case_killed_waiters() {
    echo 1 >/run/bootenv.delay
    nvcall "read 0" >/dev/null &
    loader=$!
    tries=0
    while [ ! -s /run/bootenv.log ] && [ $tries -lt 60 ]; do sleep 1; tries=$((tries + 1)); done
    nvcall "write 1 never" >/dev/null &
    writer=$!
    nvcall "read 1" >/dev/null &
    reader=$!
    sleep 1
    kill -9 $writer $reader || return 1
    wait $loader || return 1
    rm -f /run/bootenv.delay
    expect timeout 5 nvcall "read 0" "writecommit 110 y" "read 110" <<'E'
libnvkeep (line N of RetrieveItem in item): Checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
libnvkeep (line N of ReadCache in cache): Failed to read item 0 from cache
= read 0 -> -1 ""
= writecommit 110 y -> 0
= read 110 -> 0 "y"
E
}

# Rounds of readers, writers and committers of the real flash, all killed
# at a random moment: after each round a fresh process writes, commits and
# reads at once, and every item written holds a value some process wrote.
case_random_kills() {
    timeout 30 nvcall "write 113 w3-0" "write 114 w4-0" "write 115 c5-0" "write 116 c6-0" \
        "write 33 w3-0" "write 34 w4-0" commit >/dev/null || return 1
    recovered=0
    round=1
    while [ $round -le 8 ]; do
        pids=
        for p in 1 2 3 4 5 6; do
            set --
            k=1
            while [ $k -le 40 ]; do
                case $p in
                1|2) set -- "$@" "read 11$p" "read 3$p" ;;
                3|4) set -- "$@" "write 11$p w$p-$k" "write 3$p w$p-$k" ;;
                *) set -- "$@" "writecommit 11$p c$p-$k" ;;
                esac
                k=$((k + 1))
            done
            nvcall "$@" >"$work/kill$p" 2>&1 &
            pids="$pids $!"
        done
        sleep "0.$((RANDOM % 6 + 2))"
        kill -9 $pids 2>/dev/null
        for pid in $pids; do wait $pid 2>/dev/null; done
        recovered=$((recovered + $(cat "$work"/kill* | grep -c 'recovered the lock' || true)))
        timeout 5 nvcall "writecommit 119 r$round" "read 119" >"$work/after" 2>&1 ||
            { echo "  round $round: a fresh process waited"; cat "$work/after"; return 1; }
        recovered=$((recovered + $(grep -c 'recovered the lock' "$work/after" || true)))
        same "$(tail -n 1 "$work/after")" "= read 119 -> 0 \"r$round\"" "round $round, item 119" || return 1
        for i in 113 114 115 116 33 34; do
            line=$(timeout 5 nvcall "read $i" | tail -n 1)
            case $line in
            "= read $i -> "[01]" \"w"[34]-*|"= read $i -> "[01]" \"c"[56]-*|"= read $i -> -1 \"\"") ;;
            "= read $i -> "*) echo "  round $round: $line"; return 1 ;;
            esac
        done
        round=$((round + 1))
    done
    echo "  random kills: 8 rounds of 6 processes killed; $recovered locks recovered from a dead holder"
}

# A boot environment tool that never ends: the loader stops each run after
# 4 s and fails; it still reads the settings blocks and the factory area,
# and the region is ready and free for the others.
case_hung_boot_environment_tool() {
    echo 3600 >/run/bootenv.delay &&
    expect timeout 90 nvcall "read 0" <<'E' &&
libnvkeep (line N of ReadEnv in ubootenv): Timed out after 4 s waiting for "/sbin/fw_printenv -n kelmo_ID_LCD_GLASS 2> /dev/null": stopped it
libnvkeep (line N of ReadEnv in ubootenv): Timed out after 4 s waiting for "/sbin/fw_printenv -n ethaddr 2> /dev/null": stopped it
libnvkeep (line N of ReadEnv in ubootenv): Timed out after 4 s waiting for "/sbin/fw_printenv -n kelmo_MODEL_NUM 2> /dev/null": stopped it
libnvkeep (line N of ReadEnv in ubootenv): Timed out after 4 s waiting for "/sbin/fw_printenv -n kelmo_HW_VER 2> /dev/null": stopped it
libnvkeep (line N of ReadEnv in ubootenv): Timed out after 4 s waiting for "/sbin/fw_printenv -n kelmo_GEN_VER 2> /dev/null": stopped it
libnvkeep (line N of ReadLock in cache): No cache
libnvkeep (line N of ReadCache in cache): No cache
libnvkeep (line N of Unlock in cache): No cache
= read 0 -> -1 ""
E
    expect timeout 30 nvcall "writecommit 30 x" "read 100" "read 204" <<'E'
libnvkeep (line N of ValidateAndCompareItem in item): checksum mismatch, expected=0x00000000, calculated=0x7f8f8816
= writecommit 30 x -> 0
= read 100 -> 0 "0"
= read 204 -> 0 "NKB24W17A03"
E
}

# Block 0 as a power cut between its erase and its program leaves it, with
# its old image in the journal: every process takes the partition table and
# the factory items from the journal, and the load (as root) writes the
# block back and removes the journal. Then the same for a page of the
# factory area that fails its ECC check on the real driver.
block0_from_journal() {  # how the block was damaged
    same "$(nvcall ptable "read 204" "read 292" | tail -n 3)" "$before" "table and items, $1" &&
    same "$(mtdtool dump 0 131072 | md5sum)" "$block" "block 0 written back, $1" &&
    same "$(ls /KelmoDir/nvdata/block0.journal 2>/dev/null)" "" "journal removed, $1"
}

# The journal as the library leaves it: a factory commit whose erase of
# block 0 fails saves the journal and leaves the block as it was.
journal_of_a_failed_erase() {
    NVKEEP_ERASE_FAULT_AT=0 LD_PRELOAD=/systest/lib/liberase_fault.so nvcall "writecommit 250 99" >/dev/null
    [ -f /KelmoDir/nvdata/block0.journal ] || { echo "  no block 0 journal after a failed erase"; return 1; }
}

case_block0_journal() {
    before=$(nvcall ptable "read 204" "read 292" | tail -n 3) &&
    block=$(mtdtool dump 0 131072 | md5sum) &&
    journal_of_a_failed_erase &&
    mtdtool erase 0 131072 >/dev/null &&
    forget_region &&
    block0_from_journal "erased" &&
    journal_of_a_failed_erase &&
    mtdtool clearbits 67584 0 1 >/dev/null &&
    forget_region &&
    block0_from_journal "ECC failure"
}

# A settings commit in one process, timed three times with the clock of
# the process: the fastest, in microseconds.
commit_us() {
    best=
    for value in a b c; do
        set -- $(nvcall clock "writecommit 140 $value" clock | sed -n 's/^= clock -> 0 //p')
        [ $# = 2 ] || { echo "  no clock readings" >&2; return 1; }
        if [ -z "$best" ] || [ $(($2 - $1)) -lt "$best" ]; then best=$(($2 - $1)); fi
    done
    echo "$best"
}

# The same settings commit as in the timed VM, on nandsim without delays:
# the library's and the driver's own work under TCG, which systest/run
# hands to the timed VM.
case_commit_time_untimed() {
    took=$(commit_us) &&
    echo "SYSTEST-UNTIMED-COMMIT-US $took"
}

# Only in a VM whose nandsim takes the chip's time (vm/init, asked by
# systest/run, which also gives untimed_commit_us from the suite's VM): the
# settings commit on the real driver against the flash stand-in's model of
# the same flash work with the slc-typical profile, one block read (64
# pages of tR and 2048 bytes over the bus), two erases, two programs of 64
# pages. The chip's share of the commit (the timed commit less the untimed
# one) must be no less than 80 % of the model and no more than 160 %:
# nandsim's delays are busy loops that only overshoot, some 10 % under TCG on
# an idle host and up to 40 % on a loaded one (seen on the armhf VM while
# other builds ran), so the upper bound carries that margin.
case_timed_commit_agrees() {
    model_us=$(( (64 * (25000 + 51200) + 2 * 2000000 + 2 * 64 * (250000 + 51200)) / 1000 ))
    [ -n "${untimed_commit_us:-}" ] || { echo "  needs untimed_commit_us from the untimed VM"; return 1; }
    took=$(commit_us) &&
    chip=$((took - untimed_commit_us)) &&
    echo "  settings commit on nandsim with the profile's delays: $took us, without: $untimed_commit_us us;" \
        "the chip's share $chip us, the stand-in's model $model_us us" &&
    [ $((chip * 100)) -ge $((model_us * 80)) ] && [ $((chip * 100)) -le $((model_us * 160)) ] ||
        { echo "  the chip's share is not within 80 % to 160 % of the model"; return 1; }
}

# ---- runner ----------------------------------------------------------------

# The timed case runs only when named (its VM's nandsim takes the chip's
# time); untimed_commit_us=N, given with it, is the untimed VM's figure.
cases=
for arg in "$@"; do
    case $arg in
    untimed_commit_us=[0-9]*) untimed_commit_us=${arg#*=} ;;
    *) cases="$cases $arg" ;;
    esac
done
[ -n "$cases" ] || cases=$(sed -n 's/^\(case_[a-z0-9_]*\)() {$/\1/p' "$0" | grep -v '^case_timed_')
for c in $cases; do
    c=case_${c#case_}
    if ! reset_device >"$work.reset" 2>&1; then
        echo "FAIL ${c#case_} (reset)"; cat "$work.reset"; failed=$((failed + 1)); continue
    fi
    if "$c"; then
        echo "PASS ${c#case_}"; passed=$((passed + 1))
    else
        echo "FAIL ${c#case_}"; failed=$((failed + 1))
    fi
done
echo "SYSTEST-SUMMARY $passed passed, $failed failed"
[ "$failed" = 0 ]
