# SPDX-License-Identifier: MIT
"""A simulated phone kept in a folder, driven through nvkeep-sim."""

import json
import os
import shutil
import subprocess
from pathlib import Path


class NvkeepError(Exception):
    """nvkeep answered "ok": false; .status is its exit status, .error the
    document's "error" object (message, messages, library_messages)."""

    def __init__(self, status, error, document=None):
        super().__init__(error.get("message", "nvkeep failed"))
        self.status = status
        self.error = error
        self.document = document


def find_sim():
    """The nvkeep-sim to use: $NVKEEP_SIM, else the one on PATH, else the
    development build of this repository (build/native/bin)."""
    given = os.environ.get("NVKEEP_SIM")
    if given:
        return given
    on_path = shutil.which("nvkeep-sim")
    if on_path:
        return on_path
    built = Path(__file__).resolve().parents[2] / "build" / "native" / "bin" / "nvkeep-sim"
    if built.exists():
        return str(built)
    raise FileNotFoundError("nvkeep-sim not found: set NVKEEP_SIM or build the repository (build/native)")


def _value(item):
    """An item's text: a value that is not UTF-8 comes with its exact bytes in
    value_hex, given back as a str whose .encode("utf-8", "surrogateescape")
    is those bytes."""
    if "value_hex" in item:
        return bytes.fromhex(item["value_hex"]).decode("utf-8", "surrogateescape")
    return item["value"]


class Phone:
    """A phone in its folder. Every call is one nvkeep-sim command."""

    def __init__(self, folder, sim=None):
        self.folder = str(folder)
        self.sim = sim or find_sim()

    @classmethod
    def create(cls, folder, description=None, sim=None):
        """Makes and boots a new phone in folder (which must not exist or be
        empty); description is the text of a phone description."""
        phone = cls(folder, sim)
        args = ["create", phone.folder]
        if description is not None:
            args += ["--from", "-"]
        phone._sim(args, input=description)
        return phone

    # nvkeep-sim commands

    def run(self, *argv, uid=0, input=None, binds=(), check=False):
        """Runs a program on the phone; a CompletedProcess with text output."""
        args = ["run", self.folder]
        if uid:
            args += ["--uid", str(uid)]
        for bind in binds:
            args += ["--bind", bind]
        return self._sim(args + ["--", *argv], input=input, check=check)

    def reboot(self):
        self._sim(["reboot", self.folder])

    def power_cut(self, after, pages=None):
        """The flash loses power at the (after+1)th erase or program."""
        args = ["power-cut", self.folder, "--after", str(after)]
        if pages is not None:
            args += ["--pages", str(pages)]
        self._sim(args)

    def bad_block(self, block):
        self._sim(["bad-block", self.folder, str(block)])

    def flash_report(self):
        return self._sim(["flash", self.folder]).stdout

    def flash_dump(self, path):
        self._sim(["flash", self.folder, "dump", str(path)])

    def flash_write(self, path):
        self._sim(["flash", self.folder, "write", str(path)])

    # nvkeep on the phone, as Python values

    def nvkeep(self, *args, uid=0, input=None):
        """The document of ``nvkeep --json ARGS``; NvkeepError when not ok."""
        result = self.run("nvkeep", "--json", *args, uid=uid, input=input)
        try:
            document = json.loads(result.stdout)
        except ValueError:
            raise NvkeepError(result.returncode, {"message": result.stderr.strip() or "no JSON document"})
        if not document.get("ok"):
            raise NvkeepError(result.returncode, document.get("error", {}), document)
        return document

    def get(self, name):
        """The text of one item (by name or index)."""
        return _value(self.nvkeep("get", str(name))["items"][0])

    def items(self):
        """Every readable named item: {name: text}."""
        return {item["name"]: _value(item) for item in self.nvkeep("list")["items"] if item["readable"]}

    def status(self, uid=0):
        """The store report of ``nvkeep status --json`` as a dict, whatever
        its verdict; "exit" holds the status (0 sound, 1 degraded, 2 not
        checked). NvkeepError only when there is no document."""
        result = self.run("nvkeep", "status", "--json", uid=uid)
        try:
            document = json.loads(result.stdout)
        except ValueError:
            raise NvkeepError(result.returncode, {"message": result.stderr.strip() or "no JSON document"})
        document["exit"] = result.returncode
        return document

    def set(self, commit=True, **items):
        """Changes items by name (and commits them, unless commit=False)."""
        args = ["set"] + (["--commit"] if commit else []) + ["--"]
        for name, value in items.items():
            args += [name, str(value)]
        return self.nvkeep(*args)

    def set_lines(self, text, dry_run=False):
        """set -s: the items of a text of NAME VALUE / NAME=VALUE lines."""
        args = ["set", "-s", "-"] + (["--dry-run"] if dry_run else [])
        return self.nvkeep(*args, input=text)

    def versions(self):
        return self.nvkeep("versions")

    def _sim(self, args, input=None, check=True):
        # Input may carry bytes that are not UTF-8 as \udcBB (surrogateescape).
        result = subprocess.run([self.sim, *args], input=input, capture_output=True, text=True,
                                encoding="utf-8", errors="surrogateescape")
        if check and result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, [self.sim, *args], result.stdout, result.stderr)
        return result
