"""Random batches in random shapes against a pure-Python model of the update.

Each call either succeeds or raises, and either way the records afterwards
must equal, bit for bit, those of the model fed with what the rules say was
taken in: all of an accepted batch; nothing of a refused buffer or a
fast-loop length mismatch; the items before the failing one on the
iterable paths. The exception must be the one the model predicts, and one of
those the module may raise at all.
"""

import array
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import Agg, exact, exact_items

pytestmark = pytest.mark.slow

ALLOWED = (TypeError, ValueError, OverflowError, BufferError, MemoryError)

floats = st.floats(allow_nan=True, allow_infinity=True, width=64) | st.sampled_from(
    [0.0, -0.0, 1e308, -1e308, 5e-324, 1.5, -2.0]
)

# Shapes in which a batch of doubles is handed over; the refused ones raise
# before anything is taken in.
BUFFER_FORMS = ["ndarray", "strided", "reversed", "array", "memoryview"]
ITERABLE_FORMS = ["list", "tuple", "generator"]
REFUSED_FORMS = {"float32": ValueError, "readonly": ValueError, "2d": ValueError, "bytes": BufferError}
BAD_ITEMS = [("x", ValueError), (None, TypeError), (2**1100, OverflowError)]


def as_item(x, how):
    """x as an item of an iterable that float() reads as the very same double."""
    if how == "np":
        return np.float64(x)
    if how == "str":
        return repr(x)
    if how == "int" and math.isfinite(x) and x.is_integer() and abs(x) < 2**53:
        return int(x)
    return x


def make_values(form, xs):
    if form == "ndarray":
        return np.array(xs, dtype=np.float64)
    if form == "strided":
        a = np.zeros(2 * len(xs))
        a[::2] = xs
        return a[::2]
    if form == "reversed":
        return np.array(xs[::-1], dtype=np.float64)[::-1]
    if form == "array":
        return array.array("d", xs)
    if form == "memoryview":
        return memoryview(array.array("d", xs))
    if form == "float32":
        with np.errstate(over="ignore"):
            return np.array(xs, dtype=np.float32)
    if form == "readonly":
        a = np.array(xs, dtype=np.float64)
        a.flags.writeable = False
        return a
    if form == "2d":
        return np.array(xs, dtype=np.float64).reshape(-1, 1)
    if form == "bytes":
        return np.array(xs, dtype=np.float64).tobytes()
    raise AssertionError(form)


@st.composite
def value_batches(draw):
    """(object to pass, items as iteration would see them, refusal or None)."""
    xs = draw(st.lists(floats, max_size=12))
    form = draw(st.sampled_from(BUFFER_FORMS + ITERABLE_FORMS + list(REFUSED_FORMS)))
    if form in REFUSED_FORMS:
        return make_values(form, xs), None, REFUSED_FORMS[form]
    if form in BUFFER_FORMS:
        return make_values(form, xs), list(xs), None
    items = [as_item(x, draw(st.sampled_from(["float", "np", "str", "int"]))) for x in xs]
    if draw(st.booleans()):
        bad, _ = draw(st.sampled_from(BAD_ITEMS))
        items.insert(draw(st.integers(0, len(items))), bad)
    obj = {"list": list, "tuple": tuple, "generator": iter}[form](items)
    return obj, items, None


def float_outcome(item):
    try:
        return float(item), None
    except ALLOWED as e:
        return None, type(e)


def stream_model(agg, items, refusal):
    """Feeds the model as add_values must; returns the exception class or None."""
    if refusal is not None:
        return refusal
    for item in items:
        x, error = float_outcome(item)
        if error is not None:
            return error
        agg.add(x)
    return None


def outcome(call):
    try:
        call()
    except ALLOWED as e:
        return type(e)
    return None


