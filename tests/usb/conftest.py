"""The USB tier: the Reader on the device side of a real USB CDC-ACM link.

These tests need the VM that tools/run-usb-tier boots; anywhere else they are
skipped with the reason. tools/run-usb-tier sets USB_TIER_REQUIRED=1, which
turns a missing link into an error instead, so the tier can never pass by
skipping. Measured figures are printed at the end of the run and, inside
the VM, written to $USBVM_OUT/usb-figures.json.
"""

from __future__ import annotations

import functools
import json
import os
import sys

import pytest

import usb_link

_FIGURES: dict[str, dict] = {}


def pytest_configure(config):
    config.addinivalue_line("markers", "usb: needs a real USB CDC-ACM link (run inside the VM of tools/run-usb-tier)")


def pytest_collection_modifyitems(config, items):
    here = os.path.dirname(os.path.abspath(__file__))
    reason = usb_link.link_missing_reason()
    for item in items:
        if not str(item.path).startswith(here):
            continue
        item.add_marker(pytest.mark.usb)
        if reason is not None:
            if os.environ.get("USB_TIER_REQUIRED") == "1":
                raise pytest.UsageError(f"USB tier required but the link is missing: {reason}")
            item.add_marker(pytest.mark.skip(reason=reason))


def pytest_terminal_summary(terminalreporter):
    if not _FIGURES:
        return
    terminalreporter.section("USB link figures")
    for name, figures in _FIGURES.items():
        terminalreporter.write_line(f"{name}:")
        for key, value in figures.items():
            terminalreporter.write_line(f"  {key}: {value}")
    out = os.environ.get("USBVM_OUT")
    if out and os.path.isdir(out):
        with open(os.path.join(out, "usb-figures.json"), "w") as f:
            json.dump(_FIGURES, f, indent=2)


@pytest.fixture
def figures(request):
    """A dict whose contents are reported under the test's name at the end."""
    return _FIGURES.setdefault(request.node.name, {})


@pytest.fixture(scope="session")
def gadget():
    g = usb_link.Gadget()
    if not g.plugged():
        g.replug()
    yield g
    if not g.plugged():
        g.replug()


@pytest.fixture
def link_ready(gadget):
    """A freshly enumerated link: plugged in, configured, a host tty node present.

    Each test starts from a new enumeration, so that nothing an earlier test
    left in the link (the host tty drains its output on close into whoever
    opens the device next) reaches it.
    """
    import glob

    gadget.unplug()
    assert usb_link.wait_for(lambda: not glob.glob(usb_link.HOST_TTY_GLOB), 10), "host tty stayed after unplug"
    gadget.replug()
    assert usb_link.wait_for(lambda: gadget.plugged() and gadget.state() == "configured", 10), (
        f"gadget not configured: {gadget.state()!r}"
    )
    assert usb_link.wait_for(lambda: glob.glob(usb_link.HOST_TTY_GLOB), 10), "no /dev/ttyACM* after 10 s"
    yield gadget
    if not gadget.plugged():
        gadget.replug()


@pytest.fixture
def tty_watch():
    watch = usb_link.TtyOpenWatch(usb_link.GADGET_TTY)
    yield watch
    watch.close()


@pytest.fixture
def stderr_lines(capfd):
    lines = usb_link.StderrLines(capfd)
    yield lines
    lines.refresh()
    if lines.lines:  # hand them back to the capture, so a failure report shows them
        sys.stderr.write("\n".join(lines.lines) + "\n")


@pytest.fixture
def readers(reader_factory):
    """Makes Readers on the device tty and stops each when the test ends."""
    return functools.partial(reader_factory, usb_link.GADGET_TTY)


@pytest.fixture
def peers():
    """Starts peer threads and stops them (and reports their errors) at the end."""
    started = []

    def start(*threads):
        for t in threads:
            t.start()
            started.append(t)
        return threads

    yield start
    for t in started:
        t.stop()
    for t in started:
        if t.error is not None:
            raise t.error
