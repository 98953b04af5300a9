"""The threaded add on small tables (fewer than 10**5 groups): ids all over
the table are sorted by group (by buckets of a few groups above 4,096), and
each thread takes whole groups in input order, so every table ends bit for
bit as the one-thread loop leaves it, NaNs included, and a bad id stops the
batch at the same pair.

Batches are made just over 2**20 pairs, where small tables start to sort
(shorter ones stay on one thread).
"""

import numpy as np
import pytest

import merovant
from merovant._vorizi import CyGroupedStreamStats

N = (1 << 20) + 777
SIZES = [16, 1000, 4096, 4097, 10_000]


@pytest.fixture
def num_threads():
    before = merovant.get_num_threads()
    yield merovant.set_num_threads
    merovant.set_num_threads(before)


def table(g):
    """Counts as integers and every float as its bits, NaNs included."""
    out = {}
    for key, column in g.result_arrays().items():
        arr = np.asarray(column)
        out[key] = arr.view(np.uint64) if arr.dtype == np.float64 else arr
    return out


def same(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def feed(ng, ids, vals, threads, num_threads):
    num_threads(threads)
    g = CyGroupedStreamStats(ng)
    g.add([0, ng - 1], [np.inf, -2.0])  # an unbounded table: the full update throughout
    error = None
    try:
        g.add(ids, vals)
    except ValueError as e:
        error = str(e)
    return table(g), error


def make_ids(kind, ng, rng):
    if kind == "random":
        return rng.integers(0, ng, N)
    if kind == "sorted":
        return np.sort(rng.integers(0, ng, N))
    if kind == "reversed":
        return np.sort(rng.integers(0, ng, N))[::-1].copy()
    if kind == "clustered":  # runs of equal ids, the runs in random order
        return np.repeat(rng.integers(0, ng, N // 50 + 1), 50)[:N]
    if kind == "constant":
        return np.full(N, ng // 2)
    if kind == "skewed":  # one group takes half the pairs
        ids = rng.integers(0, ng, N)
        ids[rng.random(N) < 0.5] = 1
        return ids
    raise AssertionError(kind)


def make_values(rng):
    x = rng.standard_normal(N) * 5.0 + 2.0
    where = rng.choice(N, size=N // 5000, replace=False)
    x[where] = np.array([np.nan, -np.nan, np.inf, -np.inf, 1e300])[rng.integers(0, 5, where.size)]
    return x


@pytest.mark.parametrize("kind", ["random", "sorted", "reversed", "clustered", "constant", "skewed"])
@pytest.mark.parametrize("ng", SIZES)
def test_tables_match_one_thread(kind, ng, num_threads):
    rng = np.random.default_rng(abs(hash((kind, ng))) % 2**32)
    ids = make_ids(kind, ng, rng)
    vals = make_values(rng)
    want, _ = feed(ng, ids, vals, 1, num_threads)
    for threads in (3, 16):
        got, error = feed(ng, ids, vals, threads, num_threads)
        assert error is None
        assert same(got, want), (kind, ng, threads)


def cuts(n, parts):
    q, r = divmod(n, parts)
    return [q * k + min(k, r) for k in range(parts + 1)]


@pytest.mark.parametrize("ng", [16, 10_000])
@pytest.mark.parametrize("where", ["first", "at a cut", "just before a cut", "last"])
@pytest.mark.parametrize("bad", [-1, "ng"])
def test_bad_id_stops_at_the_same_pair(ng, where, bad, num_threads):
    # 4 threads cut a window into 16 slices: a bad id on a slice's first or
    # last pair, and a later one that must not be the one reported.
    rng = np.random.default_rng(3)
    ids = make_ids("random", ng, rng)
    vals = make_values(rng)
    c = cuts(N, 16)
    pos = {"first": 0, "at a cut": c[5], "just before a cut": c[9] - 1, "last": N - 1}[where]
    ids[pos] = ng if bad == "ng" else bad
    if pos + 3 < N:
        ids[pos + 3] = -5
    want, want_error = feed(ng, ids, vals, 1, num_threads)
    assert want_error == f"group id {int(ids[pos])} out of range [0, {ng})"
    got, error = feed(ng, ids, vals, 4, num_threads)
    assert error == want_error
    assert same(got, want)


@pytest.mark.parametrize("layout", ["strided ids", "strided values", "both reversed", "int32 ids"])
def test_views(layout, num_threads):
    rng = np.random.default_rng(5)
    ng = 1000
    ids = np.repeat(make_ids("random", ng, rng), 2)
    vals = np.repeat(make_values(rng), 2)
    if layout == "strided ids":
        ids, vals = ids[::2], vals[::2].copy()
    elif layout == "strided values":
        ids, vals = ids[::2].copy(), vals[::2]
    elif layout == "both reversed":
        ids, vals = ids[::-1], vals[::-1]
    else:
        ids = ids.astype(np.int32)
    want, _ = feed(ng, ids, vals, 1, num_threads)
    got, _ = feed(ng, ids, vals, 8, num_threads)
    assert same(got, want)
