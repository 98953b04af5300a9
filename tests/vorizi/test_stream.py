"""CyStreamStats: the record's arithmetic, merge, result and add_values."""

import array
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import INF, NAN, bits, fed
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import Agg as Record


def merged(left, right):
    a = Record(left)
    a.merge(Record(right))
    return a


EMPTY = {"count": 0, "sum": 0.0, "mean": None, "min": None, "max": None, "var": None, "std": None}


def test_result_of_a_new_instance():
    r = CyStreamStats().result()
    assert list(r) == ["count", "sum", "mean", "min", "max", "var", "std"]
    assert bits(r) == bits(EMPTY)
    assert type(r["count"]) is int


@pytest.mark.parametrize(
    "values, expected",
    [
        (
            [1.0, 2.0, 3.0, 4.0],
            {"count": 4, "sum": 10.0, "mean": 2.5, "min": 1.0, "max": 4.0, "var": 1.25, "std": 1.118033988749895},
        ),
        ([3.0], {"count": 1, "sum": 3.0, "mean": 3.0, "min": 3.0, "max": 3.0, "var": 0.0, "std": 0.0}),
        ([NAN, 2.0], {"count": 2, "sum": NAN, "mean": NAN, "min": 2.0, "max": 2.0, "var": NAN, "std": NAN}),
        ([NAN, NAN], {"count": 2, "sum": NAN, "mean": NAN, "min": NAN, "max": NAN, "var": NAN, "std": NAN}),
        ([INF], {"count": 1, "sum": INF, "mean": INF, "min": INF, "max": INF, "var": NAN, "std": NAN}),
        ([-INF], {"count": 1, "sum": -INF, "mean": -INF, "min": -INF, "max": -INF, "var": NAN, "std": NAN}),
        # An infinite mean stays for finite values and the same infinity, and
        # turns NaN for the opposite one, whatever the order.
        ([INF, 5.0], {"count": 2, "sum": INF, "mean": INF, "min": 5.0, "max": INF, "var": NAN, "std": NAN}),
        ([5.0, INF], {"count": 2, "sum": INF, "mean": INF, "min": 5.0, "max": INF, "var": NAN, "std": NAN}),
        ([-INF, -INF, 1.0], {"count": 3, "sum": -INF, "mean": -INF, "min": -INF, "max": 1.0, "var": NAN, "std": NAN}),
        ([INF, -INF], {"count": 2, "sum": NAN, "mean": NAN, "min": -INF, "max": INF, "var": NAN, "std": NAN}),
        ([INF, NAN, 1.0], {"count": 3, "sum": NAN, "mean": NAN, "min": 1.0, "max": INF, "var": NAN, "std": NAN}),
        # Differences that overflow stay as they are: the mean is inf, and m2
        # is -inf, which the variance's clamp makes 0.0.
        ([-1e308, 1e308], {"count": 2, "sum": 0.0, "mean": INF, "min": -1e308, "max": 1e308, "var": 0.0, "std": 0.0}),
        # Strict comparisons keep the first of equal values.
        ([-0.0, 0.0], {"count": 2, "sum": 0.0, "mean": 0.0, "min": -0.0, "max": -0.0, "var": 0.0, "std": 0.0}),
    ],
    ids=[
        "1-4",
        "single",
        "nan-first",
        "only-nan",
        "inf",
        "-inf",
        "inf-then-finite",
        "finite-then-inf",
        "-inf-twice-then-finite",
        "inf-then-minus-inf",
        "inf-then-nan",
        "overflowing-delta",
        "signed-zeros",
    ],
)
def test_statistics(values, expected):
    got = fed(np.array(values)).result()
    assert bits(got) == bits(expected)
    assert bits(got) == bits(Record(values).result())


# --- merge -------------------------------------------------------------------


