"""GroupedQuantileSketch: each group holds the very state a QuantileSketch
fed that group's values holds, whatever the order and the split of the rows;
ids are checked before anything is added; the state keeps every group."""

import pickle
import zlib

import numpy as np
import pytest

import merovant
from merovant import GroupedQuantileSketch, QuantileSketch


@pytest.fixture
def rows():
    rng = np.random.default_rng(5)
    n = 60_000
    ids = rng.integers(0, 7, n)
    values = rng.lognormal(0, 3, n) * np.where(rng.random(n) < 0.2, -1, 1)
    values[rng.random(n) < 0.01] = np.nan
    values[rng.random(n) < 0.01] = 0.0
    return ids, values


# Few groups take their rows one by one; many, a piece of rows sorted by group.
@pytest.mark.parametrize("spread", [1, 50])
def test_each_group_is_the_sketch_of_its_values(rows, spread):
    ids, values = rows
    ids = ids * spread
    g = GroupedQuantileSketch(7 * spread + 1, alpha=0.005)
    g.add(ids, values)
    qs = [0, 0.01, 0.25, 0.5, 0.75, 0.99, 1]
    got = g.quantiles(qs)
    summary = g.summary()
    for i in range(0, 7 * spread + 1, spread):
        one = QuantileSketch(0.005)
        one.add_values(values[ids == i])
        assert g.group(i) == one
        assert np.array_equal(got[i], one.quantiles(qs), equal_nan=True)
        assert summary["count"][i] == one.count and summary["nan_count"][i] == one.nan_count
    last = 7 * spread
    assert np.isnan(got[last]).all() and summary["count"][last] == 0 and np.isnan(summary["min"][last])
    assert np.array_equal(g.quantile(0.5), got[:, 3], equal_nan=True)


def test_the_same_bytes_for_any_order_and_split(rows):
    ids, values = rows
    whole = GroupedQuantileSketch(7)
    whole.add(ids, values)
    order = np.random.default_rng(2).permutation(len(ids))
    parts = []
    for chunk in np.array_split(order, 5):
        p = GroupedQuantileSketch(7)
        p.add(ids[chunk], values[chunk])
        parts.append(p)
    assert sum(parts).dumps() == whole.dumps()
    assert (parts[4] + parts[0] + parts[2] + parts[1] + parts[3]).dumps() == whole.dumps()


def test_ids_are_checked_before_anything_is_added():
    g = GroupedQuantileSketch(3)
    with pytest.raises(ValueError, match=r"group id 3 at position 2 is out of range \[0, 3\)"):
        g.add([0, 1, 3, 0], [1.0, 2.0, 3.0, 4.0])
    assert g == GroupedQuantileSketch(3)
    with pytest.raises(ValueError, match="same length"):
        g.add([0, 1], [1.0])
    with pytest.raises(ValueError, match="cannot merge 4 groups into 3 groups"):
        g.merge(GroupedQuantileSketch(4))
    with pytest.raises(TypeError, match="merge\\(\\) takes a GroupedQuantileSketch"):
        g.merge(QuantileSketch())
    with pytest.raises(IndexError, match=r"group\(\): group 3 out of range \[0, 3\)"):
        g.group(3)


class Tagged(GroupedQuantileSketch):
    pass


def test_the_state_keeps_every_group(rows):
    ids, values = rows
    g = Tagged(7, alpha=0.02)
    g.add(ids, values)
    g.tag = 1
    for c in (pickle.loads(pickle.dumps(g)), g.copy(), merovant.loads(merovant.dumps(g))):
        assert c == g and c.alpha == 0.02 and c.n_groups == 7
    assert type(pickle.loads(pickle.dumps(g))) is Tagged and pickle.loads(pickle.dumps(g)).tag == 1
    assert type(merovant.loads(g.dumps())) is GroupedQuantileSketch
    data = bytearray(g.dumps())
    # Group 0's minimum made NaN under a consistent checksum: the message
    # names the group that fails.
    damaged = bytearray(data)
    damaged[24 + 40 : 24 + 48] = np.float64(np.nan).tobytes()  # group 0's minimum
    damaged[-4:] = zlib.crc32(damaged[:-4]).to_bytes(4, "little")
    with pytest.raises(ValueError, match="group 0: the minimum or maximum does not fit the buckets"):
        merovant.loads(bytes(damaged))
    g.reset()
    assert g == Tagged(7, alpha=0.02)


@pytest.mark.threads
@pytest.mark.parametrize("n_groups", [3, 16, 1000])
def test_the_same_bytes_on_any_thread_count_and_batch_size(n_groups):
    # Large batches take the threaded path (sorted by group above a few
    # groups), small ones the one-thread path: the same state.
    rng = np.random.default_rng(9)
    ids, values = rng.integers(0, n_groups, 2_000_000), rng.lognormal(0, 2, 2_000_000)
    before = merovant.get_num_threads()
    states = set()
    try:
        for threads in (1, 3, 16):
            merovant.set_num_threads(threads)
            g = GroupedQuantileSketch(n_groups)
            g.add(ids, values)
            states.add(g.dumps())
    finally:
        merovant.set_num_threads(before)
    small = GroupedQuantileSketch(n_groups)  # batches below the lock-release size: one thread
    for lo in range(0, len(ids), 400):
        small.add(ids[lo : lo + 400], values[lo : lo + 400])
    states.add(small.dumps())
    assert len(states) == 1
