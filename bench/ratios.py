#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the table of ratios from the JSON results of the bench programs.

Usage: ratios.py RESULT.json...  (`ninja bench` passes every program's file)

Every ratio compares two figures of the same run. Times are the minimum over
the repetitions where a benchmark repeats (the least disturbed run), else the
one run's figure; see bench/README.md for how to read the table.
"""
import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def base_name(name):
    """The benchmark's name without the runner's suffixes."""
    parts = [p for p in name.split("/") if not re.fullmatch(r"(repeats|iterations|min_time):.*|manual_time|real_time", p)]
    return "/".join(parts)


def load(paths):
    runs = {}
    machines = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as error:
            print(f"ratios: cannot read {path}: {error}", file=sys.stderr)
            continue
        context = data.get("context", {})
        machines[path] = (context.get("num_cpus"), context.get("load_avg"), context.get("executable", path))
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            name = base_name(b.get("run_name", b["name"]))
            entry = runs.setdefault(name, {"aggregates": {}, "runs": []})
            if b.get("run_type") == "aggregate":
                entry["aggregates"][b["aggregate_name"]] = b
            else:
                entry["runs"].append(b)
    return runs, machines


def machine(machines, usable=None):
    """The cores, those the readers could use where fewer, and the load
    averages (1, 5, 15 minutes) each program saw at its start."""
    cores = sorted({m[0] for m in machines.values() if m[0]})
    named = ("/".join(str(c) for c in cores) or "n/a") + " cores"
    if usable is not None and [usable] != cores:
        named += f" ({usable:.0f} usable by the bench)"
    loads = ", ".join(f"{m[2].rsplit('/', 1)[-1]} {' '.join(f'{x:.2f}' for x in m[1])}"
                      for m in machines.values() if m[1])
    return f"machine: {named}; load averages at each program's start: {loads or 'n/a'}"


class Results:
    def __init__(self, loaded):
        self.runs, self.machines = loaded

    def pick(self, name, statistic):
        entry = self.runs.get(name)
        if entry is None:
            return None
        for name in (statistic, "median", "mean"):
            if name in entry["aggregates"]:
                return entry["aggregates"][name]
        if entry["runs"]:
            return entry["runs"][0]
        return None

    def ns(self, name, statistic="min"):
        """Time per iteration in nanoseconds (real time)."""
        b = self.pick(name, statistic)
        if b is None:
            return None
        return b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]

    def counter(self, name, counter, statistic="median"):
        b = self.pick(name, statistic)
        return None if b is None else b.get(counter)


def duration(ns):
    if ns is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def rate(value):
    return "n/a" if value is None else f"{value / 1e6:.3g} M/s"


def size(value):
    return "n/a" if value is None else f"{value / 1024:.0f} KiB"


def ratio(a, b, suffix="×"):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.2f}{suffix}"


def main(paths):
    r = Results(load(paths))
    rows = []

    def row(operation, ours, reference, value):
        rows.append((operation, ours, reference, value))

    read = r.ns("BM_NvKeepRead/31")
    floor = r.ns("BM_ReadFloor<FloorWork::kSequenceChecksum>")
    bare = r.ns("BM_ReadFloor<FloorWork::kSequence>")
    rwlock = r.ns("BM_ReadFloor<FloorWork::kRwlockChecksum>")
    lmdb = r.ns("BM_LmdbGet")
    sqlite = r.ns("BM_SqliteSelect")
    row("NvKeep_Read, one process", duration(read),
        f"floor: sequence read, CRC-32 by 8-byte slices, strnlen + memcpy of text and NUL {duration(floor)}",
        ratio(read, floor) + " the floor")
    row("", "", f"floor without the checksum: sequence read, text and NUL {duration(bare)}",
        ratio(read, bare) + " it")
    row("", "", f"floor under a shared rwlock: read lock, checksum, text and NUL {duration(rwlock)}",
        ratio(read, rwlock) + " it")
    row("", "", f"LMDB mdb_get, 297 keys (MDB_NOTLS, txn renew/reset) {duration(lmdb)}", ratio(lmdb, read, "× faster"))
    row("", "", f"SQLite prepared SELECT, 297 rows in memory {duration(sqlite)}", ratio(sqlite, read, "× faster"))

    for n in (1, 2, 4, 8):
        ours = r.counter(f"BM_ReadersNvKeep/{n}", "reads_per_s")
        peer = r.counter(f"BM_ReadersLmdb/{n}", "reads_per_s")
        cores = r.counter(f"BM_ReadersNvKeep/{n}", "cores")
        beyond = f" (more readers than the {cores:.0f} cores)" if cores is not None and n > cores else ""
        row(f"{n} reader process{'es' if n > 1 else ''}, total reads{beyond}", rate(ours), f"LMDB, 297 keys {rate(peer)}",
            ratio(ours, peer) + " LMDB's")

    slow = r.ns("BM_SlowestReadNvKeep", "median")
    slow_peer = r.ns("BM_SlowestReadLmdb", "median")
    row("slowest read, a commit every 10 ms", duration(slow), f"LMDB {duration(slow_peer)}", ratio(slow, slow_peer))
    over = r.counter("BM_SlowestReadNvKeep", "reads_over_100us")
    over_peer = r.counter("BM_SlowestReadLmdb", "reads_over_100us")
    count = lambda value: "n/a" if value is None else f"{value:.0f}"
    row("reads over 100 µs in 2 s, a commit every 10 ms", count(over), f"LMDB {count(over_peer)}", ratio(over, over_peer))
    slow_value = r.ns("BM_SlowestReadNvKeepBuffer", "median")
    row("slowest NvKeep_Read_Buffer of 280 bytes, a value written and committed every 10 ms", duration(slow_value),
        f"NvKeep_Read, a commit every 10 ms {duration(slow)}", ratio(slow_value, slow))
    over_value = r.counter("BM_SlowestReadNvKeepBuffer", "reads_over_100us")
    row("its reads over 100 µs in 2 s", count(over_value), f"NvKeep_Read {count(over)}", ratio(over_value, over))

    program = r.ns("BM_PhoneSettingsProgramCommit")
    setenv = r.ns("BM_PhoneFwSetenv")
    traffic = lambda name: (f"erased {size(r.counter(name, 'erased_bytes'))}, "
                            f"programmed {size(r.counter(name, 'programmed_bytes'))}")
    row("a program commits one settings value, typical SLC NAND", f"{duration(program)}; "
        f"{traffic('BM_PhoneSettingsProgramCommit')}",
        f"fw_setenv {duration(setenv)} (its process + the chip's time); {traffic('BM_PhoneFwSetenv')}",
        ratio(program, setenv))
    settings = r.ns("BM_PhoneSettingsCommit")
    chip = r.counter("BM_PhoneSettingsCommit", "chip_ms")
    row("NvKeep_WriteCommit of a settings value, typical SLC NAND", duration(settings),
        f"the chip's time for its flash work {duration(None if chip is None else chip * 1e6)}",
        ratio(settings, None if chip is None else chip * 1e6))
    row("", f"the same, instant flash {duration(r.ns('BM_SettingsWriteCommit'))}", "", "")

    plain = r.ns("BM_StartPlain", "median")
    present = r.ns("BM_StartReadPresent", "median")
    absent = r.ns("BM_StartReadAbsent", "median")
    plain_crypto = r.ns("BM_StartPlainWithLibcrypto", "median")
    present_crypto = r.ns("BM_StartReadPresentWithLibcrypto", "median")
    row("start to first read, region present", duration(present), f"the program without the library {duration(plain)}",
        ratio(present, plain))
    row("the same, region absent (the loader runs)", duration(absent), "", ratio(absent, plain))
    row("the same, present, libcrypto linked as before", duration(present_crypto), f"today's {duration(present)}",
        ratio(present_crypto, present))
    row("libcrypto linked, never used", duration(plain_crypto), f"the plain program {duration(plain)}",
        ratio(plain_crypto, plain))

    for length in (28, 114656):
        ours = r.ns(f"BM_CalcChecksum/{length}")
        zlib = r.ns(f"BM_ZlibCrc32/{length}")
        row(f"CalcChecksum, {length} bytes", duration(ours), f"zlib crc32 {duration(zlib)}", ratio(ours, zlib))

    pair = r.ns("BM_PartitionReadPair")
    pair_floor = r.ns("BM_PartitionReadPairFloor")
    row("Flash_Partition_Read, 1 MiB pair", duration(pair), f"floor (bad-block requests, preads, SHA-256) "
        f"{duration(pair_floor)}", ratio(pair, pair_floor))

    widths = [max(len(x[i]) for x in rows + [("operation", "libnvkeep", "reference", "ratio")]) for i in range(4)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print()
    print(machine(r.machines, r.counter("BM_ReadersNvKeep/1", "cores")))
    print()
    print(line(("operation", "libnvkeep", "reference", "ratio")))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in rows:
        print(line(cells))
    phone_table(r)
    return 0


def phone_table(r):
    """The calls on the phone's terms: typical SLC NAND (the slc-typical profile)."""
    cases = (
        ("settings commit (item 140)", "BM_PhoneSettingsCommit"),
        ("raw write, 64 bytes", "BM_PhoneRawWrite"),
        ("factory commit (item 250)", "BM_PhoneFactoryCommit"),
        ("nvdata commit (item 5)", "BM_PhoneNvdataCommit"),
        ("load at boot (start to first read)", "BM_PhoneLoadAtBoot"),
        ("the same, the real fw_printenv", "BM_PhoneLoadAtBootRealTool"),
        ("a program commits item 140", "BM_PhoneSettingsProgramCommit"),
        ("fw_setenv of one value (peer)", "BM_PhoneFwSetenv"),
    )
    header = ("on typical SLC NAND", "call", "chip's time", "flash work per call",
              "reader held up: slowest, reads > 100 µs")
    rows = []
    for label, name in cases:
        count = lambda counter: r.counter(name, counter)
        if r.ns(name) is None:
            rows.append((label, "n/a", "", "", ""))
            continue
        chip = count("chip_ms")
        work = (f"{count('reads'):.0f} reads ({size(count('read_bytes'))}), "
                f"{count('erases'):.0f} erases ({size(count('erased_bytes'))}), "
                f"{count('programs'):.0f} programs ({size(count('programmed_bytes'))})")
        slowest = count("reader_slowest_us")
        held = "" if slowest is None else f"{duration(slowest * 1e3)}, {count('reader_slow_reads'):.1f} per call"
        rows.append((label, duration(r.ns(name)), "none" if not chip else duration(chip * 1e6), work, held))
    widths = [max(len(x[i]) for x in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print()
    print(machine({path: m for path, m in r.machines.items() if "bench_phone" in m[2]}))
    print()
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in rows:
        print(line(cells))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
