# SPDX-License-Identifier: MIT
"""Drive a simulated desk phone (nvkeep-sim) and its nvkeep tool from Python.

Standard library only. A Phone is a folder made by ``nvkeep-sim create``;
its methods run nvkeep-sim, and read and change items through
``nvkeep --json``, giving Python values back::

    from nvkeepsim import Phone
    phone = Phone.create("/tmp/phone")
    phone.set(NVKEEP_POE_SELECTION="1")
    phone.reboot()
    assert phone.get("NVKEEP_POE_SELECTION") == "1"
"""

from .phone import NvkeepError, Phone, find_sim

__all__ = ["NvkeepError", "Phone", "find_sim"]
