"""Shared by every pytest suite under tests/: the helpers package `support`
is on the path through the `pythonpath` setting in pyproject.toml."""

pytest_plugins = ["support.fixtures"]
