pytest_plugins = ["nvkeepsim.fixtures"]
