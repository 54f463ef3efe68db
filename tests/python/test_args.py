"""The package's argument checks take what the native module takes.

The binding reads an integer argument as an int or an object with
``__index__``, never truncating through ``__int__``; ``_args`` must agree,
or a value that works on ``_creader.Reader`` fails on ``creader.open``.
Both refuse a bool: True as a depth is surely a mistake.
"""

from __future__ import annotations

import decimal
import enum
import fractions
import math

import _creader
import numpy as np
import pytest

from creader import _args
from creader.session import MAX_COALESCE_S, ReaderSession


class Color(enum.IntEnum):
    RED = 7


class IndexOnly:
    def __index__(self) -> int:
        return 9


class IntOnly:
    def __int__(self) -> int:
        return 9


class BrokenIndex:
    def __index__(self) -> int:
        raise TypeError("no")


def _binding_takes(value: object) -> bool:
    """Whether the binding takes ``value`` as a seq (a uint32)."""
    try:
        _creader.encode(0, value, 0, b"")  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


# (value, what check_int("seq", value, 0, UINT32_MAX) gives: an int, or the error)
SEQ_CASES = [
    (5, 5),
    (0, 0),
    (_args.UINT32_MAX, _args.UINT32_MAX),
    (np.uint32(_args.UINT32_MAX), _args.UINT32_MAX),
    (np.int64(12), 12),
    (np.uint8(3), 3),
    (Color.RED, 7),
    (IndexOnly(), 9),
    (-1, ValueError),
    (1 << 32, ValueError),
    (np.int64(-1), ValueError),
    (1.0, TypeError),
    (np.float64(1.0), TypeError),
    (decimal.Decimal(1), TypeError),
    (fractions.Fraction(1), TypeError),
    ("1", TypeError),
    (None, TypeError),
    (IntOnly(), TypeError),
    (BrokenIndex(), TypeError),
    (True, TypeError),
    (False, TypeError),
    (np.bool_(True), TypeError),
]


@pytest.mark.parametrize(("value", "expected"), SEQ_CASES, ids=[f"{type(v).__name__}:{v!r:.20}" for v, _ in SEQ_CASES])
def test_check_int_takes_what_the_binding_takes(value, expected):
    if isinstance(expected, int):
        got = _args.check_int("seq", value, 0, _args.UINT32_MAX)
        assert got == expected and type(got) is int
    else:
        with pytest.raises(expected, match="seq must be"):
            _args.check_int("seq", value, 0, _args.UINT32_MAX)
    assert _binding_takes(value) == isinstance(expected, int)


# (value, whether a flag takes it): a bool or a NumPy bool, never a value
# that only converts to one (None as ``exclusive`` would share the device).
FLAG_CASES = [
    (True, True), (False, True), (np.bool_(True), True), (np.bool_(False), True),
    (None, False), (0, False), (1, False), (np.int64(1), False), ("yes", False), ([], False),
]


@pytest.mark.parametrize(("value", "taken"), FLAG_CASES, ids=[f"{type(v).__name__}:{v!r}" for v, _ in FLAG_CASES])
def test_check_bool_takes_what_the_binding_takes(tmp_path, value, taken):
    if taken:
        assert _args.check_bool("exclusive", value) is bool(value)
    else:
        with pytest.raises(TypeError, match="exclusive must be a bool"):
            _args.check_bool("exclusive", value)
    try:
        _creader.Reader(str(tmp_path / "absent"), exclusive=value)
    except TypeError:
        binding_takes = False
    else:
        binding_takes = True
    assert binding_takes == taken


SECONDS_CASES = [
    (np.int64(2), 2.0), (Color.RED, 7.0), (np.float64(0.5), 0.5), (1 << 2000, math.inf),
    (True, TypeError), (decimal.Decimal("0.5"), TypeError), (np.int64(-1), ValueError),
]


@pytest.mark.parametrize(("value", "expected"), SECONDS_CASES, ids=[type(v).__name__ for v, _ in SECONDS_CASES])
def test_seconds_take_the_same_integers(value, expected):
    if isinstance(expected, float):
        assert _args.check_seconds("timeout", value, allow_none=False) == expected
    else:
        with pytest.raises(expected, match="timeout must be"):
            _args.check_seconds("timeout", value, allow_none=False)


def test_the_coalesce_bound_is_the_bindings(tmp_path):
    # The package's bound, in the binding's unit, is the largest the binding takes.
    bound_us = math.ceil(MAX_COALESCE_S * 1e6)
    assert bound_us == _creader.MAX_COALESCE_US
    _creader.Reader(str(tmp_path / "absent"), coalesce_us=bound_us)
    with pytest.raises(ValueError, match="coalesce_us must be from 0 to"):
        _creader.Reader(str(tmp_path / "absent"), coalesce_us=bound_us + 1)
    with pytest.raises(ValueError, match="coalesce must be at most"):
        ReaderSession(str(tmp_path / "absent"), coalesce=MAX_COALESCE_S * (1 + 1e-9))
    ReaderSession(str(tmp_path / "absent"), coalesce=MAX_COALESCE_S).stop()
