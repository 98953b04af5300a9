"""The shortcuts of the buffer loops leave the same bits as one agg_add per
value: runs of equal ids kept in locals, the prefetching walk of large tables
(and their huge-page advice), contiguous and strided inputs, and the exact
float runs of the list and tuple walk. Bad ids stop every variant at the
same place."""

import numpy as np
import pytest

from helpers import bits
from merovant import CyGroupedStreamStats, CyStreamStats
from model import KEYS, Agg, exact

BLOCK = 1024  # the loop's block of pairs (grouped_loop.hpp)
PREFETCH_GROUPS = 1 << 15  # tables from this size prefetch
HUGE_GROUPS = 100_000  # 4.8 MB: advised to huge pages


def per_group_streams(ids, values):
    """Each group's values fed to a CyStreamStats of its own, in order."""
    streams = {}
    for g, x in zip(np.asarray(ids).tolist(), np.asarray(values).tolist()):
        streams.setdefault(g, CyStreamStats()).add_values([x])
    return streams


def assert_matches_streams(obj, ids, values):
    """Every group fed equals its single stream bit for bit; since the counts
    add up to the pairs fed, every other group is empty."""
    arrays = obj.result_arrays()
    assert sum(arrays["count"]) == len(ids)
    for g, stream in per_group_streams(ids, values).items():
        want = stream.result()
        assert [exact(arrays[k][g]) for k in KEYS] == [exact(want[k]) for k in KEYS], g


def clustered_ids(rng, n, ng, mean_run):
    """Runs of equal ids with geometric lengths."""
    out = []
    while len(out) < n:
        out += [int(rng.integers(0, ng))] * int(rng.geometric(1 / mean_run))
    return np.array(out[:n])


