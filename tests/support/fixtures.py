"""Fixtures every suite gets; tests/conftest.py registers this module."""

from __future__ import annotations

import pytest


@pytest.fixture
def reader_factory():
    """Makes Readers and makes sure each is stopped when the test ends."""
    import _creader

    made = []

    def make(path, **kwargs):
        r = _creader.Reader(path, **kwargs)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()
