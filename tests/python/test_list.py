"""list against pseudo-terminals named as USB serial devices, a sysfs tree
of the test's own (host-side ACM and USB adapters, a configfs gadget on the
device side), and real processes holding them."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys

import pytest

import creader
from creader import device_list


def _write(path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


def _link(path, target) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


@pytest.fixture
def machine(tmp_path):
    """dev/: ttyACM0, ttyACM10, ttyACM2, ttyUSB0, ttyGS0, ttyGS1 (pseudo-terminals) and a
    name that is no candidate; sys/: what the kernel would show for them."""
    dev, sys_root = tmp_path / "dev", tmp_path / "sys"
    dev.mkdir()
    masters = []
    names = ["ttyACM0", "ttyACM10", "ttyACM2", "ttyUSB0", "ttyGS0", "ttyGS1", "ttyS0", "ttyACMx"]
    for name in names:
        master, slave = os.openpty()
        masters.append(master)
        os.symlink(os.ttyname(slave), dev / name)
        os.close(slave)
    devices = sys_root / "devices" / "pci0000:00" / "usb1"
    # Host side, a CDC-ACM device: class/tty/ttyACM0 -> its tty directory under the USB interface.
    acm_usb = devices / "1-1"
    for f, v in {"idVendor": "1234", "idProduct": "5678", "manufacturer": "Maker", "product": "Probe",
                 "serial": "SN42"}.items():
        _write(acm_usb / f, v)
    acm_tty = acm_usb / "1-1:1.2" / "tty" / "ttyACM0"
    acm_tty.mkdir(parents=True)
    _link(acm_tty / "device", "../..")
    _link(acm_usb / "1-1:1.2" / "driver", "../../../../bus/usb/drivers/cdc_acm")
    _link(sys_root / "class" / "tty" / "ttyACM0", acm_tty)
    # A USB serial adapter: its tty sits one level lower, under the port's own directory.
    adapter = devices / "1-2"
    _write(adapter / "idVendor", "0403")
    _write(adapter / "idProduct", "6001")
    port = adapter / "1-2:1.0" / "ttyUSB0"
    (port / "tty" / "ttyUSB0").mkdir(parents=True)
    _link(port / "tty" / "ttyUSB0" / "device", "../..")
    _link(port / "driver", "../../../../../bus/usb-serial/drivers/ftdi_sio")
    _link(sys_root / "class" / "tty" / "ttyUSB0", port / "tty" / "ttyUSB0")
    # Device side: ttyGS0 is port 0 of gadget g1, bound and configured; ttyGS1 of g2, unbound.
    for port_num, gadget, udc in ((0, "g1", "dummy_udc.0"), (1, "g2", "")):
        g = sys_root / "kernel" / "config" / "usb_gadget" / gadget
        _write(g / "idVendor", "0x1d6b")
        _write(g / "idProduct", "0x0104")
        _write(g / "UDC", udc)
        _write(g / "strings" / "0x409" / "manufacturer", "Robot Co")
        _write(g / "strings" / "0x409" / "product", "Arm")
        _write(g / "strings" / "0x409" / "serialnumber", f"ARM{port_num}")
        _write(g / "functions" / f"acm.usb{port_num}" / "port_num", str(port_num))
        virtual = sys_root / "devices" / "virtual" / "tty" / f"ttyGS{port_num}"
        virtual.mkdir(parents=True)
        _link(sys_root / "class" / "tty" / f"ttyGS{port_num}", virtual)
    _write(sys_root / "class" / "udc" / "dummy_udc.0" / "state", "configured")
    yield dev, sys_root
    for m in masters:
        os.close(m)


def _listing(dev, sys_root, *paths: str) -> tuple[int, list[dict], str]:
    out, err = io.StringIO(), io.StringIO()
    status = device_list.run(paths, as_json=True, dev_root=str(dev), sys_root=str(sys_root), out=out, err=err)
    return status, json.loads(out.getvalue()), err.getvalue()


def test_every_candidate_with_what_sysfs_says(machine):
    dev, sys_root = machine
    status, devices, err = _listing(dev, sys_root)
    assert status == 0 and err == ""
    by_name = {os.path.basename(d["path"]): d for d in devices}
    # By kind, then by number (ttyACM2 before ttyACM10); other names are no candidates.
    assert list(by_name) == ["ttyACM0", "ttyACM2", "ttyACM10", "ttyGS0", "ttyGS1", "ttyUSB0"]
    acm = by_name["ttyACM0"]
    assert acm["usb"] == {"vendor_id": "1234", "product_id": "5678", "manufacturer": "Maker", "product": "Probe",
                          "serial": "SN42"}
    assert (acm["driver"], acm["gadget"], acm["real_path"]) == ("cdc_acm", None, os.path.realpath(dev / "ttyACM0"))
    assert by_name["ttyUSB0"]["usb"]["vendor_id"] == "0403" and by_name["ttyUSB0"]["driver"] == "ftdi_sio"
    assert by_name["ttyACM2"]["usb"] is None  # no sysfs entry: nothing claimed
    assert by_name["ttyGS0"]["gadget"] == {"vendor_id": "1d6b", "product_id": "0104", "manufacturer": "Robot Co",
                                           "product": "Arm", "serial": "ARM0", "name": "g1", "udc": "dummy_udc.0",
                                           "state": "configured"}
    assert (by_name["ttyGS1"]["gadget"]["udc"], by_name["ttyGS1"]["gadget"]["state"]) == (None, None)
    assert all(d["held_by"] == [] for d in devices)


def test_holders_are_named_by_process(machine):
    dev, sys_root = machine
    holder = subprocess.Popen(
        [sys.executable, "-c", "import os, sys; os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); print(flush=True); "
         "sys.stdin.read()", str(dev / "ttyGS0")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "\n"  # it holds the device now
        with creader.open(str(dev / "ttyACM0")):
            _, devices, _ = _listing(dev, sys_root)
    finally:
        holder.communicate("")
    held = {os.path.basename(d["path"]): [h["pid"] for h in d["held_by"]] for d in devices}
    assert held["ttyACM0"] == [os.getpid()]
    assert held["ttyGS0"] == [holder.pid]
    assert held["ttyACM2"] == []
    [gs0] = [d for d in devices if d["path"].endswith("ttyGS0")]
    assert gs0["held_by"][0]["command"].startswith(sys.executable + " -c import os")


def test_the_table(machine):
    dev, sys_root = machine
    out = io.StringIO()
    with creader.open(str(dev / "ttyACM0")):
        assert device_list.run([], dev_root=str(dev), sys_root=str(sys_root), out=out) == 0
    lines = out.getvalue().splitlines()
    assert lines[0].split() == ["DEVICE", "USB", "ID", "MAKER", "PRODUCT", "SERIAL", "STATE", "HELD", "BY"]
    row = {line.split()[0]: line for line in lines[1:]}
    assert row[str(dev / "ttyACM0")].split()[1:6] == ["1234:5678", "Maker", "Probe", "SN42", "host"]
    assert f"{os.getpid()} (" in row[str(dev / "ttyACM0")]
    assert "gadget g1 on dummy_udc.0: configured" in row[str(dev / "ttyGS0")]
    assert "gadget g2: not bound to a controller" in row[str(dev / "ttyGS1")]
    assert row[str(dev / "ttyACM2")].split()[1:] == ["-", "-", "-", "-", "-", "free"]


def test_given_paths_join_the_list_once_and_a_bad_one_is_one_line(machine, tmp_path):
    dev, sys_root = machine
    by_id = tmp_path / "usb-Maker_Probe_SN42-if02"
    os.symlink(dev / "ttyACM0", by_id)
    (tmp_path / "file").write_text("")
    status, devices, err = _listing(dev, sys_root, str(by_id), str(tmp_path / "file"), str(tmp_path / "gone"),
                                    "/dev/null")
    assert status == 1
    assert err.splitlines() == [f"creader list: {tmp_path / 'file'}: not a character device",
                                f"creader list: {tmp_path / 'gone'}: No such file or directory",
                                "creader list: /dev/null: not a terminal (a mem device)"]
    assert len(devices) == 6  # the by-id link names ttyACM0, already listed


def test_a_given_pseudo_terminal_outside_the_candidates(tmp_path):
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        status, devices, _ = _listing(tmp_path / "nodev", tmp_path / "nosys", name)
        assert status == 0
        assert [(d["path"], d["usb"], d["gadget"]) for d in devices] == [(name, None, None)]
        assert [h["pid"] for h in devices[0]["held_by"]] == [os.getpid()]  # this test holds the slave
    finally:
        os.close(master)
        os.close(slave)


def test_none_found(tmp_path):
    out = io.StringIO()
    assert device_list.run([], dev_root=str(tmp_path), sys_root=str(tmp_path), out=out) == 0
    assert out.getvalue().startswith("no serial devices found")


def test_the_command_on_this_machine():
    proc = subprocess.run([sys.executable, "-m", "creader", "list", "--json"], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert isinstance(json.loads(proc.stdout), list)