@pytest.mark.parametrize(
    "left, right",
    [
        ([1.0, 2.0], [3.0, 4.0]),
        ([3.0, 4.0], [1.0, 2.0]),
        ([], [5.0, -1.0]),
        ([5.0, -1.0], []),
        ([], []),
        ([NAN], [1.0]),
        ([1e308, -1e308], [1e-308]),
    ],
)
def test_merge_matches_the_model(left, right):
    a, b = fed(left), fed(right)
    before = b.result()
    assert a.merge(b) is None
    assert bits(a.result()) == bits(merged(left, right).result())
    assert bits(b.result()) == bits(before)


def test_merge_of_halves_equals_one_stream():
    a, b = fed([1.0, 2.0]), fed([3.0, 4.0])
    a.merge(b)
    assert bits(a.result()) == bits(fed([1.0, 2.0, 3.0, 4.0]).result())


def test_merge_into_empty_keeps_an_all_nan_stream_without_extremes():
    a = CyStreamStats()
    a.merge(fed([NAN]))
    r = a.result()
    assert r["count"] == 1 and math.isnan(r["min"]) and math.isnan(r["max"])
    a.merge(fed([2.0]))
    assert (a.result()["min"], a.result()["max"]) == (2.0, 2.0)


def test_self_merge_doubles():
    s = fed([1.0, 2.0, 3.0])
    s.merge(s)
    assert bits(s.result()) == bits(merged([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]).result())
    assert s.result()["count"] == 6 and s.result()["sum"] == 12.0 and s.result()["mean"] == 2.0


@pytest.mark.parametrize("other", [None, 1, CyGroupedStreamStats(1), [1.0]], ids=repr)
def test_merge_refuses_other_types(other):
    s = fed([1.0])
    with pytest.raises(TypeError, match="^other must be StreamStats$"):
        s.merge(other)
    assert s.result()["count"] == 1


def test_merge_takes_subclasses_and_ignores_instance_check_hooks():
    class Sub(CyStreamStats):
        pass

    class Liar:
        __class__ = CyStreamStats  # isinstance() is fooled, merge is not

    s = CyStreamStats()
    s.merge(other=fed([2.0]))
    sub = Sub()
    sub.add_values([3.0])
    s.merge(sub)
    assert s.result()["count"] == 2
    assert isinstance(Liar(), CyStreamStats)
    with pytest.raises(TypeError, match="other must be StreamStats"):
        s.merge(Liar())


def test_result_is_fresh_each_call():
    s = fed([1.0])
    r1, r2 = s.result(), s.result()
    assert r1 == r2 and r1 is not r2
    r1["count"] = 99
    assert s.result()["count"] == 1


# --- add_values: the buffer path ---------------------------------------------------

BASE = [1.0, 2.0, 3.0, 4.0]
FOUR = {"count": 4, "sum": 10.0, "mean": 2.5, "min": 1.0, "max": 4.0, "var": 1.25, "std": 1.118033988749895}


@pytest.mark.parametrize(
    "make",
    [
        lambda: list(BASE),
        lambda: (1, 2, 3, 4),
        lambda: np.array(BASE),
        lambda: memoryview(np.array(BASE)),
        lambda: array.array("d", BASE),
        lambda: (x for x in BASE),
        lambda: np.array(BASE[::-1])[::-1],
        lambda: np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0, 4.0])[::2],
        lambda: "1234",
    ],
    ids=["list", "int-tuple", "ndarray", "memoryview", "array", "generator", "reversed", "strided", "str"],
)
def test_every_input_form_gives_the_same_bits(make):
    assert bits(fed(make()).result()) == bits(FOUR)


def test_views_are_read_in_view_order():
    base = np.array([5.0, -1.0, 7.0, 0.5, 3.0])
    for view in (base[::-1], base[::2], base[1::3], base[::-2]):
        assert bits(fed(view).result()) == bits(Record(view.tolist()).result())


def test_zero_stride_buffer_repeats_its_element():
    view = np.lib.stride_tricks.as_strided(np.array([2.5]), shape=(3,), strides=(0,))
    assert bits(fed(view).result()) == bits(Record([2.5, 2.5, 2.5]).result())


