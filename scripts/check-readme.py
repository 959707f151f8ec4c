#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Follows README.md, doc/building.md, python/README.md and doc/factory.md, as a newcomer
would, in that order: in one
plain login shell (root's, with nothing set but what the login gives),
started in the repository's top folder, typing each command as written.
What a command exports and the folder it leaves carry on to the next, as
in one terminal. A code block (lines indented by four spaces) that
follows a line "<!-- run: KIND -->" or "<!-- file: PATH -->" is:

  run: host    each command typed into that shell
  run: phone   each command typed on the simulated phone of the last
               "nvkeep-sim create PHONE" (as nvkeep-sim run PHONE -- sh -ec
               COMMAND, with the nvkeep-sim that made it)
  run: python  the block as one Python program (python3 FILE in that shell)
  file: PATH   saved as PATH (relative to the shell's folder)

Every command must succeed. Run it in a private /tmp (scripts/test.sh
does, with unshare), since the examples make phones there."""

import os
import re
import shlex
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
documents = ["README.md", "doc/building.md", "python/README.md", "doc/factory.md"]
marker = re.compile(r"^<!-- (run|file): (\S+) -->$")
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
        while block and not block[-1].strip():
            block.pop()
        yield found.group(1), found.group(2), block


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


class Shell:
    """One terminal: the environment a login shell starts with, and the
    folder, carried from command to command."""

    def __init__(self, folder):
        login = subprocess.run(
            ["env", "-i", "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh", "TERM=dumb",
             "/bin/sh", "-lc", "env -0"], capture_output=True, check=True, cwd=folder)
        self.env = self._parse(login.stdout)
        self.folder = folder
        self.state = tempfile.mkdtemp(prefix="check-readme-")

    @staticmethod
    def _parse(output):
        env = {}
        for entry in output.split(b"\0"):
            if b"=" in entry:
                name, value = entry.split(b"=", 1)
                env[name.decode()] = value.decode()
        env.pop("PWD", None)
        env.pop("OLDPWD", None)
        env.pop("SHLVL", None)
        env.pop("_", None)
        return env

    def type(self, command, shown):
        print("readme$ " + shown, flush=True)
        saved_env = os.path.join(self.state, "env")
        saved_folder = os.path.join(self.state, "folder")
        script = "%s\nenv -0 > %s\npwd > %s\n" % (command, shlex.quote(saved_env), shlex.quote(saved_folder))
        if subprocess.run(["/bin/sh", "-ec", script], env=self.env, cwd=self.folder).returncode != 0:
            sys.exit("check-readme: failed: " + shown)
        with open(saved_env, "rb") as saved:
            self.env = self._parse(saved.read())
        with open(saved_folder) as saved:
            self.folder = saved.read().rstrip("\n")


def main():
    shell = Shell(top)
    phone = None
    for document in documents:
        print("readme: " + document, flush=True)
        with open(os.path.join(top, document)) as text:
            for kind, argument, block in blocks(text.read()):
                if kind == "file":
                    path = os.path.join(shell.folder, argument)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as saved:
                        saved.write("\n".join(block) + "\n")
                    print("readme: saved " + argument, flush=True)
                elif argument == "python":
                    program = os.path.join(shell.state, "program.py")
                    with open(program, "w") as saved:
                        saved.write("\n".join(block) + "\n")
                    shell.type("python3 " + shlex.quote(program), "python: " + block[0] + " ...")
                elif argument == "host":
                    for command in commands(block):
                        if command.split()[0] in skipped:
                            continue
                        shell.type(command, command)
                        created = re.search(r"(\S*nvkeep-sim) create (\S+)", command)
                        if created:
                            phone = created.group(1), created.group(2)
                elif argument == "phone":
                    if phone is None:
                        sys.exit("check-readme: %s: a phone block before any nvkeep-sim create" % document)
                    for command in commands(block):
                        shell.type("%s run %s -- /bin/sh -ec %s" % (phone[0], phone[1], shlex.quote(command)), "phone# " + command)
                else:
                    sys.exit("check-readme: %s: unknown block kind %s" % (document, argument))


main()
