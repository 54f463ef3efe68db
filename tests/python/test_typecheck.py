"""The installed package type-checks under mypy --strict together with _creader."""

from __future__ import annotations

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "typecheck" / "example_usage.py"


def test_example_passes_mypy_strict(tmp_path):
    # Run away from the source tree, so the installed package and its
    # py.typed marker are what mypy sees.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir=/dev/null", str(EXAMPLE)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