def patterns(rng, n, ng):
    half = n // 2
    return {
        "sorted": np.sort(rng.integers(0, ng, n)),
        "clustered": clustered_ids(rng, n, ng, 6),
        "random": rng.integers(0, ng, n),
        # A block that starts with a run and turns random, then the reverse.
        "runs then random": np.concatenate(
            [
                np.full(BLOCK // 2, ng - 1),
                rng.integers(0, ng, half - BLOCK // 2),
                rng.integers(0, ng, 300),
                np.zeros(n - half - 300, dtype=np.int64),
            ]
        ),
        "one id": np.full(n, ng // 2),
    }


@pytest.mark.parametrize("ng", [5, PREFETCH_GROUPS, HUGE_GROUPS])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed", "mixed"])
def test_every_loop_variant_gives_the_bits_of_single_streams(ng, dtype, layout):
    rng = np.random.default_rng(ng + len(layout))
    n = 3 * BLOCK + 77
    values = rng.standard_normal(n)
    values[rng.integers(0, n, 5)] = np.nan
    for name, ids in patterns(rng, n, ng).items():
        ids = ids.astype(dtype)
        if layout == "strided":
            ids_in, vals_in = np.repeat(ids, 2)[::2], np.repeat(values, 3)[::3]
        elif layout == "reversed":
            ids_in, vals_in = ids[::-1].copy()[::-1], values[::-1].copy()[::-1]
        elif layout == "mixed":  # contiguous ids, strided values
            ids_in, vals_in = ids, np.repeat(values, 2)[::2]
        else:
            ids_in, vals_in = ids, values
        obj = CyGroupedStreamStats(ng)
        obj.add(ids_in, vals_in)
        assert_matches_streams(obj, ids, values)


def test_batches_continue_records_across_calls_and_block_edges():
    rng = np.random.default_rng(7)
    ids = np.sort(rng.integers(0, 3, 5 * BLOCK))
    values = rng.standard_normal(ids.size)
    whole, pieces = CyGroupedStreamStats(3), CyGroupedStreamStats(3)
    whole.add(ids, values)
    for lo, hi in [(0, BLOCK - 1), (BLOCK - 1, BLOCK + 1), (BLOCK + 1, 4 * BLOCK + 3), (4 * BLOCK + 3, ids.size)]:
        pieces.add(ids[lo:hi], values[lo:hi])
    assert bits(whole.result_arrays()) == bits(pieces.result_arrays())


def bad_positions():
    return [0, 5, BLOCK - 1, BLOCK, BLOCK + 3, 2 * BLOCK + 500, 3 * BLOCK - 1]


@pytest.mark.parametrize("ng", [4, HUGE_GROUPS])
@pytest.mark.parametrize("pattern", ["sorted", "random"])
@pytest.mark.parametrize("pos", bad_positions())
@pytest.mark.parametrize(
    "dtype, bad", [(np.int64, -1), (np.int64, None), (np.int64, 2**62), (np.int32, -(2**31)), (np.int32, None)]
)
def test_a_bad_id_keeps_exactly_the_pairs_before_it(ng, pattern, pos, dtype, bad):
    rng = np.random.default_rng(pos)
    n = 3 * BLOCK
    ids = np.sort(rng.integers(0, ng, n)) if pattern == "sorted" else rng.integers(0, ng, n)
    ids = ids.astype(dtype)
    bad = ng if bad is None else bad
    ids[pos] = bad
    ids[pos + 1 : pos + 40 : 7] = -5  # more bad ids ahead, never reached
    values = rng.standard_normal(n)
    obj = CyGroupedStreamStats(ng)
    with pytest.raises(ValueError) as info:
        obj.add(ids, values)
    assert str(info.value) == f"group id {bad} out of range [0, {ng})"
    assert_matches_streams(obj, ids[:pos], values[:pos])


def test_a_large_fresh_table_is_empty_and_usable_to_its_last_group():
    obj = CyGroupedStreamStats(HUGE_GROUPS)
    arrays = obj.result_arrays()
    assert set(arrays["count"]) == {0} and set(arrays["sum"]) == {0.0}
    assert all(m != m for m in arrays["min"])
    obj.add(np.array([HUGE_GROUPS - 1, 0], dtype=np.int32), np.array([2.5, -1.0]))
    d = obj.to_dict()
    assert (d[HUGE_GROUPS - 1]["min"], d[0]["max"], d[1]["count"]) == (2.5, -1.0, 0)


# --- the list and tuple walk ----------------------------------------------------


@pytest.mark.parametrize("kind", [list, tuple])
def test_exact_floats_give_the_bits_of_the_buffer_path(kind):
    values = np.random.default_rng(3).standard_normal(10_001)
    values[::97] = np.nan
    a, b = CyStreamStats(), CyStreamStats()
    a.add_values(values)
    b.add_values(kind(values.tolist()))
    assert bits(a.result()) == bits(b.result())


class F(float):
    pass


class Spy:
    """Converts to `value`; on conversion runs `action`, which may look at
    or change the stream and the list being walked."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __float__(self):
        if self.action:
            self.action()
        return self.value


def test_other_items_see_the_record_as_fed_so_far_and_their_updates_remain():
    s = CyStreamStats()
    seen = []
    items = [
        1.0,
        2.0,
        Spy(3.0, lambda: seen.append(s.result()["count"])),
        4.0,
        5.0,
        Spy(6.0, lambda: s.add_values([100.0])),
        7.0,
        F(8.0),
        9,
        "10",
    ]
    s.add_values(items)
    assert seen == [2]
    model = Agg([1.0, 2.0, 3.0, 4.0, 5.0, 100.0, 6.0, 7.0, 8.0, 9.0, 10.0])
    assert bits(s.result()) == bits(model.result())


def test_the_list_may_change_under_the_walk():
    s = CyStreamStats()
    items = [1.0, Spy(2.0, lambda: items.extend([3.0, 4.0])), 5.0]
    s.add_values(items)
    assert s.result()["sum"] == 15.0 and s.result()["count"] == 5
    t = CyStreamStats()
    items2 = [1.0, Spy(2.0, lambda: items2.clear()), 5.0, 6.0]
    t.add_values(items2)
    assert t.result()["count"] == 2


def test_a_failing_item_after_exact_floats_keeps_them():
    s = CyStreamStats()
    with pytest.raises(ValueError):
        s.add_values([1.0, 2.0, 3.0, "x", 4.0])
    assert bits(s.result()) == bits(Agg([1.0, 2.0, 3.0]).result())
