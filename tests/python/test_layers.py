"""The import rules of the package's layers, read from the source with ast.

Every module of python/creader belongs to one layer in LAYERS, lowest
first. A module imports only modules of its own layer or of a lower one,
and a command imports no other command: what two commands share belongs in
the command support layer or in the library. Imports inside functions
count as much as those at the top.
"""

from __future__ import annotations

import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "creader"
DESIGN = ROOT / "docs" / "design.md"
if not PACKAGE.is_dir():  # a run against an installed wheel, from a copy of tests/ alone
    pytest.skip("the package's source tree is not beside these tests", allow_module_level=True)

# (layer, its modules), lowest first; docs/design.md lists the same.
LAYERS: tuple[tuple[str, frozenset[str]], ...] = (
    ("library", frozenset({
        "__init__", "_args", "_bus", "_bus_batch", "_checked_mcap", "_iteration", "_messages", "_signals", "_stamps",
        "_stream_runs", "aio",
        "clock_channel", "clock_json", "device", "fleet", "link_channel", "link_clock", "link_events", "listener", "poll_loop", "recording",
        "recording_clock", "recording_layout", "recording_listener", "recording_parts", "recording_reader",
        "recording_set", "recording_sink", "recording_writer", "schema", "sequence", "session", "silences", "simulator", "stats",
        "stream_tally", "timesync",
    })),
    ("command support", frozenset({
        "_command", "_command_gate", "_device_command", "_recording_file", "_stream_options", "_time_range", "clock_text",
        "monitor_screen", "payloads", "serve_commands", "terminal_keys",
    })),
    ("commands", frozenset({
        "bridge", "console", "deframe_command", "device_list", "export", "info", "monitor", "plot", "record", "recover", "replay",
        "send", "serve",
    })),
    ("entry", frozenset({"__main__", "cli"})),
)
# Commands may not import one another, though they share a layer.
APART = "commands"

RANK = {module: rank for rank, (_, modules) in enumerate(LAYERS) for module in modules}
LAYER_OF = {module: layer for layer, modules in LAYERS for module in modules}


def package_imports(tree: ast.AST, modules: set[str]) -> list[tuple[str, int]]:
    """(module of this package, line) for every import in ``tree``;
    ``from creader import x`` names module x when there is one, the
    package itself otherwise."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = "creader" if node.level else (node.module or "")
            if node.level and node.module:
                base = f"creader.{node.module}"
            names = [f"{base}.{alias.name}" for alias in node.names] if base == "creader" else [base]
        else:
            continue
        for name in names:
            parts = name.split(".")
            if parts[0] != "creader":
                continue
            target = parts[1] if len(parts) > 1 and parts[1] in modules else "__init__"
            found.append((target, node.lineno))
    return found


def offences(module: str, source: str, modules: set[str]) -> list[str]:
    """Each import of ``module`` that breaks the rules, named with its line."""
    out = []
    for target, line in package_imports(ast.parse(source), modules):
        if target == module or target not in RANK:
            continue
        if RANK[target] > RANK[module]:
            out.append(f"creader.{module} (line {line}) imports creader.{target}: "
                       f"the {LAYER_OF[module]} layer imports nothing from the {LAYER_OF[target]} layer")
        elif LAYER_OF[module] == LAYER_OF[target] == APART:
            out.append(f"creader.{module} (line {line}) imports creader.{target}: a command imports no other command")
    return out


MODULES = sorted(path.stem for path in PACKAGE.glob("*.py"))


def test_every_module_has_one_layer():
    assert sorted(set(MODULES) - RANK.keys()) == [], "modules in no layer: add them to LAYERS and docs/design.md"
    assert sorted(RANK.keys() - set(MODULES)) == [], "LAYERS names modules that are gone"
    assert sum(len(modules) for _, modules in LAYERS) == len(RANK), "a module is in two layers"


def test_the_design_map_has_the_same_layers():
    # docs/design.md's table of modules: "| `module` | layer | what it is |".
    rows = re.findall(r"^\| `(\w+)` \| ([a-z ]+) \|", DESIGN.read_text(encoding="utf-8"), re.MULTILINE)
    assert sorted(rows) == sorted(LAYER_OF.items())


@pytest.mark.parametrize("module", MODULES)
def test_imports_follow_the_layers(module):
    source = (PACKAGE / f"{module}.py").read_text(encoding="utf-8")
    assert offences(module, source, set(MODULES)) == []


# The checker itself, on sources that break or keep the rules.
@pytest.mark.parametrize(
    ("module", "source", "offending"),
    [
        ("info", "from creader.plot import silences\n", "plot"),
        ("info", "from creader import _command, plot\n", "plot"),
        ("monitor", "def f():\n    import creader.record\n", "record"),
        ("recording", "from creader._command import COMPRESSIONS\n", "_command"),
        ("recording", "from ._command import COMPRESSIONS\n", "_command"),
        ("session", "from . import cli\n", "cli"),
        ("_command", "from creader import record\n", "record"),
        ("stats", "from creader._device_command import run_device_command\n", "_device_command"),
        ("serve", "from creader.record import unrecorded_note\n", "record"),
        ("bridge", "from creader import _device_command, serve\n", "serve"),
        ("record", "from creader import _command, session\nimport creader\n", None),
        ("cli", "from creader import monitor, record\n", None),
        ("stats", "import _creader\nfrom creader.sequence import SequenceTracker\n", None),
    ],
)
def test_checker_names_the_offending_import(module, source, offending):
    found = offences(module, source, set(MODULES))
    if offending is None:
        assert found == []
    else:
        assert len(found) == 1 and f"imports creader.{offending}:" in found[0], found


def test_cli_lists_every_command_and_each_registers_its_own_parser():
    # A command module that cli does not list is unreachable; a parser
    # registered elsewhere would keep the command line apart from its run.
    import argparse

    from creader import cli

    commands = dict(LAYERS)["commands"]
    assert sorted(m.__name__.removeprefix("creader.") for m in cli.COMMANDS) == sorted(commands)
    for module in cli.COMMANDS:
        sub = argparse.ArgumentParser().add_subparsers()
        parser = module.add_parser(sub)
        assert parser.get_default("func").__module__ == module.__name__, module.__name__
