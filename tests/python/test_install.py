"""What an installed package shows of itself: the console script and
--version, a command whose optional extra is missing, and an interpreter
outside the supported range."""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

import creader

# Runs the command line with one module made unimportable, as if its package
# were not installed.
WITHOUT = textwrap.dedent(
    """
    import sys
    sys.modules[sys.argv[1]] = None
    from creader.cli import main
    raise SystemExit(main(sys.argv[2:]))
    """
)


@pytest.mark.parametrize(
    "module, command, line",
    [
        ("mcap_protobuf", "record",
         "creader record: --proto needs the mcap-protobuf-support package: pip install 'creader[proto]'"),
        ("google.protobuf", "record",
         "creader record: --proto needs the protobuf package: pip install 'creader[proto]'"),
        ("matplotlib", "plot",
         "creader plot: needs matplotlib, which is not installed: pip install 'creader[plot]'"),
    ],
)
def test_a_command_without_its_extra_names_the_extra_and_exits_2(tmp_path, module, command, line):
    if command == "record":
        args = ["record", "--simulate", "--out", str(tmp_path / "out.mcap"),
                "--proto", str(tmp_path / "types.pb"), "--map", "1=demo.Imu"]
    else:
        args = ["plot", str(tmp_path / "in.mcap"), "--out", str(tmp_path / "out.png")]
    proc = subprocess.run([sys.executable, "-c", WITHOUT, module, *args],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (2, line + "\n")
    assert not (tmp_path / "out.mcap").exists()


def test_console_script_and_module_give_the_same_version():
    script = shutil.which("creader", path=os.path.dirname(sys.executable))
    assert script is not None, "no creader console script beside the interpreter"
    expected = f"(CPython {platform.python_version()}, {platform.machine()})"
    for argv, prog in (([script], "creader"), ([sys.executable, "-m", "creader"], "python -m creader")):
        proc = subprocess.run([*argv, "--version"], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.startswith(f"{prog} ") and proc.stdout.rstrip("\n").endswith(expected), proc.stdout


def test_an_interpreter_before_3_10_is_refused_in_one_line(tmp_path):
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        pytest.skip("no pyenv here")
    root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
    olds = sorted(v for v in os.listdir(os.path.join(root, "versions")) if v.startswith("3.9."))
    if not olds:
        pytest.skip("no CPython 3.9 in pyenv")
    python = os.path.join(root, "versions", olds[-1], "bin", "python3.9")
    # The installed package, seen from the old interpreter.
    site = os.path.dirname(os.path.dirname(creader.__file__))
    proc = subprocess.run([python, "-c", "import creader"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=site), cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == (
        f"ImportError: creader supports CPython 3.10 to 3.14 with the GIL, not cpython {olds[-1]}")
