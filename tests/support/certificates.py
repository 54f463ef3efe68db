"""Certificates for mutual TLS tests, made with the openssl command: a CA,
certificates it signs, and a stranger's CA for certificates it does not.

Every certificate names 127.0.0.1 and localhost, so a peer that checks the
name of the one it connects to accepts any of them on the loopback.
"""

from __future__ import annotations

import dataclasses
import shutil
import subprocess
from pathlib import Path

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


@dataclasses.dataclass(frozen=True)
class Identity:
    """A PEM certificate, its key, and the CA a peer using it trusts."""

    ca: str
    cert: str
    key: str


def available() -> bool:
    return shutil.which("openssl") is not None


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(directory: Path, name: str) -> tuple[Path, Path]:
    """(certificate, key) of a new self-signed CA."""
    cert, key = directory / f"{name}-ca.pem", directory / f"{name}-ca.key"
    _openssl("req", "-x509", *_EC, "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={name} CA", "-days", "2",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return cert, key


def make_identity(directory: Path, name: str, signer: tuple[Path, Path], trusted_ca: Path) -> Identity:
    """A certificate for ``name`` signed by ``signer`` (a CA's certificate
    and key), for a peer that trusts ``trusted_ca``."""
    cert, key, request = directory / f"{name}.pem", directory / f"{name}.key", directory / f"{name}.csr"
    extensions = directory / f"{name}.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    _openssl("req", *_EC, "-keyout", str(key), "-out", str(request), "-subj", f"/CN={name}")
    _openssl("x509", "-req", "-in", str(request), "-CA", str(signer[0]), "-CAkey", str(signer[1]),
             "-CAcreateserial", "-days", "2", "-out", str(cert), "-extfile", str(extensions))
    return Identity(str(trusted_ca), str(cert), str(key))
