"""CyGroupedStreamStats.add: the choice between the fast loops and the general
path, both paths, and what the read-outs report for the groups they fed."""

import array
import builtins
import itertools
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import merovant._vorizi as vorizi
from helpers import INF, NAN, OnlyIndex, counts, expected, models, read_only, records
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import KEYS, exact, exact_items

LENGTH = "group_ids and values must have the same length"


# --- input forms ------------------------------------------------------------
# Each builds one input from a list of items. The strided forms put a filler
# between the elements that would show up (a bad id, a huge value) if the
# stride were ignored.


def strided(dtype, filler):
    def make(items):
        a = np.full(2 * len(items) + 1, filler, dtype=dtype)
        a[1::2] = items
        return a[1::2]

    return make


def backwards(dtype):
    return lambda items: np.array(items[::-1], dtype=dtype)[::-1]


ID_FORMS = {
    "int32": lambda ids: np.array(ids, dtype=np.int32),
    "int64": lambda ids: np.array(ids, dtype=np.int64),
    "int32-strided": strided(np.int32, -1),
    "int64-backwards": backwards(np.int64),
    "array-q": lambda ids: array.array("q", ids),
    "memoryview-i": lambda ids: memoryview(array.array("i", ids)),
    "list": list,
    "iterator": lambda ids: iter(list(ids)),
}

VALUE_FORMS = {
    "float64": lambda vals: np.array(vals, dtype=np.float64),
    "float64-strided": strided(np.float64, 1e300),
    "float64-backwards": backwards(np.float64),
    "array-d": lambda vals: array.array("d", vals),
    "list": list,
    "tuple": tuple,
}

# Rounding, signed zeros, NaN and the extremes, spread over three of four
# groups; group 3 stays empty.
TRICKY = [
    (0, 1.5),
    (2, -0.0),
    (1, NAN),
    (2, 0.0),
    (0, 1e308),
    (2, 5e-324),
    (0, 1e308),
    (1, 2.0),
    (2, -INF),
    (0, 0.1),
    (0, 0.2),
    (1, -1e-300),
]


@pytest.mark.parametrize("value_form", VALUE_FORMS)
@pytest.mark.parametrize("id_form", ID_FORMS)
def test_every_input_form_gives_the_model_records(id_form, value_form):
    # Buffer pairs take a fast loop, the rest the general path; all end bit for
    # bit where the model does.
    ids, vals = map(list, zip(*TRICKY))
    g = CyGroupedStreamStats(4)
    assert g.add(ID_FORMS[id_form](ids), VALUE_FORMS[value_form](vals)) is None
    assert records(g) == expected(4, TRICKY)


def test_zero_strides_read_one_element_again_and_again():
    ids = np.lib.stride_tricks.as_strided(np.array([1], dtype=np.int64), shape=(3,), strides=(0,))
    vals = np.lib.stride_tricks.as_strided(np.array([2.5]), shape=(3,), strides=(0,))
    g = CyGroupedStreamStats(2)
    g.add(ids, vals)
    assert records(g) == expected(2, [(1, 2.5)] * 3)


# --- choosing the path --------------------------------------------------------

# Values refused as a buffer reach the caller before the ids are looked at:
# test_buffers.py, for add and add_values alike.


