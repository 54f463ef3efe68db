"""A command module (one with ``add_parser``) run in a process of its own,
through an argparse of its own, optionally with modules made unimportable."""

from __future__ import annotations

import select
import subprocess
import sys

_RUNNER = """
import argparse, importlib, sys
module, blocked, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
for name in filter(None, blocked.split(",")):
    sys.modules[name] = None  # import fails as if the package were not installed
command = importlib.import_module("creader." + module)
parser = argparse.ArgumentParser(prog="creader")
command.add_parser(parser.add_subparsers(dest="command", required=True))
args = parser.parse_args(argv)
sys.exit(args.func(args))
"""


def argv(module: str, *args: str, blocked: tuple[str, ...] = ()) -> list[str]:
    return [sys.executable, "-c", _RUNNER, module, ",".join(blocked), module, *args]


def run(module: str, *args: str, blocked: tuple[str, ...] = (), timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(argv(module, *args, blocked=blocked), capture_output=True, text=True, timeout=timeout)


def start(module: str, *args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(argv(module, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def first_line(proc: subprocess.Popen[str], timeout: float = 30) -> str:
    """The process's first line of output; AssertionError with its standard
    error when it ends or stays silent instead."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline() if ready else ""
    if not line:
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"no first line from {proc.args[3:]}: {err}")
    return line


def finish(proc: subprocess.Popen[str], timeout: float = 30) -> tuple[str, str]:
    """SIGTERM, then (rest of standard output, standard error); killed if it hangs."""
    if proc.poll() is None:
        proc.terminate()
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

