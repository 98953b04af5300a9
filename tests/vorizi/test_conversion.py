"""Conversion of single values: items of the iterable paths to doubles,
n_groups to a 32-bit integer, and group ids of the general path."""

import array
import math
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import OnlyIndex, double_bits
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats


def taken_in(item):
    """The double a stream takes in for `item`, with all its bits."""
    s = CyStreamStats()
    s.add_values([item])
    r = s.result()
    # min holds the value itself, unless it is a NaN, which passes no
    # comparison; the sum (0.0 + NaN) carries that one.
    if not math.isnan(r["min"]):
        return r["min"]
    return r["sum"]


def short_repr(value):
    text = repr(value)
    if type(value).__module__ == __name__ and not text.startswith(type(value).__name__):
        text = f"{type(value).__name__}({text})"  # a subclass of a builtin type
    return text[:40]


def outcome(convert, item):
    try:
        return "value", double_bits(convert(item))
    except Exception as e:  # noqa: BLE001 - the exception is what is compared
        return type(e), str(e)


class StrSub(str):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class IntSubOwnInt(int):
    """An int is taken by its value, whatever its __int__ says."""

    def __int__(self):
        return 99


class FloatReturns:
    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return f"FloatReturns({self.result!r})"

    def __float__(self):
        return self.result