@settings(max_examples=400, deadline=None)
@given(st.lists(value_batches(), min_size=1, max_size=5), st.data())
def test_stream_calls_match_the_model(batches, data):
    s, model = CyStreamStats(), Agg()
    other, other_model = CyStreamStats(), Agg()
    for obj, items, refusal in batches:
        target, target_model = (s, model) if data.draw(st.booleans()) else (other, other_model)
        expected = stream_model(target_model, items, refusal)
        assert outcome(lambda: target.add_values(obj)) is expected
        assert exact_items(target.result()) == exact_items(target_model.result())
    s.merge(other)
    model.merge(other_model)
    assert exact_items(s.result()) == exact_items(model.result())


# --- grouped ------------------------------------------------------------------------

ID_BUFFERS = ["int32", "int64", "int64 reversed"]
ID_ITERABLES = ["list", "tuple", "float list"]
ID_REFUSED = {"bytes": BufferError, "float64": ValueError}


def make_ids(form, ids):
    if form == "int32":
        return np.array(ids, dtype=np.int32)
    if form == "int64":
        return np.array(ids, dtype=np.int64)
    if form == "int64 reversed":
        return np.array(ids[::-1], dtype=np.int64)[::-1]
    if form == "list":
        return list(ids)
    if form == "tuple":
        return tuple(ids)
    if form == "float list":
        # int() truncates toward zero: -0.5 is id 0, 2.5 is id 2.
        return [i + 0.5 for i in ids]
    if form == "bytes":
        return bytes(max(i, 0) % 256 for i in ids)
    if form == "float64":
        return np.array(ids, dtype=np.float64)
    raise AssertionError(form)


def general_model(aggs, id_items, val_items):
    ng = len(aggs)
    for i in range(max(len(id_items), len(val_items))):
        if i >= len(id_items) or i >= len(val_items):
            return ValueError
        gid = int(id_items[i])
        if not 0 <= gid < ng:
            return ValueError
        x, error = float_outcome(val_items[i])
        if error is not None:
            return error
        aggs[gid].add(x)
    return None


def grouped_model(aggs, id_form, ids_obj, ids, values):
    """Feeds the model as add must; returns the exception class or None."""
    obj, items, refusal = values
    if refusal is not None:
        return refusal
    if isinstance(obj, (np.ndarray, array.array, memoryview)):
        if id_form in ID_REFUSED:
            return ID_REFUSED[id_form]
        if id_form in ID_BUFFERS:
            if len(ids) != len(items):
                return ValueError
            for gid, x in zip(ids, items):
                if not 0 <= gid < len(aggs):
                    return ValueError
                aggs[gid].add(x)
            return None
    return general_model(aggs, list(ids_obj), items)


@settings(max_examples=400, deadline=None)
@given(
    st.integers(1, 4),
    st.lists(
        st.tuples(
            st.sampled_from(ID_BUFFERS + ID_ITERABLES + list(ID_REFUSED)),
            st.integers(-1, 4),
            st.integers(-1, 1),
            value_batches(),
        ),
        min_size=1,
        max_size=4,
    ),
    st.data(),
)
def test_grouped_calls_match_the_model(ng, calls, data):
    g, aggs = CyGroupedStreamStats(ng), [Agg() for _ in range(ng)]
    for id_form, bad_at, length_delta, values in calls:
        obj, items, refusal = values
        n = len(items) if items is not None else 3
        ids = data.draw(
            st.lists(st.integers(0, ng - 1), min_size=max(n + length_delta, 0), max_size=max(n + length_delta, 0))
        )
        if 0 <= bad_at < len(ids):
            ids[bad_at] = data.draw(st.sampled_from([-1, ng, -(2**31), 2**31 - 1]))
        ids_obj = make_ids(id_form, ids)
        expected = grouped_model(aggs, id_form, ids_obj, ids, values)
        assert outcome(lambda: g.add(ids_obj, obj)) is expected
        arrays = g.result_arrays()
        for k, agg in enumerate(aggs):
            want = agg.result(empty=math.nan)
            assert [exact(arrays[key][k]) for key in want] == [exact(v) for v in want.values()]
