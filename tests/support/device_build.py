"""Builds the device library's host shim and firmware images for the tests.

The library is compiled from device/src as a user copies it: its .c files and
its one header, no build system of the project's.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEVICE = ROOT / "device"
LIBRARY_SOURCES = sorted((DEVICE / "src").glob("*.c"))
INCLUDE = DEVICE / "include"
SHIM = ROOT / "tests" / "device" / "crd_shim.c"

WARNINGS = ["-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wshadow", "-Werror"]


def host_cc() -> str:
    return os.environ.get("CC", "cc")


def build_shim(out_dir: pathlib.Path, *, crc_table: bool = False, extra: list[str] | None = None) -> ctypes.CDLL:
    """The library and the batch shim as one shared object, loaded."""
    name = f"libcrd_shim_{'table' if crc_table else 'bitwise'}.so"
    target = out_dir / name
    subprocess.run(
        [host_cc(), *WARNINGS, "-O2", "-shared", "-fPIC", f"-DCRD_CRC_TABLE={int(crc_table)}",
         f"-I{INCLUDE}", *(extra or []), *map(str, LIBRARY_SOURCES), str(SHIM), "-o", str(target)],
        check=True,
    )
    lib = ctypes.CDLL(str(target))
    size_t, p = ctypes.c_size_t, ctypes.c_char_p
    lib.shim_encode.argtypes = [p, size_t, ctypes.c_int, p, size_t]
    lib.shim_encode.restype = size_t
    lib.shim_encode_into.argtypes = [p, p, size_t]
    lib.shim_encode_into.restype = size_t
    lib.shim_encode_refusing.argtypes = [p, size_t, size_t, p, size_t, ctypes.POINTER(ctypes.c_int)]
    lib.shim_encode_refusing.restype = size_t
    lib.shim_decode.argtypes = [p, size_t, size_t, size_t, p, size_t, ctypes.POINTER(ctypes.c_uint32)]
    lib.shim_decode.restype = size_t
    return lib


def arm_tools() -> dict[str, str] | None:
    """Paths of the cross compiler, size tool and emulator, or None if one is missing."""
    tools = {
        "cc": shutil.which("arm-none-eabi-gcc"),
        "size": shutil.which("arm-none-eabi-size"),
        "qemu": shutil.which("qemu-system-arm"),
    }
    return None if None in tools.values() else tools  # type: ignore[return-value]
