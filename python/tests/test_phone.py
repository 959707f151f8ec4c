# SPDX-License-Identifier: MIT
"""The Python package on a real simulated phone: items as Python values,
commits across reboots, power cuts, errors as exceptions."""

import json
import subprocess

import pytest

from nvkeepsim import NvkeepError, Phone


def test_the_readme_example(tmp_path, nvkeep_sim):
    phone = Phone.create(tmp_path / "phone", sim=nvkeep_sim)
    phone.set(NVKEEP_POE_SELECTION="1")
    phone.reboot()
    assert phone.get("NVKEEP_POE_SELECTION") == "1"


def test_items_and_versions_are_python_values(phone):
    items = phone.items()
    assert items["NVKEEP_ACTIVEPAIR"] == "0"
    assert items["ID_DPOT"] == "64"
    versions = phone.versions()
    assert versions["active_pair"] == 0
    assert versions["swapping"] is False
    assert [c["type"] for c in versions["components"]] == [0, 1, 2, 3, 4, 5]


def test_uncommitted_values_are_gone_after_a_reboot(phone):
    phone.set(commit=False, TEST_MODE="1")
    assert phone.nvkeep("get", "TEST_MODE")["items"][0]["committed"] is False
    phone.reboot()
    assert phone.get("TEST_MODE") == "0"


def test_text_comes_back_as_it_was_stored(phone):
    phone.set(TESTER_IPADDR="é € ☎")
    assert phone.get("TESTER_IPADDR") == "é € ☎"
    # A byte that is not UTF-8 comes back as the same byte.
    phone.set_lines("TESTER_IPADDR=a\udce9b\n")
    assert phone.get("TESTER_IPADDR").encode("utf-8", "surrogateescape") == b"a\xe9b"


def test_values_that_look_like_options_are_values(phone):
    phone.set(TEST_STATUS="--json", TEST_MODE="-n")
    phone.reboot()
    assert phone.get("TEST_STATUS") == "--json"
    assert phone.get("TEST_MODE") == "-n"


def test_lines_are_checked_whole(phone):
    with pytest.raises(NvkeepError) as failure:
        phone.set_lines("TEST_STATUS FAIL\nNOPE 1\n")
    assert failure.value.status == 2
    assert failure.value.error["messages"][0] == 'standard input line 2: unknown item name "NOPE"'
    assert phone.get("TEST_STATUS") == "PASS"
    phone.set_lines("# after repair\nTEST_STATUS FAIL\nNVKEEP_POE_SELECTION=3\n")
    phone.reboot()
    assert (phone.get("TEST_STATUS"), phone.get("NVKEEP_POE_SELECTION")) == ("FAIL", "3")


def test_a_power_cut_keeps_the_old_or_the_new_value(phone):
    phone.power_cut(after=0)
    with pytest.raises(NvkeepError) as failure:
        phone.set(NVKEEP_POE_SELECTION="5")
    assert failure.value.status == 1
    assert "power: lost" in phone.flash_report()
    phone.reboot()
    assert phone.get("NVKEEP_POE_SELECTION") in ("0", "5")


def test_other_users_are_refused(phone):
    with pytest.raises(NvkeepError) as failure:
        phone.nvkeep("set", "TEST_MODE", "1", uid=1000)
    assert failure.value.status == 2
    assert failure.value.error["message"].startswith("not root")
    assert phone.run("nvkeep", "get", "-n", "ID_DPOT", uid=1000).stdout == "64\n"


def test_a_folder_that_is_not_a_phone(tmp_path, nvkeep_sim):
    with pytest.raises(subprocess.CalledProcessError) as failure:
        Phone(tmp_path, sim=nvkeep_sim).reboot()
    assert "is not a simulated phone" in failure.value.stderr


def test_status_reads_the_store_report(phone):
    report = phone.status()
    assert report["exit"] == 0 and report["sound"] is True
    assert report["settings"]["base"] == {"kind": "whole-copy", "partition": 4, "sources": [],
                                          "whole_copies_disagree": False}
    assert [copy["state"] for copy in report["settings"]["copies"]] == ["whole"] * 3
    assert report["factory"]["production_mode"] is False


def test_status_of_a_service_user_is_not_checked_never_degraded(phone):
    report = phone.status(uid=1000)
    assert report["exit"] == 2
    assert report["degraded"] == []
    assert any("run nvkeep status as root" in part for part in report["not_checked"])


def test_list_json_is_strict_utf8_with_the_exact_bytes_beside(phone):
    phone.set_lines("TESTER_IPADDR=a\udce9b\n")
    document = json.loads(phone.run("nvkeep", "list", "--json").stdout)

    def strings(value):
        if isinstance(value, str):
            yield value
        elif isinstance(value, dict):
            for member in value.values():
                yield from strings(member)
        elif isinstance(value, list):
            for element in value:
                yield from strings(element)

    assert not any(0xD800 <= ord(c) <= 0xDFFF for text in strings(document) for c in text), "no lone surrogate"
    item = next(item for item in document["items"] if item["name"] == "TESTER_IPADDR")
    assert item["value"] == "a\ufffdb" and item["value_hex"] == "61e962"
