"""The wheel: built and repaired by tools/build-wheel, installed into a fresh
virtual environment of the running interpreter with no compiler at hand, and used from
there for a deframe and a Reader round trip over a pseudo-terminal."""

from __future__ import annotations

import os
import platform
import subprocess
import sys
import textwrap
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Runs inside the fresh environment, from a folder outside the source tree.
USE_IT = textwrap.dedent(
    """
    import os, select, time, tty
    import _creader, creader

    assert "site-packages" in _creader.__file__, _creader.__file__
    sample = bytes.fromhex("110A080110021A0408031004616263608A00")
    frames, consumed = _creader.deframe(sample)
    assert consumed == len(sample)
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames] == [(1, 2, 3000000004, b"abc")]

    master, slave = os.openpty()
    tty.setraw(slave)
    reader = _creader.Reader(os.ttyname(slave), 64, reopen_interval_ms=500)
    reader.start()
    try:
        os.write(master, sample)
        got = []
        deadline = time.monotonic() + 10
        while not got and time.monotonic() < deadline:
            got = reader.poll_batch(100)
        assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in got] == [(1, 2, 3000000004, b"abc")]
        reader.send(7, 8, -9, b"back")
        # The Reader's first byte on a fresh terminal is a lone zero byte.
        out = b""
        back = []
        while not back and select.select([master], [], [], 10)[0]:
            out += os.read(master, 4096)
            back, _ = _creader.deframe(out)
        assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in back] == [(7, 8, -9, b"back")]
    finally:
        reader.stop()
    with creader.open(os.ttyname(slave)) as session:
        assert session.dropped() == 0
    print("wheel ok")
    """
)


def plain_env() -> dict[str, str]:
    """The environment without what tools/run-python-asan adds: the wheel is a
    release build, and the compilers and pip are not what is under test."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env


def test_wheel_installs_without_a_compiler_and_works(tmp_path):
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    build = subprocess.run([os.path.join(ROOT, "tools", "build-wheel"), "--python", version,
                            "--arch", platform.machine(), str(tmp_path / "dist")],
                           capture_output=True, text=True, timeout=900, cwd=ROOT, env=plain_env())
    assert build.returncode == 0, build.stderr[-3000:]
    wheel = build.stdout.strip().splitlines()[-1]
    name = os.path.basename(wheel)
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert name.startswith("creader-") and f"-{tag}-{tag}-manylinux" in name, name
    with zipfile.ZipFile(wheel) as z:
        files = z.namelist()
    assert any(f.startswith(f"_creader.cpython-{tag[2:]}") and f.endswith(".so") for f in files), files
    assert "creader/record.py" in files and "creader/py.typed" in files

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120,
                   env=plain_env())
    python = str(venv / "bin" / "python")
    # No compiler: anything that tried to build from source would fail.
    env = dict(plain_env(), CC="false", CXX="false", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q", "--only-binary=:all:",
                              wheel], capture_output=True, text=True, timeout=600, env=env)
    assert install.returncode == 0, install.stderr[-3000:]
    use = subprocess.run([python, "-c", USE_IT], capture_output=True, text=True, timeout=120, env=env,
                         cwd=str(tmp_path))
    assert use.returncode == 0, use.stderr
    assert use.stdout == "wheel ok\n"