@pytest.mark.parametrize(
    "ids, error, message",
    [
        (np.array([0.0, 1.0]), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
        (np.array([0, 1], dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'float'"),
        (
            np.array([0, 1], dtype=np.uint8),
            ValueError,
            "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned char'",
        ),
        (np.array([0, 1], dtype=np.int16), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'short'"),
        (
            np.array([0, 1], dtype=np.uint32),
            ValueError,
            "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned int'",
        ),
        (
            np.array([0, 1], dtype=np.uint64),
            ValueError,
            "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned long'",
        ),
        (bytearray(2), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned char'"),
        (np.zeros((2, 1), dtype=np.int32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # NumPy refuses the writable request before any format is seen: the
        # int32 attempt's ValueError is dropped, the int64 one's is raised.
        (read_only(np.array([0, 1], dtype=np.int32)), ValueError, "buffer source array is read-only"),
        (read_only(np.array([0, 1], dtype=np.int64)), ValueError, "buffer source array is read-only"),
        # BufferError already ends the int32 attempt.
        (bytes(8), BufferError, "Object is not writable."),
        (
            memoryview(np.array([0, 1], dtype=np.int32)).toreadonly(),
            BufferError,
            "memoryview: underlying buffer is not writable",
        ),
    ],
    ids=[
        "float64",
        "float32",
        "uint8",
        "int16",
        "uint32",
        "uint64",
        "bytearray",
        "2-D",
        "read-only-int32",
        "read-only-int64",
        "bytes",
        "read-only-memoryview",
    ],
)
def test_ids_refusal_reaches_the_caller(ids, error, message):
    g = CyGroupedStreamStats(2)
    with pytest.raises(error) as info:
        g.add(ids, np.array([1.0, 2.0]))
    assert type(info.value) is error and str(info.value) == message
    # The refusal of the int32 attempt was dropped, not chained.
    assert info.value.__context__ is None
    assert counts(g) == [0, 0]


@pytest.mark.parametrize("dtype", [np.float64, np.uint8, np.int16])
def test_refused_id_buffers_given_as_lists_take_the_general_path(dtype):
    ids = np.array([1.9, 0.5, 1.0]).astype(dtype).tolist()
    g = CyGroupedStreamStats(2)
    g.add(ids, np.array([1.0, 2.0, 3.0]))
    assert records(g) == expected(2, [(int(i), x) for i, x in zip(ids, [1.0, 2.0, 3.0])])


class NoBuffer(TypeError):
    pass


class ScriptedExporter:
    """Answers each buffer request with the next outcome: an exception to
    raise, or the name of a buffer to export. Iterated, it yields `items`."""

    BUFFERS = {
        "f64": lambda: np.array([1.0, 2.0]),
        "i32": lambda: np.array([0, 1], dtype=np.int32),
        "i64": lambda: np.array([0, 1], dtype=np.int64),
    }

    def __init__(self, outcomes, items):
        self.outcomes = list(outcomes)
        self.items = items
        self.requests = 0
        self.releases = 0

    def __buffer__(self, flags):
        outcome = self.outcomes[self.requests]
        self.requests += 1
        if isinstance(outcome, BaseException):
            raise outcome
        return memoryview(self.BUFFERS[outcome]())

    def __release_buffer__(self, view):
        self.releases += 1

    def __iter__(self):
        return iter(self.items)

    def exported(self):
        return sum(not isinstance(o, BaseException) for o in self.outcomes[: self.requests])


BUFFER_PAIRS = [(0, 1.0), (1, 2.0)]  # the two buffers, paired
ITEM_PAIRS = [(1, 5.0), (1, 6.0)]  # both exporters iterated
ID_ITEM_PAIRS = [(1, 1.0), (1, 2.0)]  # the ids iterated, the values buffer read


@pytest.mark.parametrize(
    "value_outcomes, id_outcomes, outcome, requests",
    [
        # values first: TypeError (or a subclass) alone goes to the general
        # path, over both objects as they are; ids are not asked for a buffer.
        ([TypeError("no buffer")], [], ITEM_PAIRS, (1, 0)),
        ([NoBuffer("no buffer")], [], ITEM_PAIRS, (1, 0)),
        ([ValueError("values")], [], "values refusal", (1, 0)),
        ([BufferError("values")], [], "values refusal", (1, 0)),
        ([KeyError("values")], [], "values refusal", (1, 0)),
        # ids as int32, then as int64.
        (["f64"], ["i32"], BUFFER_PAIRS, (1, 1)),
        (["f64"], ["i64", "i64"], BUFFER_PAIRS, (1, 2)),
        (["f64"], [UnicodeError("int32"), "i64"], BUFFER_PAIRS, (1, 2)),
        (["f64"], [NoBuffer("int32"), "i64"], BUFFER_PAIRS, (1, 2)),
        (["f64"], [BufferError("int32")], "ids refusal", (1, 1)),
        (["f64"], [KeyError("int32")], "ids refusal", (1, 1)),
        (["f64"], [ValueError("int32"), ValueError("int64")], "ids refusal", (1, 2)),
        (["f64"], [TypeError("int32"), BufferError("int64")], "ids refusal", (1, 2)),
        (["f64"], ["f64", UnicodeError("int64")], "ids refusal", (1, 2)),
        # ...and TypeError at int64: the ids iterated, the values buffer read.
        (["f64"], [ValueError("int32"), TypeError("int64")], ID_ITEM_PAIRS, (1, 2)),
        (["f64"], [TypeError("int32"), NoBuffer("int64")], ID_ITEM_PAIRS, (1, 2)),
    ],
)
def test_path_choice(value_outcomes, id_outcomes, outcome, requests):
    values = ScriptedExporter(value_outcomes, [5.0, 6.0])
    ids = ScriptedExporter(id_outcomes, [1, 1])
    g = CyGroupedStreamStats(2)
    if isinstance(outcome, str):
        refused = values if outcome == "values refusal" else ids
        with pytest.raises(BaseException) as info:
            g.add(ids, values)
        assert info.value is refused.outcomes[refused.requests - 1]
        assert info.value.__context__ is None
        outcome = []
    else:
        g.add(ids, values)
    assert records(g) == expected(2, outcome)
    assert (values.requests, ids.requests) == requests
    # Every buffer taken was given back by the end of the call.
    assert (values.releases, ids.releases) == (values.exported(), ids.exported())


# --- fast loop ----------------------------------------------------------------


@pytest.mark.parametrize(
    "ids, values",
    [
        (np.array([0, 9, 1], dtype=np.int32), np.arange(4.0)),
        (np.array([-1, 0, 1, 2], dtype=np.int64), np.arange(3.0)),
        (array.array("q", [0, 5]), np.arange(1.0)),
        (None, np.arange(2.0)),
        (np.array([0], dtype=np.int32), None),
    ],
    ids=["int32-short", "int64-long", "array-q", "ids-None", "values-None"],
)
def test_fast_length_mismatch_adds_nothing(ids, values):
    # Found before the first pair, even where an id is out of range.
    g = CyGroupedStreamStats(4)
    with pytest.raises(ValueError) as info:
        g.add(ids, values)
    assert str(info.value) == LENGTH
    assert counts(g) == [0, 0, 0, 0]


# --- ids out of range, on every path --------------------------------------------

OUT_OF_RANGE = [
    (4, "group id 4 out of range [0, 4)"),
    (-1, "group id -1 out of range [0, 4)"),
    (-(2**31), "group id -2147483648 out of range [0, 4)"),
    (2**31 - 1, "group id 2147483647 out of range [0, 4)"),
    (2**40, "group id 1099511627776 out of range [0, 4)"),
    # Above 2**32: a check on the low 32 bits alone would pass it.
    (2**32 + 1, "group id 4294967297 out of range [0, 4)"),
    (-(2**63), "group id -9223372036854775808 out of range [0, 4)"),
    (2**63 - 1, "group id 9223372036854775807 out of range [0, 4)"),
    # The general path takes an id through __index__.
    (OnlyIndex(), "group id 7 out of range [0, 4)"),
]


def out_of_range_cases():
    """Each bad id on the paths that can carry it: the int32 and int64 loops
    and the general path."""
    for bad, message in OUT_OF_RANGE:
        forms = ["list"]
        if type(bad) is int:
            forms.insert(0, "int64")
            if -(2**31) <= bad < 2**31:
                forms.insert(0, "int32")
        for form in forms:
            yield pytest.param(form, bad, message, id=f"{form}-{bad!r}")


@pytest.mark.parametrize("form, bad, message", list(out_of_range_cases()))
def test_out_of_range_id_keeps_the_pairs_before_it(form, bad, message):
    ids, values = [0, 1, bad, 3], [1.0, 2.0, 3.0, 4.0]
    if form != "list":
        ids, values = np.array(ids, dtype={"int32": np.int32, "int64": np.int64}[form]), np.array(values)
    g = CyGroupedStreamStats(4)
    with pytest.raises(ValueError) as info:
        g.add(ids, values)
    assert str(info.value) == message
    assert records(g) == expected(4, [(0, 1.0), (1, 2.0)])


# --- None inputs -----------------------------------------------------------------

NOT_ITERABLE = (TypeError, "'NoneType' object is not iterable")


@pytest.mark.parametrize(
    "ids, values, error",
    [
        (None, None, None),
        (None, np.zeros(0), None),
        (np.zeros(0, dtype=np.int32), None, None),
        (np.zeros(0, dtype=np.int64), np.zeros(0), None),
        ([], [], None),
        ([], np.zeros(0), None),
        (None, np.ones(1), (ValueError, LENGTH)),
        (np.zeros(2, dtype=np.int64), None, (ValueError, LENGTH)),
        # None is no buffer: the general path pairs it, and cannot.
        ([], None, NOT_ITERABLE),
        ([0], None, NOT_ITERABLE),
        (None, [], NOT_ITERABLE),
        (None, [1.0], NOT_ITERABLE),
    ],
)
def test_none_inputs(ids, values, error):
    g = CyGroupedStreamStats(2)
    if error is None:
        assert g.add(ids, values) is None
    else:
        with pytest.raises(error[0]) as info:
            g.add(ids, values)
        assert str(info.value) == error[1]
    assert counts(g) == [0, 0]


# --- general path ---------------------------------------------------------------


class Boom(Exception):
    pass


class Counting:
    """An iterator over `items` that counts the calls for a next item and
    raises the items that are exceptions."""

    def __init__(self, items):
        self.items = list(items)
        self.calls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.calls += 1
        if self.calls > len(self.items):
            raise StopIteration
        item = self.items[self.calls - 1]
        if isinstance(item, BaseException):
            raise item
        return item


@pytest.mark.parametrize(
    "ids, values, calls",
    [
        # Each step takes an id, then a value; the mismatch shows when the
        # shorter input runs out, after the complete pairs.
        ([0, 1], [1.0], (2, 2)),
        ([0], [1.0, 2.0], (2, 2)),
        ([0, 1], [1.0, 2.0, 3.0, 4.0], (3, 3)),
    ],
)
def test_general_length_mismatch_keeps_the_complete_pairs(ids, values, calls):
    g = CyGroupedStreamStats(2)
    gids, vals = Counting(ids), Counting(values)
    with pytest.raises(ValueError) as info:
        g.add(gids, vals)
    assert str(info.value) == LENGTH
    assert records(g) == expected(2, list(zip(ids, values)))
    assert (gids.calls, vals.calls) == calls


@pytest.mark.parametrize(
    "ids, values",
    [([0, 1], np.array([1.0])), ([0], np.array([1.0, 2.0])), ([0], np.zeros(0))],
)
def test_general_length_mismatch_over_a_values_buffer(ids, values):
    g = CyGroupedStreamStats(2)
    with pytest.raises(ValueError) as info:
        g.add(ids, values)
    assert str(info.value) == LENGTH
    assert records(g) == expected(2, [(0, 1.0)][: len(values)])


INT_OF = "int() argument must be a string, a bytes-like object or a real number, not "


@pytest.mark.parametrize(
    "gid, value, error, message",
    [
        # The id is checked before the value is converted.
        ("x", "y", ValueError, "invalid literal for int() with base 10: 'x'"),
        ("2.0", 1.0, ValueError, "invalid literal for int() with base 10: '2.0'"),
        (NAN, "y", ValueError, "cannot convert float NaN to integer"),
        (INF, "y", OverflowError, "cannot convert float infinity to integer"),
        (None, "y", TypeError, INT_OF + "'NoneType'"),
        # Only the call's own fill value marks an exhausted input.
        (object(), 1.0, TypeError, INT_OF + "'object'"),
        (2**64, "y", OverflowError, None),
        (9, "y", ValueError, "group id 9 out of range [0, 4)"),
        (-1, None, ValueError, "group id -1 out of range [0, 4)"),
        (-(2**63), "y", ValueError, "group id -9223372036854775808 out of range [0, 4)"),
        (1, "y", ValueError, "could not convert string to float: 'y'"),
        (1, None, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
        (1, 2**1100, OverflowError, "int too large to convert to float"),
        (Boom("ids"), 1.0, Boom, "ids"),
        (1, Boom("values"), Boom, "values"),
    ],
    ids=lambda v: "object" if type(v) is object else repr(v),
)
def test_general_failing_pair_keeps_earlier_pairs_and_takes_no_more(gid, value, error, message):
    g = CyGroupedStreamStats(4)
    gids, vals = Counting([0, gid, 0, 0]), Counting([1.0, value, 2.0, 3.0])
    with pytest.raises(error) as info:
        g.add(gids, vals)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert records(g) == expected(4, [(0, 1.0)])
    # An id that raises ends the step before its value is asked for.
    assert (gids.calls, vals.calls) == ((2, 1) if isinstance(gid, Boom) else (2, 2))


def test_general_numeric_items():
    ids = [1.9, -0.5, "2", True, np.int64(3), np.float32(2.5)]
    values = ["1.5", b"2.5", bytearray(b" -3 "), " 1_000.5 ", 7, np.float32(0.1)]
    g = CyGroupedStreamStats(4)
    g.add(ids, values)
    assert records(g) == expected(4, [(int(i), float(v)) for i, v in zip(ids, values)])


def test_general_ids_may_be_a_buffer_when_the_values_are_not():
    # A list of values goes to the general path at once; the id array is then
    # iterated like any other object.
    g = CyGroupedStreamStats(3)
    g.add(np.array([2, 0, 2], dtype=np.int32), ["1.5", "2.5", "-3"])
    assert records(g) == expected(3, [(2, 1.5), (0, 2.5), (2, -3.0)])


@pytest.mark.parametrize(
    "ids, values",
    [
        # values refused with TypeError: that refusal is being handled
        # while the general path runs.
        ([0, 1], [1.0]),
        ([9], [1.0]),
        (["x"], [1.0]),
        ([0], ["y"]),
        (Counting([Boom()]), [1.0]),
        (None, [1.0]),
    ],
)
def test_values_refusal_is_the_context_of_general_path_errors(ids, values):
    with pytest.raises(Exception) as info:
        CyGroupedStreamStats(4).add(ids, values)
    context = info.value.__context__
    assert type(context) is TypeError and context.__context__ is None


@pytest.mark.parametrize(
    "ids",
    [[0, 1], [9], ["x"], Counting([Boom()]), ScriptedExporter([ValueError("int32"), TypeError("int64")], [9])],
)
def test_id_refusals_are_not_the_context_of_general_path_errors(ids):
    with pytest.raises(Exception) as info:
        CyGroupedStreamStats(4).add(ids, np.array([1.0]))
    assert info.value.__context__ is None


def test_handled_exception_of_the_caller_is_kept():
    refusal = TypeError("no buffer")
    g = CyGroupedStreamStats(2)
    try:
        raise KeyError("outer")
    except KeyError as e:
        outer = e
        g.add([0], ScriptedExporter([TypeError("no buffer")], [1.0]))
        assert sys.exception() is outer
        with pytest.raises(ValueError) as info:
            g.add([0], ScriptedExporter([refusal], ["y"]))
        assert sys.exception() is outer
    assert info.value.__context__ is refusal and refusal.__context__ is outer
    assert records(g) == expected(2, [(0, 1.0)])


def test_values_buffer_stays_held_through_the_general_path():
    vals = array.array("d", [1.0, 2.0])
    seen = []

    def ids():
        for gid in (0, 1):
            try:
                vals.append(3.0)
            except BufferError as e:
                seen.append(str(e))
            yield gid

    g = CyGroupedStreamStats(2)
    g.add(ids(), vals)
    assert seen == ["cannot resize an array that is exporting buffers"] * 2
    vals.append(3.0)  # given back when the call returned
    assert records(g) == expected(2, [(0, 1.0), (1, 2.0)])


def test_caller_code_sees_and_keeps_updates_of_the_same_object():
    g = CyGroupedStreamStats(2)
    seen = []

    def ids():
        yield 0
        seen.append(g.to_dict()[0]["count"])
        g.add([1], [9.0])
        yield 0

    g.add(ids(), [1.0, 2.0])
    assert seen == [1]
    assert records(g) == expected(2, [(0, 1.0), (1, 9.0), (0, 2.0)])


# --- zip_longest, looked up at each call ----------------------------------------


@pytest.fixture
def zip_calls(monkeypatch):
    """Replaces the module's zip_longest with a recording wrapper; the
    monkeypatch puts the original back afterwards."""
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return itertools.zip_longest(*args, **kwargs)

    monkeypatch.setattr(vorizi, "zip_longest", wrapper)
    return calls


def test_zip_longest_is_looked_up_at_each_call(zip_calls):
    g = CyGroupedStreamStats(2)
    ids, values = [0, 1], [1.0, 2.0]
    g.add(ids, values)
    g.add(ids, np.array(values))
    g.add(np.array(ids), np.array(values))  # the fast loop pairs nothing
    assert len(zip_calls) == 2
    (args1, kw1), (args2, kw2) = zip_calls
    assert args1[0] is ids and args1[1] is values
    assert args2[0] is ids and not isinstance(args2[1], np.ndarray)
    assert list(kw1) == list(kw2) == ["fillvalue"]
    # A fresh plain object per call.
    assert type(kw1["fillvalue"]) is object and type(kw2["fillvalue"]) is object
    assert kw1["fillvalue"] is not kw2["fillvalue"]
    assert records(g) == expected(2, [(0, 1.0), (1, 2.0)] * 3)


@pytest.fixture
def no_zip_longest(monkeypatch):
    monkeypatch.delattr(vorizi, "zip_longest")
    monkeypatch.delattr(builtins, "zip_longest", raising=False)
    return monkeypatch


@pytest.mark.parametrize("values, context", [([1.0], TypeError), (np.array([1.0]), type(None))])
def test_missing_zip_longest_is_a_name_error(no_zip_longest, values, context):
    g = CyGroupedStreamStats(2)
    with pytest.raises(NameError) as info:
        g.add([0], values)
    assert str(info.value) == "name 'zip_longest' is not defined"
    assert type(info.value.__context__) is context
    g.add(np.array([1]), np.array([5.0]))  # the fast loop needs no pairing
    assert records(g) == expected(2, [(1, 5.0)])


def test_zip_longest_among_the_builtins_is_used(no_zip_longest):
    calls = []

    def builtin_zip(*args, **kwargs):
        calls.append(args)
        return itertools.zip_longest(*args, **kwargs)

    no_zip_longest.setattr(builtins, "zip_longest", builtin_zip, raising=False)
    g = CyGroupedStreamStats(2)
    g.add([1], [2.0])
    assert len(calls) == 1
    assert records(g) == expected(2, [(1, 2.0)])


def test_the_fill_value_is_compared_by_identity(monkeypatch):
    # A pairing that hands back its own fill value ends the call on the
    # length; the fill value of an earlier call is just an unconvertible id.
    fills = []

    def pairing(ids, values, fillvalue):
        fills.append(fillvalue)
        return iter([(0, 1.0), (fills[0], 1.0), (0, 2.0)])

    monkeypatch.setattr(vorizi, "zip_longest", pairing)
    g = CyGroupedStreamStats(2)
    with pytest.raises(ValueError) as info:
        g.add([], [])
    assert str(info.value) == LENGTH
    with pytest.raises(TypeError) as info:
        g.add([], [])
    assert str(info.value) == INT_OF + "'object'"
    assert records(g) == expected(2, [(0, 1.0), (0, 1.0)])


# --- the same values, every route, bit for bit ------------------------------------

values_strategy = st.one_of(
    st.floats(),
    st.sampled_from([0.0, -0.0, INF, -INF, NAN, 1e308, -1e308, 5e-324, -5e-324, 2.2250738585072014e-308]),
    st.floats(min_value=-1e6, max_value=1e6),
)


@st.composite
def fed_object(draw, ng):
    """(pairs, object fed those pairs in random batches through random
    forms of input)."""
    pairs = draw(st.lists(st.tuples(st.integers(0, ng - 1), values_strategy), max_size=30))
    cuts = sorted(draw(st.lists(st.integers(0, len(pairs)), max_size=4)))
    g = CyGroupedStreamStats(ng)
    for lo, hi in zip([0] + cuts, cuts + [len(pairs)]):
        batch = pairs[lo:hi]
        ids, vals = [p[0] for p in batch], [p[1] for p in batch]
        g.add(
            draw(st.sampled_from(list(ID_FORMS.values())))(ids), draw(st.sampled_from(list(VALUE_FORMS.values())))(vals)
        )
    return pairs, g


@settings(deadline=None)
@given(st.data())
def test_batches_match_the_model_and_single_streams(data):
    ng = data.draw(st.integers(1, 4))
    pairs, g = data.draw(fed_object(ng))
    want = models(ng, pairs)
    d, r = g.to_dict(), g.result_arrays()
    for gid in range(ng):
        assert exact_items(d[gid]) == exact_items(want[gid].result())
        assert exact_items({k: r[k][gid] for k in KEYS}) == exact_items(want[gid].result(empty=NAN))
        s = CyStreamStats()
        s.add_values([x for i, x in pairs if i == gid])
        assert exact_items(d[gid]) == exact_items(s.result())


@settings(deadline=None)
@given(st.data())
def test_merge_of_fed_objects_matches_the_model(data):
    ng = data.draw(st.integers(1, 4))
    pairs_a, a = data.draw(fed_object(ng))
    pairs_b, b = data.draw(fed_object(ng))
    want = models(ng, pairs_a)
    for left, right in zip(want, models(ng, pairs_b)):
        left.merge(right)
    before = records(b)
    a.merge(b)
    assert records(a) == [exact_items(m.result()) for m in want]
    assert records(b) == before


# --- read-outs between batches -------------------------------------------------------


def test_read_outs_between_batches_change_nothing():
    g, h = CyGroupedStreamStats(2), CyGroupedStreamStats(2)
    for obj in (g, h):
        obj.add([0, 1], [0.1, -0.0])
    d, r = g.to_dict(), g.result_arrays()
    d[0]["mean"] = 99.0
    r["mean"][0] = 99.0
    for obj in (g, h):
        obj.add(np.array([0, 1]), np.array([0.2, 5e-324]))
    assert records(g) == records(h) == expected(2, [(0, 0.1), (1, -0.0), (0, 0.2), (1, 5e-324)])
    assert [exact(v) for k in KEYS for v in g.result_arrays()[k]] == [
        exact(v) for k in KEYS for v in h.result_arrays()[k]
    ]
