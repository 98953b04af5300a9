"""CyGroupedStreamStats: construction, release, merge and the read-outs."""

import gc
import math

import numpy as np
import pytest

from helpers import NAN, counts, double_bits, grouped, models, records, run_python
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import KEYS, exact, exact_items


# --- construction --------------------------------------------------------------

# How n_groups is converted, and which values are refused: test_conversion.py.


def test_largest_table_fails_cleanly():
    # 2**31 - 1 records pass every check; the allocator cannot supply them on
    # an ordinary machine, and the result is a MemoryError, fast.
    code = """
        from merovant._vorizi import CyGroupedStreamStats
        try:
            CyGroupedStreamStats(2**31 - 1)
        except MemoryError as e:
            print("MemoryError", repr(str(e)))
        else:
            print("built")
    """
    out = run_python(code, timeout=60).strip()
    if out == "built":
        pytest.skip("this machine could supply 100 GB")
    assert out == "MemoryError ''"


def test_new_builds_the_whole_object():
    g = CyGroupedStreamStats.__new__(CyGroupedStreamStats, 3)
    assert counts(g) == [0, 0, 0]


def test_subclass_gets_its_arguments_and_a_finaliser_only_sees_built_objects():
    seen = []

    class Sub(CyGroupedStreamStats):
        def __init__(self, n_groups, tag=None):
            self.tag = tag

        def __del__(self):
            seen.append(len(self.to_dict()))

    s = Sub(2)
    assert counts(s) == [0, 0]
    with pytest.raises(ValueError):
        Sub(0)
    with pytest.raises(TypeError):
        Sub(2, "tag")  # the creation step binds exactly one argument
    del s
    gc.collect()
    assert seen == [2]


def test_release_keeps_a_pending_exception():
    def fail_after_dropping():
        g = CyGroupedStreamStats(4)
        try:
            raise KeyError("kept")
        finally:
            del g

    with pytest.raises(KeyError, match="kept"):
        fail_after_dropping()


# --- merge ---------------------------------------------------------------------


A = [(0, 1.0), (1, 2.0), (0, 3.0), (2, float("nan"))]
B = [(1, 10.0), (1, -4.0), (2, 5.0)]


def test_merge_group_by_group():
    a, b = grouped(4, A), grouped(4, B)
    before_b = records(b)
    assert a.merge(b) is None
    expected = models(4, A)
    for agg, other in zip(expected, models(4, B)):
        agg.merge(other)
    assert records(a) == [exact_items(e.result()) for e in expected]
    assert records(b) == before_b


def test_merge_into_fresh_copies_and_empty_changes_nothing():
    a = grouped(3, A[:3])
    fresh = CyGroupedStreamStats(3)
    fresh.merge(a)
    assert records(fresh) == records(a)
    before = records(a)
    a.merge(CyGroupedStreamStats(3))
    assert records(a) == before


def test_self_merge_doubles_every_group():
    a = grouped(3, [(0, 1.0), (0, 2.0), (0, 3.0), (2, 5.0)])
    a.merge(a)
    d = a.to_dict()
    assert (d[0]["count"], d[0]["sum"], d[0]["mean"], d[0]["min"], d[0]["max"]) == (6, 12.0, 2.0, 1.0, 3.0)
    assert d[1]["count"] == 0
    assert (d[2]["count"], d[2]["var"]) == (2, 0.0)


def test_merge_accepts_subclass_and_keyword():
    class Sub(CyGroupedStreamStats):
        pass

    s = Sub(2)
    s.add([1], [2.0])
    a = CyGroupedStreamStats(2)
    a.merge(other=s)
    assert counts(a) == [0, 1]


@pytest.mark.parametrize(
    "other, exc, message",
    [
        (None, TypeError, "other must be GroupedStreamStats"),
        (CyStreamStats(), TypeError, "other must be GroupedStreamStats"),
        (CyGroupedStreamStats(4), ValueError, "n_groups mismatch"),
    ],
    ids=["None", "stream", "size"],
)
def test_merge_refusals_change_nothing(other, exc, message):
    a = grouped(3, A[:3])
    before = records(a)
    with pytest.raises(exc) as info:
        a.merge(other)
    assert str(info.value) == message
    assert records(a) == before


# --- read-outs -----------------------------------------------------------------


def test_fresh_object_read_outs():
    g = CyGroupedStreamStats(3)
    d = g.to_dict()
    assert list(d) == [0, 1, 2] and all(type(k) is int for k in d)
    for v in d.values():
        assert list(v) == list(KEYS)
        assert v == {"count": 0, "sum": 0.0, "mean": None, "min": None, "max": None, "var": None, "std": None}
        assert type(v["count"]) is int and type(v["sum"]) is float
    r = g.result_arrays()
    assert list(r) == list(KEYS)
    assert r["count"] == [0, 0, 0] and r["sum"] == [0.0, 0.0, 0.0]
    for k in KEYS[2:]:
        assert all(type(x) is float and double_bits(x) == double_bits(NAN) for x in r[k])


def test_one_group_fed_the_others_empty():
    g = grouped(3, [(1, 1.0), (1, 2.0), (1, 3.0), (1, 4.0)])
    expected = {"count": 4, "sum": 10.0, "mean": 2.5, "min": 1.0, "max": 4.0, "var": 1.25, "std": 1.118033988749895}
    d = g.to_dict()
    assert d[1] == expected
    assert d[0]["mean"] is None and d[2]["std"] is None
    r = g.result_arrays()
    assert [r[k][1] for k in KEYS] == list(expected.values())
    assert math.isnan(r["var"][0]) and r["var"][1] == 1.25 and math.isnan(r["var"][2])


def test_read_outs_match_stream_result_bit_for_bit():
    rng = np.random.default_rng(11)
    ids = rng.integers(0, 5, 200)
    vals = rng.normal(1e9, 3.0, 200)
    vals[[3, 50]] = [float("nan"), float("inf")]
    g = CyGroupedStreamStats(6)
    g.add(ids, vals)
    d, r = g.to_dict(), g.result_arrays()
    for gid in range(6):
        s = CyStreamStats()
        s.add_values(vals[ids == gid])
        expected = {k: exact(v) for k, v in s.result().items()}
        assert {k: exact(v) for k, v in d[gid].items()} == expected
        if s.result()["count"]:
            assert {k: exact(r[k][gid]) for k in KEYS} == expected


def test_only_nan_group_reports_nan_extremes():
    g = grouped(2, [(0, float("nan")), (0, float("nan")), (1, math.inf)])
    d = g.to_dict()[0]
    assert d["count"] == 2
    assert all(math.isnan(d[k]) for k in ("sum", "mean", "min", "max", "var", "std"))
    arrays = g.result_arrays()
    assert math.isnan(arrays["min"][0]) and math.isnan(arrays["max"][0])
    assert (arrays["min"][1], arrays["max"][1]) == (math.inf, math.inf)


def test_read_outs_are_fresh_and_change_nothing():
    g = grouped(2, [(0, 1.0)])
    d1, d2 = g.to_dict(), g.to_dict()
    assert d1 == d2 and d1 is not d2 and d1[0] is not d2[0]
    r1, r2 = g.result_arrays(), g.result_arrays()
    assert r1["count"] is not r2["count"]
    d1[0]["count"] = 100
    r1["count"][0] = 100
    g.add([0], [2.0])
    assert counts(g) == [2, 0]
