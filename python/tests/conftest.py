# SPDX-License-Identifier: MIT
pytest_plugins = ["nvkeepsim.fixtures"]
