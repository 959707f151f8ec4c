# SPDX-License-Identifier: MIT
"""pytest fixtures: ``phone``, a fresh simulated phone per test.

Use with ``pytest_plugins = ["nvkeepsim.fixtures"]`` in a conftest.py.
"""

import pytest

from .phone import Phone, find_sim


@pytest.fixture(scope="session")
def nvkeep_sim():
    """The nvkeep-sim program (see find_sim)."""
    return find_sim()


@pytest.fixture
def phone(tmp_path, nvkeep_sim):
    """A standard phone, made and booted in the test's own folder."""
    return Phone.create(tmp_path / "phone", sim=nvkeep_sim)
