"""The list command: the serial devices on this machine that could be a
link, what sysfs says about each, and who holds it.

Candidates are the USB serial names (``ttyACM*``: a CDC-ACM device seen
from the host; ``ttyGS*``: the gadget's port on the device side;
``ttyUSB*``: a USB serial adapter) and any path given. For each:

- on the host side, the USB device the tty belongs to (the first directory
  above its ``device`` link in sysfs with an ``idVendor``): vendor and
  product ids, manufacturer, product, serial number, and the tty's driver;
- on the device side, the configfs gadget whose ACM function has the port's
  number: its ids and strings, the UDC it is bound to and that UDC's state
  (``configured`` once a host has set it up, ``not attached`` without one);
- the processes with a descriptor open on it, from ``/proc/*/fd``. Other
  users' processes cannot be read without privileges; how many were not
  looked at is said, so "free" is never claimed for what was not checked.

The roots of /dev, /sys and /proc are arguments, so a test runs this
against pseudo-terminals and a sysfs tree of its own.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
import textwrap
from collections.abc import Sequence
from typing import TextIO

from creader import _command
from creader.device import not_a_terminal

PATTERNS = ("ttyACM", "ttyGS", "ttyUSB")

_EXAMPLES = """examples:
  {prog} list
  {prog} list /dev/serial/by-id/* --json"""


@dataclasses.dataclass
class UsbInfo:
    vendor_id: str | None = None
    product_id: str | None = None
    manufacturer: str | None = None
    product: str | None = None
    serial: str | None = None


@dataclasses.dataclass
class GadgetInfo(UsbInfo):
    name: str | None = None  # the gadget's configfs directory
    udc: str | None = None  # the controller it is bound to; None: unbound
    state: str | None = None  # that controller's state


@dataclasses.dataclass
class Holder:
    pid: int
    command: str


@dataclasses.dataclass
class SerialDevice:
    path: str
    real_path: str
    name: str  # the kernel's name of the tty
    driver: str | None = None
    usb: UsbInfo | None = None
    gadget: GadgetInfo | None = None
    held_by: list[Holder] = dataclasses.field(default_factory=list)
    # Processes whose descriptors could not be read (another user's).
    processes_not_checked: int = 0


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``list`` on an argparse subparsers object."""
    p = sub.add_parser(
        "list",
        help="list the serial devices that could be a link, and who holds them",
        description=_wrap(
        "Lists every /dev/ttyACM*, /dev/ttyGS* and /dev/ttyUSB* and each PATH given: its USB "
        "vendor and product ids, manufacturer, product and serial number (host side), the gadget and its "
        "controller's state (device side), and the processes that hold it open." ),
        epilog=_EXAMPLES.format(prog="creader"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("paths", nargs="*", metavar="PATH", help="also these devices (e.g. a /dev/serial/by-id link)")
    p.add_argument("--json", action="store_true", help="print a JSON array, one object per device")
    p.set_defaults(func=_main, parser=p)
    return p


def _wrap(text: str) -> str:
    """The description in lines of 78, as argparse would have wrapped it
    (the raw formatter kept for the examples wraps nothing)."""
    return textwrap.fill(text, width=78)


def _main(args: argparse.Namespace) -> int:
    return run(args.paths, as_json=args.json)


def run(
    paths: Sequence[str] = (),
    *,
    as_json: bool = False,
    dev_root: str = "/dev",
    sys_root: str = "/sys",
    proc_root: str = "/proc",
    out: TextIO | None = None,
    err: TextIO | None = None,
) -> int:
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    status = _command.EXIT_OK
    devices: list[SerialDevice] = []
    seen: set[str] = set()
    for path in [*candidates(dev_root), *paths]:
        try:
            device = describe(path, sys_root)
        except _command.CommandFailed as e:
            _command.complain(err, "list", e)
            status = _command.EXIT_FAILURE
            continue
        if device.real_path not in seen:
            seen.add(device.real_path)
            devices.append(device)
    add_holders(devices, proc_root)
    if as_json:
        json.dump([dataclasses.asdict(d) for d in devices], out, indent=2)
        out.write("\n")
    else:
        out.write("".join(line + "\n" for line in table(devices)))
    return status


def candidates(dev_root: str) -> list[str]:
    """The USB serial names under ``dev_root``, by kind, then by number."""
    try:
        names = os.listdir(dev_root)
    except OSError:
        return []
    found = []
    for kind, prefix in enumerate(PATTERNS):
        for name in names:
            if name.startswith(prefix) and name[len(prefix):].isdigit():
                found.append((kind, int(name[len(prefix):]), os.path.join(dev_root, name)))
    return [path for _, _, path in sorted(found)]


def describe(path: str, sys_root: str) -> SerialDevice:
    """What sysfs says about the tty at ``path``; CommandFailed when it
    cannot be a terminal (``creader.device.not_a_terminal``)."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise _command.CommandFailed(f"{path}: {e.strerror or e}") from None
    refusal = not_a_terminal(st)
    if refusal is not None:
        raise _command.CommandFailed(f"{path}: {refusal}")
    real = os.path.realpath(path)
    # sysfs knows the node by its own name; a link's name is only a guess
    # (a pseudo-terminal has no entry under its own).
    name = os.path.basename(real)
    if not os.path.isdir(os.path.join(sys_root, "class", "tty", name)):
        name = os.path.basename(path)
    device = SerialDevice(path=path, real_path=real, name=name)
    tty_dir = os.path.join(sys_root, "class", "tty", name)
    parent = os.path.join(tty_dir, "device")
    if os.path.exists(parent):
        device.driver = _link_name(os.path.join(parent, "driver"))
        device.usb = _usb_above(os.path.realpath(parent), os.path.realpath(sys_root))
    if name.startswith("ttyGS") and name[5:].isdigit():
        device.gadget = _gadget(sys_root, int(name[5:]))
    return device


def _usb_above(start: str, sys_root: str) -> UsbInfo | None:
    directory = start
    while directory.startswith(sys_root) and directory != sys_root:
        if os.path.exists(os.path.join(directory, "idVendor")):
            return UsbInfo(*(_read(directory, f) for f in ("idVendor", "idProduct", "manufacturer", "product",
                                                           "serial")))
        directory = os.path.dirname(directory)
    return None


def _gadget(sys_root: str, port: int) -> GadgetInfo | None:
    """The configfs gadget whose ACM or serial function is port ``port``."""
    gadgets = os.path.join(sys_root, "kernel", "config", "usb_gadget")
    try:
        names = sorted(os.listdir(gadgets))
    except OSError:
        return _lone_udc(sys_root)
    for name in names:
        functions = os.path.join(gadgets, name, "functions")
        try:
            entries = os.listdir(functions)
        except OSError:
            continue
        for entry in entries:
            if entry.split(".")[0] in ("acm", "gser") and _read(functions, entry + "/port_num") == str(port):
                g = os.path.join(gadgets, name)
                strings = os.path.join(g, "strings", "0x409")
                udc = _read(g, "UDC") or None
                return GadgetInfo(
                    vendor_id=_hex_id(_read(g, "idVendor")), product_id=_hex_id(_read(g, "idProduct")),
                    manufacturer=_read(strings, "manufacturer"), product=_read(strings, "product"),
                    serial=_read(strings, "serialnumber"), name=name, udc=udc,
                    state=None if udc is None else _read(os.path.join(sys_root, "class", "udc", udc), "state"),
                )
    return _lone_udc(sys_root)


def _lone_udc(sys_root: str) -> GadgetInfo | None:
    """Without a configfs gadget for the port (a legacy gadget module), the
    state of the machine's only controller, if it has just one."""
    udcs = os.path.join(sys_root, "class", "udc")
    try:
        names = os.listdir(udcs)
    except OSError:
        return None
    if len(names) != 1:
        return None
    return GadgetInfo(udc=names[0], state=_read(os.path.join(udcs, names[0]), "state"))


def _hex_id(value: str | None) -> str | None:
    """configfs writes ids as 0x1d6b; sysfs as 1d6b."""
    return value[2:] if value is not None and value.lower().startswith("0x") else value


def _read(directory: str, name: str) -> str | None:
    try:
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def _link_name(path: str) -> str | None:
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return None


def add_holders(devices: list[SerialDevice], proc_root: str) -> None:
    """Fills in who holds each device, from every process's descriptors."""
    wanted = {d.real_path: d for d in devices}
    if not wanted:
        return
    not_checked = 0
    try:
        pids = [int(e) for e in os.listdir(proc_root) if e.isdigit()]
    except OSError:
        pids = []
    for pid in sorted(pids):
        fd_dir = os.path.join(proc_root, str(pid), "fd")
        try:
            fds = os.listdir(fd_dir)
        except PermissionError:
            not_checked += 1
            continue
        except OSError:  # the process ended meanwhile
            continue
        held: set[str] = set()
        for fd in fds:
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target in wanted:
                held.add(target)
        for target in held:
            wanted[target].held_by.append(Holder(pid, _command_of(proc_root, pid)))
    for d in devices:
        d.processes_not_checked = not_checked


def _command_of(proc_root: str, pid: int) -> str:
    try:
        with open(os.path.join(proc_root, str(pid), "cmdline"), "rb") as f:
            argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        argv = []
    if argv:
        return " ".join(argv)
    return _read(os.path.join(proc_root, str(pid)), "comm") or "?"


# -- the table ---------------------------------------------------------------

_HEADINGS = ("DEVICE", "USB ID", "MAKER", "PRODUCT", "SERIAL", "STATE", "HELD BY")
_LONGEST_COMMAND = 40


def table(devices: Sequence[SerialDevice]) -> list[str]:
    if not devices:
        return [f"no serial devices found ({', '.join('/dev/' + p + '*' for p in PATTERNS)}; give a PATH for "
                f"another)"]
    rows = [_HEADINGS, *(_row(d) for d in devices)]
    widths = [max(len(r[i]) for r in rows) for i in range(len(_HEADINGS) - 1)]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(r, widths)) + "  " + r[-1] for r in rows]
    not_checked = devices[0].processes_not_checked
    if not_checked:
        lines.append(f"({not_checked} processes of other users were not checked for holding a device; "
                     f"as root they are)")
    return lines


def _row(d: SerialDevice) -> tuple[str, ...]:
    info: UsbInfo | None = d.gadget or d.usb
    ids = f"{info.vendor_id}:{info.product_id}" if info and info.vendor_id and info.product_id else "-"
    if d.gadget is not None:
        state = f"gadget {d.gadget.name or '?'} on {d.gadget.udc}: {d.gadget.state or '?'}" if d.gadget.udc \
            else f"gadget {d.gadget.name or '?'}: not bound to a controller"
    elif d.usb is not None:
        state = f"host side ({d.driver})" if d.driver else "host side"
    else:
        state = "-"
    holders = ", ".join(f"{h.pid} ({_short(h.command)})" for h in d.held_by) or "free"
    maker, product, serial = (info.manufacturer, info.product, info.serial) if info else (None, None, None)
    return (d.path, ids, _cell(maker), _cell(product), _cell(serial), state, holders)


def _cell(value: str | None) -> str:
    return value if value else "-"


def _short(command: str) -> str:
    return command if len(command) <= _LONGEST_COMMAND else command[: _LONGEST_COMMAND - 1] + "…"