@pytest.mark.parametrize("values", [None, [], np.array([], dtype=np.float64), ()], ids=repr)
def test_empty_inputs_change_nothing(values):
    s = fed([1.5])
    before = s.result()
    assert s.add_values(values) is None
    assert bits(s.result()) == bits(before)


# Buffers refused without a fallback to iteration: test_buffers.py.


def test_buffer_path_equals_list_path_for_random_values():
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.normal(1e8, 1.0, 5000), rng.standard_cauchy(5000), [NAN, INF, -0.0]])
    rng.shuffle(x)
    assert bits(fed(x).result()) == bits(fed(x.tolist()).result()) == bits(Record(x.tolist()).result())


finite = st.floats(allow_nan=True, allow_infinity=True, width=64)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(finite, max_size=30), max_size=6))
def test_batches_and_merges_match_the_model(batches):
    whole = CyStreamStats()
    model = Record()
    merged = CyStreamStats()
    merged_model = Record()
    for b in batches:
        whole.add_values(np.array(b, dtype=np.float64))
        for x in b:
            model.add(x)
        part = fed(b)
        merged.merge(part)
        merged_model.merge(Record(b))
    assert bits(whole.result()) == bits(model.result())
    assert bits(merged.result()) == bits(merged_model.result())


# --- add_values: the fallback path ---------------------------------------------


def test_fallback_error_carries_the_buffer_refusal_as_context():
    s = CyStreamStats()
    with pytest.raises(TypeError) as info:
        s.add_values(5)
    assert "not iterable" in str(info.value)
    assert isinstance(info.value.__context__, TypeError)
    assert "bytes-like" in str(info.value.__context__) or "buffer" in str(info.value.__context__)

    with pytest.raises(ValueError) as info:
        s.add_values([1, "x", 3])
    assert str(info.value) == "could not convert string to float: 'x'"
    assert isinstance(info.value.__context__, TypeError)
    assert s.result()["count"] == 1


def test_successful_fallback_leaves_no_exception_behind():
    import sys

    s = CyStreamStats()
    s.add_values([1.0, 2.0])
    assert sys.exc_info() == (None, None, None)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        s.add_values([3.0])
        assert sys.exc_info()[1] is outer


def test_str_is_walked_character_by_character():
    s = CyStreamStats()
    with pytest.raises(ValueError, match=r"could not convert string to float: '\.'"):
        s.add_values("1.5")
    assert s.result()["count"] == 1


def test_values_before_a_failing_item_stay():
    def gen():
        yield 1.0
        yield 2.0
        raise KeyError("boom")

    s = CyStreamStats()
    with pytest.raises(KeyError):
        s.add_values(gen())
    assert s.result()["count"] == 2


class StopSub(StopIteration):
    pass


def test_stop_iteration_subclass_ends_the_walk():
    class It:
        def __init__(self):
            self.n = 0

        def __iter__(self):
            return self

        def __next__(self):
            self.n += 1
            if self.n > 2:
                raise StopSub
            return float(self.n)

    assert fed(It()).result()["count"] == 2


def test_list_shrunk_by_an_item_during_the_walk():
    values = []

    class Shrinker:
        def __float__(self):
            values.clear()  # drops the last reference to this very item
            return 7.0

    values.extend([1.0, Shrinker(), 3.0, 4.0])
    s = fed(values)
    assert s.result()["count"] == 2 and s.result()["sum"] == 8.0


def test_list_and_tuple_subclasses_use_iteration():
    class L(list):
        def __iter__(self):
            return iter([10.0])

    class T(tuple):
        def __iter__(self):
            return iter([20.0, 30.0])

    assert fed(L([1.0, 2.0])).result()["sum"] == 10.0
    assert fed(T((1.0,))).result()["sum"] == 50.0


def test_conversion_can_call_back_into_the_same_object():
    s = CyStreamStats()
    seen = []

    class Peek:
        def __float__(self):
            seen.append(s.result()["count"])
            return 1.0

    s.add_values([1.0, Peek(), Peek()])
    assert seen == [1, 2]
    assert s.result()["count"] == 3