class IntReturns:
    def __init__(self, result):
        self.result = result

    def __repr__(self):
        return f"IntReturns({self.result!r})"

    def __int__(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


# --- text -------------------------------------------------------------------

TEXTS = [
    " 1_000.5 ",
    "\t\n\x0b\x0c\r 2.5 \r\n",
    "+1.5",
    "-1.5",
    "1e5",
    "-1E-5",
    "nan",
    "NaN",
    "-nan",
    "+nAn",
    "inf",
    "-inf",
    "+INF",
    "infinity",
    "-InFiNiTy",
    "infinit",
    "nana",
    "in f",
    "- inf",
    "1_0",
    "1__0",
    "_1",
    "1_",
    "1_.5",
    "1._5",
    "1e1_0",
    "1_e5",
    "1e_5",
    "n_an",
    "1 _0",
    "1_ 0",
    "_",
    ".5",
    "5.",
    ".",
    "1e400",
    "-1e400",
    "1e-400",
    "-0.0",
    "0x10",
    "1e",
    "--1",
    "- 1",
    "1\x002",
    "1\x00",
    "\x00",
    "\x001",
    "",
    "   ",
    "abc",
    "1" * 5000,
    "0." + "1" * 5000,
    "1_" * 300 + "1",
    "\u0661\u0662\u0663",
    "\u00a01.5\u2003",
    "1_\u0662",
    "\x1c1.5",
]


def text_forms(text):
    raw = text.encode("utf-8")
    return [text, raw, bytearray(raw), StrSub(text)]


@pytest.mark.parametrize("item", [form for text in TEXTS for form in text_forms(text)], ids=short_repr)
def test_text_reads_as_float_does(item):
    assert outcome(taken_in, item) == outcome(float, item)


NUMBERISH = "0123456789_.eE+-nNaAiIfFtTyY \t\n\x0b\x00x\u00a0\u0661"


@given(
    st.text(alphabet=NUMBERISH, max_size=16),
    st.sampled_from(["str", "bytes"]),
)
def test_random_text_reads_as_float_does(text, form):
    item = text if form == "str" else text.encode("utf-8")
    mine, ref = outcome(taken_in, item), outcome(float, item)
    assert mine == ref
    assert mine[0] in ("value", ValueError)


# --- other objects ----------------------------------------------------------


@pytest.mark.parametrize(
    "item",
    [
        True,
        False,
        IntSub(5),
        2**53 + 1,
        -(2**1023) * 3,
        2**1100,
        FloatSub(-0.0),
        np.float64(-0.0),
        np.float32(1.5),
        np.int64(-3),
        OnlyIndex(),
        None,
        object(),
        [1.0],
    ],
    ids=short_repr,
)
def test_non_text_reads_as_float_does(item):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert outcome(taken_in, item) == outcome(float, item)


def test_float_slot_returning_float_subclass_is_taken_without_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert double_bits(taken_in(FloatReturns(FloatSub(-2.5)))) == double_bits(-2.5)


@pytest.mark.parametrize("result, type_name", [(1, "int"), ("1.0", "str")])
def test_float_slot_returning_non_float(result, type_name):
    with pytest.raises(TypeError) as info:
        taken_in(FloatReturns(result))
    assert str(info.value) == f"__float__ returned non-float (type {type_name})"


def test_failing_item_keeps_the_earlier_values():
    s = CyStreamStats()
    with pytest.raises(ValueError, match="^could not convert string to float: '1__0'$") as info:
        s.add_values([1.5, "2.5", "1__0", 4.0])
    assert isinstance(info.value.__context__, TypeError)
    r = s.result()
    assert (r["count"], r["sum"]) == (2, 4.0)


# --- n_groups: signed 32-bit ------------------------------------------------


def long_overflow_message(value):
    """The interpreter's own message for an int that does not fit 64 bits."""
    code = "l" if array.array("l").itemsize == 8 else "q"
    try:
        array.array(code, [value])
    except OverflowError as e:
        return str(e)
    raise AssertionError(f"{value} fits in 64 bits")


# Positional and keyword binding reach the conversion by different routes.
@pytest.mark.parametrize("by", ["position", "keyword"])
@pytest.mark.parametrize(
    "n, groups",
    [
        (1, 1),
        (3, 3),
        (2.9, 2),
        (True, 1),
        (IntSub(3), 3),
        (IntSubOwnInt(3), 3),
        (np.int64(4), 4),
        (np.float64(3.7), 3),
        (np.float32(2.5), 2),
        (IntReturns(5), 5),
    ],
    ids=short_repr,
)
def test_n_groups_converts(n, groups, by):
    g = CyGroupedStreamStats(n) if by == "position" else CyGroupedStreamStats(n_groups=n)
    assert list(g.to_dict()) == list(range(groups))
    assert g.result_arrays()["count"] == [0] * groups


N_GROUPS_REFUSED = [
    (0, ValueError, "n_groups must be > 0"),
    (-1, ValueError, "n_groups must be > 0"),
    (-0.5, ValueError, "n_groups must be > 0"),
    (0.5, ValueError, "n_groups must be > 0"),
    (False, ValueError, "n_groups must be > 0"),
    (-(2**31), ValueError, "n_groups must be > 0"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (IntReturns(2**31), OverflowError, "value too large to convert to int"),
    (2**63, OverflowError, long_overflow_message(2**63)),
    (2**64, OverflowError, long_overflow_message(2**64)),
    (-(2**64), OverflowError, long_overflow_message(-(2**64))),
    (IntReturns(2**64), OverflowError, long_overflow_message(2**64)),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (OnlyIndex(), TypeError, "an integer is required"),
    (IntReturns("x"), TypeError, "__int__ returned non-int (type str)"),
    (IntReturns(2.0), TypeError, "__int__ returned non-int (type float)"),
    (IntReturns(ZeroDivisionError("own")), ZeroDivisionError, "own"),
]


@pytest.mark.parametrize("by", ["position", "keyword"])
@pytest.mark.parametrize("n, error, message", N_GROUPS_REFUSED, ids=[short_repr(n) for n, _, _ in N_GROUPS_REFUSED])
def test_n_groups_refused(n, error, message, by):
    with pytest.raises(error) as info:
        CyGroupedStreamStats(n) if by == "position" else CyGroupedStreamStats(n_groups=n)
    assert type(info.value) is error
    assert str(info.value) == message


INT_SUBCLASS_WARNING = (
    "__int__ returned non-int (type IntSub).  The ability to return an instance"
    " of a strict subclass of int is deprecated, and may be removed in a future"
    " version of Python."
)


def test_int_slot_returning_int_subclass_warns_and_is_taken():
    with pytest.warns(DeprecationWarning) as record:
        g = CyGroupedStreamStats(IntReturns(IntSub(5)))
    assert [str(w.message) for w in record] == [INT_SUBCLASS_WARNING]
    assert len(g.to_dict()) == 5


def test_int_slot_subclass_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            CyGroupedStreamStats(IntReturns(IntSub(5)))
    assert str(info.value) == INT_SUBCLASS_WARNING


# --- group ids of the general path ------------------------------------------
# Ids out of range, on every path: test_grouped_add.py.


@pytest.mark.parametrize(
    "gid, group",
    [
        (2, 2),
        (1.9, 1),
        (-0.5, 0),
        ("2", 2),
        (" 3 ", 3),
        (True, 1),
        (IntSub(3), 3),
        (np.int64(3), 3),
        (np.float32(2.5), 2),
    ],
    ids=short_repr,
)
def test_group_id_converts_as_int_does(gid, group):
    g = CyGroupedStreamStats(4)
    g.add([gid], [1.5])
    assert [g.to_dict()[k]["count"] for k in range(4)] == [int(k == group) for k in range(4)]


@pytest.mark.parametrize("gid", ["2.0", "x", float("nan"), float("inf"), None, [1]], ids=short_repr)
def test_group_id_refused_as_int_refuses(gid):
    with pytest.raises(Exception) as expected:
        int(gid)
    with pytest.raises(Exception) as info:
        CyGroupedStreamStats(4).add([gid], [1.0])
    assert (type(info.value), str(info.value)) == (type(expected.value), str(expected.value))


@pytest.mark.parametrize("gid", [2**63, -(2**63) - 1, 2.0**70], ids=short_repr)
def test_group_id_beyond_64_bits(gid):
    with pytest.raises(OverflowError) as info:
        CyGroupedStreamStats(4).add([gid], [1.0])
    assert str(info.value) == long_overflow_message(int(gid))
