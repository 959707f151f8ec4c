#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the commands of README.md as written. A code block (lines indented
by four spaces) that follows a line "<!-- run: KIND -->" is run by KIND:

  host   each command in sh from the repository's top folder
  phone  each command on the simulated phone of the block before (nvkeep-sim run)
  python the block as one Python program

Every command must succeed. Run it in a private /tmp (scripts/test.sh
does, with unshare), since the README's examples make phones there.
Environment: PHONE_ROOT, the phone's system image the README's phone build
links against."""

import os
import re
import subprocess
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
marker = re.compile(r"^<!-- run: (host|phone|python) -->$")
# The README's own test command runs this script.
skipped = {"./scripts/test.sh"}


def blocks(text):
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        found = marker.match(lines[i])
        i += 1
        if not found:
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        block = []
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            block.append(lines[i][4:])
            i += 1
        yield found.group(1), block


def commands(block):
    """Lines of a block, continuation lines joined."""
    joined, current = [], ""
    for line in block:
        if not line.strip() and not current:
            continue
        current += line
        if current.endswith("\\"):
            current = current[:-1]
            continue
        joined.append(current.strip())
        current = ""
    return joined


def run(argv, what):
    print("readme$ " + what, flush=True)
    if subprocess.run(argv, cwd=top).returncode != 0:
        sys.exit("check-readme: failed: " + what)


def main():
    env_path = os.path.join(top, "build", "native", "bin")
    os.environ["PATH"] = env_path + ":" + os.environ["PATH"]
    os.environ["PYTHONPATH"] = os.path.join(top, "python")
    phone = None
    with open(os.path.join(top, "README.md")) as readme:
        for kind, block in blocks(readme.read()):
            if kind == "python":
                run(["/usr/bin/python3", "-c", "\n".join(block)], "python: " + block[0] + " ...")
                continue
            for command in commands(block):
                if command.split()[0] in skipped:
                    continue
                if kind == "host":
                    run(["/bin/sh", "-ec", command], command)
                    created = re.match(r"nvkeep-sim create (\S+)", command)
                    if created:
                        phone = created.group(1)
                else:
                    if phone is None:
                        sys.exit("check-readme: a phone block before any nvkeep-sim create")
                    run(["nvkeep-sim", "run", phone, "--", "/bin/sh", "-ec", command], "phone# " + command)


main()
