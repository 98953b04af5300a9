"""The one-thread grouped loop: the same record bits as the model for every
value, NaNs included, whichever update it takes.

A table whose records are all bounded takes its pairs by the plain update,
with no infinity test; an infinite, NaN or huge value falls back to the full
update from that pair on, and an unbounded table (a group that took one
before) or a table large against the batch keeps the full update throughout.
The specials are placed at the edges of the loop's blocks of 1,024 pairs,
first in a group and last in the batch, where a wrong hand-over would show.
"""

import math

import numpy as np
import pytest

import merovant
from helpers import DBL_MAX, records
from merovant._vorizi import CyGroupedStreamStats
from model import Agg, exact_items, from_bits

BLOCK = 1024
N = 16 * BLOCK + 17  # 16 pairs a group at 1,000 groups: enough for the scan
NEG_NAN = from_bits(0xFFF8000000000000)
PAYLOAD_NAN = from_bits(0x7FF4000000000ABC)  # signalling, taken in quieted

SPECIALS = {
    "inf": [math.inf],
    "-inf then inf": [-math.inf, math.inf],
    "NaNs": [math.nan, NEG_NAN, PAYLOAD_NAN],
    "huge": [1e300, -1e300],
    "overflowing delta": [DBL_MAX, -DBL_MAX],
    "just out of bound": [2.0**500 * (1 + 2**-52)],
    "just in bound": [2.0**500, -(2.0**500)],
}
PLACES = [0, BLOCK - 1, BLOCK, 2 * BLOCK + 1, 9 * BLOCK - 2, N - 1]


def batch(ng, kind, order, rng):
    ids = rng.integers(0, ng, N)
    if order == "sorted":
        ids.sort()
    vals = rng.standard_normal(N) * 3.0 + 1.0
    for k, place in enumerate(PLACES):
        for j, x in enumerate(SPECIALS[kind]):
            vals[(place + j) % N] = x
            if k == 0:
                ids[(place + j) % N] = ids[0]  # a group's first values
    return ids, vals


def model_table(ng, before, batches):
    aggs = [Agg() for _ in range(ng)]
    for gid, x in before:
        aggs[gid].add(x)
    for ids, vals in batches:
        for gid, x in zip(ids.tolist(), vals.tolist()):
            aggs[gid].add(x)
    return [exact_items(a.result()) for a in aggs]


BEFORE = {
    "fresh": [],
    "bounded": [(0, 2.5), (1, -7.0), (2, math.nan)],  # a NaN mean keeps the full update
    "one infinite mean": [(0, 1.0), (3, math.inf)],
}


@pytest.mark.parametrize("kind", list(SPECIALS))
@pytest.mark.parametrize("ng", [16, 1000])
@pytest.mark.parametrize("order", ["random", "sorted"])
@pytest.mark.parametrize("before", list(BEFORE))
def test_specials_at_block_edges(kind, ng, order, before):
    rng = np.random.default_rng(abs(hash((kind, ng, order, before))) % 2**32)
    ids, vals = batch(ng, kind, order, rng)
    g = CyGroupedStreamStats(ng)
    for gid, x in BEFORE[before]:
        g.add([gid], [x])
    g.add(ids, vals)
    assert records(g) == model_table(ng, BEFORE[before], [(ids, vals)])


@pytest.mark.parametrize("layout", ["int32 strided", "values reversed", "short calls"])
def test_layouts_and_batch_sizes(layout):
    # Strided and reversed views take the same loop through other strides;
    # calls shorter than 16 pairs a group skip the table's scan and keep the
    # full update.
    ng = 300
    rng = np.random.default_rng(9)
    ids, vals = batch(ng, "NaNs", "random", rng)
    g = CyGroupedStreamStats(ng)
    if layout == "int32 strided":
        wide = np.zeros(2 * N, dtype=np.int32)
        wide[::2] = ids
        g.add(wide[::2], vals)
    elif layout == "values reversed":
        g.add(ids[::-1].copy(), vals[::-1])
        ids, vals = ids[::-1], vals[::-1]
    else:
        for start in range(0, N, 100):
            g.add(ids[start : start + 100], vals[start : start + 100])
    assert records(g) == model_table(ng, [], [(ids, vals)])


def nan_bits(x):
    return np.float64(x).view(np.uint64).item()


def test_the_issue_example_has_one_nan_on_every_path():
    # 3, 2, inf, nan, 1.5: the infinity makes a NaN of m2 (kept from then
    # on), the NaN value gives the sum and mean its own bits.
    values = [3.0, 2.0, math.inf, math.nan, 1.5]
    model = Agg(values)
    want = {"sum": nan_bits(model.total), "mean": nan_bits(model.mean), "var": nan_bits(model.m2)}
    assert want == {"sum": 0x7FF8000000000000, "mean": 0x7FF8000000000000, "var": 0x7FF8000000000000}
    arr = np.array(values)
    got = {}
    cy = merovant.CyStreamStats()
    cy.add_values(arr)
    got["float64 buffer"] = cy.result()
    cy = merovant.CyStreamStats()
    cy.add_values(values)
    got["list"] = cy.result()
    for dtype in (np.float32, np.float16):
        s = merovant.StreamStats()
        s.add_values(arr.astype(dtype))
        got[dtype.__name__] = s.result()
    g = CyGroupedStreamStats(2)
    g.add(np.ones(5, dtype=np.int64), arr)
    got["grouped buffer"] = g.to_dict()[1]
    g = CyGroupedStreamStats(2)
    g.add([1] * 5, values)
    got["grouped lists"] = g.to_dict()[1]
    g = merovant.GroupedStreamStats(2)
    g.add(np.ones(5, dtype=np.int8), arr.astype(np.float32))
    got["grouped int8/float32"] = g.to_dict()[1]
    for path, r in got.items():
        assert {k: nan_bits(r[k]) for k in ("sum", "mean", "var")} == want, path


def test_merge_keeps_the_rule():
    # Two records whose NaNs differ: the merged one keeps the left one's,
    # as the model does, on both types.
    left, right = [1.0, NEG_NAN], [math.inf, -math.inf, 2.0]
    model = Agg(left)
    model.merge(Agg(right))
    a, b = merovant.CyStreamStats(), merovant.CyStreamStats()
    a.add_values(left)
    b.add_values(right)
    a.merge(b)
    assert exact_items(a.result()) == exact_items(model.result())
    ga, gb = CyGroupedStreamStats(1), CyGroupedStreamStats(1)
    ga.add([0, 0], left)
    gb.add([0, 0, 0], right)
    ga.merge(gb)
    assert records(ga) == [exact_items(model.result())]
