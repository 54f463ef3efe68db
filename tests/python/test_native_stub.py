"""The stub ``_creader.pyi`` against the module it describes, read at run
time: the names on both sides (mypy's stubtest), the keys and value types
of ``Reader.stats()``, and the parameters and defaults of every function
and method. Neither side is restated here."""

from __future__ import annotations

import ast
import os
import pathlib
import subprocess
import sys

import _creader
import pytest

SOURCE_STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "_creader.pyi"
INSTALLED_STUB = pathlib.Path(_creader.__file__).with_name("_creader.pyi")
STUB = SOURCE_STUB if SOURCE_STUB.is_file() else INSTALLED_STUB
if not STUB.is_file():
    pytest.skip("no _creader.pyi beside the sources or the module", allow_module_level=True)

TREE = ast.parse(STUB.read_text(encoding="utf-8"))
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
# (the stub's function, the runtime object it describes)
FUNCTIONS = [(node, getattr(_creader, node.name)) for node in TREE.body if isinstance(node, ast.FunctionDef)] + [
    (node, getattr(_creader.Reader, node.name)) for node in CLASSES["Reader"].body if isinstance(node, ast.FunctionDef)
]

# What stubtest reports that is no fault: pybind11's metaclass, and the
# TypedDict that only describes the dict stats() returns.
ALLOWED = ["_creader.Reader", "_creader.ReaderStats"]
# The default of a parameter that has none.
REQUIRED = "<required>"


def parameters(function: ast.FunctionDef) -> list[tuple[str, str, object]]:
    """(name, kind, default) of each parameter; the annotations differ by
    design (the stub's are finer), so they are left out."""
    args = function.args
    plain = args.posonlyargs + args.args
    defaults = [REQUIRED] * (len(plain) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, "positional", default) for a, default in zip(plain, defaults)]
    out += [(a.arg, "keyword", REQUIRED if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def runtime_signature(obj: object) -> ast.FunctionDef:
    """The signature pybind11 writes as the first line of a docstring, parsed."""
    first = (obj.__doc__ or "").splitlines()[0]
    node = ast.parse(f"def {first}: ...").body[0]
    assert isinstance(node, ast.FunctionDef)
    return node


def test_stubtest_finds_the_same_names(tmp_path):
    pytest.importorskip("mypy.stubtest")
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(ALLOWED) + "\n")
    # An installed stub is found where the module is; mypy refuses
    # site-packages on MYPYPATH.
    env = {**os.environ, "MYPYPATH": str(STUB.parent)} if STUB == SOURCE_STUB else dict(os.environ)
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_creader", "--allowlist", str(allowlist),
         "--mypy-config-file", os.devnull],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_reader_stats_keys_and_types_match_the_module(tmp_path):
    fields = [(node.target.id, ast.unparse(node.annotation)) for node in CLASSES["ReaderStats"].body
              if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)]
    stats = _creader.Reader(str(tmp_path / "absent")).stats()
    assert [name for name, _ in fields] == list(_creader.STATS_KEYS) == list(stats)
    assert [(name, type(stats[name]).__name__) for name, _ in fields] == fields


@pytest.mark.parametrize(("stub", "runtime"), FUNCTIONS, ids=[f"{stub.name}" for stub, _ in FUNCTIONS])
def test_parameters_and_defaults_match_the_module(stub, runtime):
    assert parameters(stub) == parameters(runtime_signature(runtime))
