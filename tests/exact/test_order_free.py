"""The order-free types: every statistic correctly rounded from the exact
values of the input doubles, and the same bits for any order, split, merge
tree and input type."""

import math
import pickle
import random
import struct
from fractions import Fraction

import numpy as np
import pytest

import merovant
from merovant import ExactGroupedStreamStats, ExactStreamStats
from helpers import memory_error_text

STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def rounded(q):
    """A rational rounded to the nearest double (ties to even)."""
    try:
        return float(q)  # int / int is correctly rounded
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def rounded_sqrt(q):
    """sqrt(q) rounded to the nearest double, from integers only."""
    if q == 0:
        return 0.0
    num, den = q.numerator, q.denominator
    s = max(0, (130 - (num.bit_length() - den.bit_length())) // 2 + 1)
    scaled, rest = divmod(num << (2 * s), den)
    root = math.isqrt(scaled)
    above = rest != 0 or root * root != scaled
    # Strictly between root and root + 1 when inexact: a tiny offset decides
    # the rounding exactly as the true value would (root has over 60 bits).
    value = Fraction(root) + (Fraction(1, 1 << 16) if above else 0)
    return rounded(value / (1 << s))


def reference(xs, ddof=0):
    """The statistics of finite values from their exact rational values."""
    n = len(xs)
    s1 = sum(map(Fraction, xs))
    s2 = sum(Fraction(x) ** 2 for x in xs)
    var = (n * s2 - s1 * s1) / (n * (n - ddof)) if n > ddof else None

    def key(x):
        return (x, math.copysign(1.0, x))  # -0.0 below +0.0

    return {
        "count": n,
        "sum": rounded(s1),
        "mean": rounded(s1 / n),
        "min": min(xs, key=key),
        "max": max(xs, key=key),
        "var": math.nan if var is None else rounded(var),
        "std": math.nan if var is None else rounded_sqrt(var),
    }


def bits(x):
    return struct.pack("<d", x)


def assert_same_bits(got, want):
    assert got["count"] == want["count"]
    for name in STATS[1:]:
        assert bits(got[name]) == bits(want[name]), (name, got[name], want[name])


def alternating(first, low, high, pairs=500):
    return [first] + [low, high] * pairs


rng = random.Random(20261218)
CASES = {
    "normal": [rng.gauss(0, 1) for _ in range(2000)],
    "large offset": [1e16 + rng.random() for _ in range(1000)],
    "offset 1e12": [1e12 + rng.random() * 1e-3 for _ in range(1000)],
    "subnormals": [5e-324 * rng.randint(-50, 100) for _ in range(500)],
    "every exponent": [rng.uniform(-1, 1) * 2.0 ** rng.randint(-1074, 1020) for _ in range(3000)],
    "near the top": [1.7e308, -1.7e308, 1.7e308, 1.0e308, 1.79e308],
    "squares overflow": [1e200, 3e200, -2e200],
    "one value": [3.0],
    "tenths": [0.1, 0.2, 0.3],
    "zeros": [-0.0, 0.0, -0.0],
    # The NIST StRD univariate sets, from their definitions.
    "NumAcc1": [1000000001.0, 1000000000.0, 1000000002.0],
    "NumAcc2": alternating(1.2, 1.1, 1.3),
    "NumAcc3": alternating(1000000.2, 1000000.1, 1000000.3),
    "NumAcc4": alternating(10000000.2, 10000000.1, 10000000.3),
}


@pytest.mark.parametrize("name", CASES)
def test_correctly_rounded(name):
    xs = CASES[name]
    s = ExactStreamStats()
    s.add_values(np.array(xs))
    assert_same_bits(s.result(), reference(xs))


@pytest.mark.parametrize("name", ["normal", "every exponent", "near the top", "NumAcc4", "one value", "tenths"])
def test_ddof_is_correctly_rounded_too(name):
    # var over n - ddof is still one rounding of an exact rational, for the
    # stream and for each group.
    xs = CASES[name]
    s = ExactStreamStats()
    s.add_values(np.array(xs))
    g = ExactGroupedStreamStats(2)
    g.add(np.arange(len(xs)) % 2, np.array(xs))
    for ddof in (1, 2, len(xs)):
        assert_same_bits(s.result(ddof=ddof), reference(xs, ddof))
        arrays = g.to_numpy(ddof=ddof)
        for group in (0, 1):
            part = xs[group::2]
            if part:
                got = {name: arrays[name][group] for name in STATS}
                assert_same_bits(got, reference(part, ddof))


@pytest.mark.parametrize("name", ["normal", "every exponent", "NumAcc4", "subnormals"])
def test_any_order_split_and_merge_tree_gives_the_same_state(name):
    xs = CASES[name]
    whole = ExactStreamStats()
    whole.add_values(np.array(xs))
    for seed in range(5):
        r = random.Random(seed)
        ys = xs[:]
        r.shuffle(ys)
        cuts = sorted(r.sample(range(len(ys) + 1), min(6, len(ys) + 1)))
        parts = []
        for lo, hi in zip([0, *cuts], [*cuts, len(ys)]):
            p = ExactStreamStats()
            p.add_values(np.array(ys[lo:hi]))
            parts.append(p)
        while len(parts) > 1:  # a random merge tree
            i = r.randrange(len(parts) - 1)
            parts[i].merge(parts.pop(i + 1))
        assert parts[0] == whole
        assert merovant.dumps(parts[0]) == merovant.dumps(whole)


def test_grouped_records_are_the_streams_of_their_groups():
    r = np.random.default_rng(3)
    ids = r.integers(0, 7, 5000)
    vals = r.normal(size=5000) * 10.0 ** r.integers(-5, 5, 5000)
    g = ExactGroupedStreamStats(8)
    g.add(ids[::-1], vals[::-1])  # any order
    out = g.to_numpy()
    for k in range(8):
        s = ExactStreamStats()
        s.add_values(vals[ids == k])
        want = s.result()
        if want["count"] == 0:
            assert out["count"][k] == 0 and out["sum"][k] == 0.0
            assert all(np.isnan(out[n][k]) for n in STATS[2:])
            continue
        assert_same_bits({n: out[n][k].item() for n in STATS}, want)


@pytest.mark.parametrize(
    "values, want",
    [
        ([3, 2, math.inf, math.nan, 1.5], dict(count=5, sum=math.nan, mean=math.nan, min=1.5, max=math.inf)),
        ([1, math.inf], dict(count=2, sum=math.inf, mean=math.inf, min=1.0, max=math.inf)),
        ([-math.inf, 1], dict(count=2, sum=-math.inf, mean=-math.inf, min=-math.inf, max=1.0)),
        ([math.inf, -math.inf], dict(count=2, sum=math.nan, mean=math.nan, min=-math.inf, max=math.inf)),
        ([math.nan, math.nan], dict(count=2, sum=math.nan, mean=math.nan, min=math.nan, max=math.nan)),
    ],
)
def test_special_values(values, want):
    s = ExactStreamStats()
    s.add_values(values)
    got = s.result()
    for name, w in want.items():
        assert got[name] == w or (math.isnan(got[name]) and math.isnan(w)), name
    assert math.isnan(got["var"]) and math.isnan(got["std"])


def test_skipna_leaves_nan_out():
    s = ExactStreamStats()
    s.add_values([3.0, math.nan, 1.0], skipna=True)
    assert_same_bits(s.result(), reference([3.0, 1.0]))


def test_inputs_convert_as_float64():
    xs = np.arange(-50, 50, dtype=np.int16)
    want = ExactStreamStats()
    want.add_values(xs.astype(np.float64))
    for column in (xs, xs.astype(np.float32), xs.tolist(), iter(xs.tolist()), xs[::-1].copy()):
        s = ExactStreamStats()
        s.add_values(column)
        assert s == want
    pd = pytest.importorskip("pandas")
    s = ExactStreamStats()
    s.add_values(pd.Series(xs))
    assert s == want


@pytest.mark.parametrize(
    "library, make",
    [
        ("pyarrow", lambda pa: pa.array([1.0, 2.0, None])),
        ("pyarrow", lambda pa: pa.chunked_array([[1, 2], [None]])),
        ("polars", lambda pl: pl.Series([1.0, 2.0, None])),
        ("pandas", lambda pd: pd.Series([1, 2, None], dtype="Int64")),
    ],
)
def test_missing_values_of_columns_are_nan(library, make):
    column = make(pytest.importorskip(library))
    want = ExactStreamStats()
    want.add_values([1.0, 2.0, math.nan])
    s = ExactStreamStats()
    s.add_values(column)
    assert s == want
    s = ExactStreamStats()
    s.add_values(column, skipna=True)
    assert_same_bits(s.result(), reference([1.0, 2.0]))


@pytest.mark.parametrize(
    "library, make",
    [
        ("pyarrow", lambda pa: pa.array(["a"])),
        ("polars", lambda pl: pl.Series(["a"])),
        ("pandas", lambda pd: pd.Series(["a"])),
    ],
)
def test_text_columns_are_refused(library, make):
    # As StreamStats refuses them: the same conversion, the same message.
    column = make(pytest.importorskip(library))
    with pytest.raises(ValueError, match="^values at position 0: could not convert string to float") as plain:
        merovant.StreamStats().add_values(column)
    with pytest.raises(ValueError) as exact:
        ExactStreamStats().add_values(column)
    assert str(exact.value) == str(plain.value)


def test_empty_and_read_outs():
    s = ExactStreamStats()
    assert s.result() == {"count": 0, "sum": 0.0, "mean": None, "min": None, "max": None, "var": None, "std": None}
    g = ExactGroupedStreamStats(2)
    g.add([1, 1], [2.0, 4.0])
    out = g.to_numpy()
    assert out["count"].tolist() == [0, 2] and out["mean"][1] == 3.0 and np.isnan(out["mean"][0])


@pytest.mark.parametrize(
    "make",
    [
        lambda: ExactStreamStats(),
        lambda: ExactGroupedStreamStats(3),
    ],
)
def test_state_round_trips_exactly(make):
    acc = make()
    if isinstance(acc, ExactStreamStats):
        acc.add_values(CASES["every exponent"])
    else:
        acc.add([0, 2, 2], [1e300, -5e-324, 7.0])
    for back in (merovant.loads(merovant.dumps(acc)), pickle.loads(pickle.dumps(acc)), acc.copy()):
        assert type(back) is type(acc) and back == acc
        assert merovant.dumps(back) == merovant.dumps(acc)


def test_altered_state_is_refused():
    s = ExactStreamStats()
    s.add_values([1.0, 2.0, 3.0])
    data = merovant.dumps(s)
    for i in range(len(data)):
        bad = bytearray(data)
        bad[i] ^= 0x10
        with pytest.raises(ValueError):
            merovant.loads(bytes(bad))
    with pytest.raises(ValueError, match="truncated|checksum"):
        merovant.loads(data[:-1])


def test_merging_refuses_other_kinds_and_sizes():
    with pytest.raises(TypeError, match="cannot merge"):
        ExactStreamStats().merge(ExactGroupedStreamStats(1))
    with pytest.raises(ValueError, match="3 groups into one of 2 groups"):
        ExactGroupedStreamStats(2).merge(ExactGroupedStreamStats(3))


def test_bad_ids_add_nothing():
    g = ExactGroupedStreamStats(3)
    with pytest.raises(ValueError, match=r"group id 3 at position 2 is out of range \[0, 3\)"):
        g.add([0, 1, 3], [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=r"must have the same length \(values ended at position 1\)"):
        g.add([0, 1], [1.0])
    assert g.to_numpy()["count"].tolist() == [0, 0, 0]


def test_tables_beyond_the_bound_are_refused():
    with pytest.raises(MemoryError, match=r"\(128 a group\); the limit is 4294967296 bytes, 33554432 groups"):
        ExactGroupedStreamStats(2**25 + 1)


def test_dask_any_chunking_gives_the_same_state():
    da = pytest.importorskip("dask.array")
    from merovant.dask import exact_grouped_stats, exact_stream_stats

    x = np.random.default_rng(5).normal(size=10_000)
    ids = np.random.default_rng(6).integers(0, 4, 10_000)
    local = ExactStreamStats()
    local.add_values(x)
    grouped = ExactGroupedStreamStats(4)
    grouped.add(ids, x)
    for chunks in (10_000, 999, 37):
        assert exact_stream_stats(da.from_array(x, chunks=chunks), scheduler="threads") == local
        got = exact_grouped_stats(
            da.from_array(ids, chunks=chunks), da.from_array(x, chunks=(chunks * 3) // 2), 4, scheduler="sync"
        )
        assert got == grouped


@pytest.mark.parametrize("n_groups", [None, 16, 50_000])
def test_every_thread_count_gives_the_bits_of_one(n_groups):
    """Large batches run on the pool: private records per piece, or ranges
    of ids over all pairs for large tables; one thread gives the same state."""
    r = np.random.default_rng(11)
    vals = r.standard_normal(400_000) * 10.0 ** r.integers(-8, 8, 400_000)
    vals[::997] = math.nan
    states = []
    before = merovant.get_num_threads()
    try:
        for threads in (1, 3, 16):
            merovant.set_num_threads(threads)
            if n_groups is None:
                acc = ExactStreamStats()
                acc.add_values(vals)
            else:
                acc = ExactGroupedStreamStats(n_groups)
                acc.add((np.arange(vals.size) * 7919) % n_groups, vals)
            states.append(merovant.dumps(acc))
    finally:
        merovant.set_num_threads(before)
    assert states[0] == states[1] == states[2]


def _state_of(values):
    s = ExactStreamStats()
    s.add_values(values)
    return bytearray(merovant.dumps(s)[:-4])  # without the checksum


def _sealed(body):
    import zlib

    return bytes(body) + zlib.crc32(bytes(body)).to_bytes(4, "little")


def _put(body, offset, fmt, value):
    struct.pack_into(fmt, body, offset, value)
    return body


# The record starts at 16: count, NaN, +inf and -inf counts, min, max (8
# bytes each), then the sum (lo, length, sign, 3 zero bytes, digits).
@pytest.mark.parametrize(
    "broken, message",
    [
        (lambda: _put(_state_of([1.0]), 16, "<q", 2**62 + 1), "count outside"),
        (lambda: _put(_state_of([1.0]), 24, "<q", 2), "NaN and infinity counts"),
        (lambda: _put(_state_of([1.0, 2.0]), 48, "<d", 3.0), "minimum and maximum that no values give"),
        (lambda: _put(_state_of([1.0]), 48, "<Q", 0x7FF4000000000000), "NaN for an extreme"),
        (lambda: _put(_state_of([math.nan]), 48, "<d", 1.0), "extremes that do not match"),
        (lambda: _put(_put(_state_of([math.inf]), 32, "<q", 0), 16, "<q", 1), "minimum and maximum"),
        (lambda: _put(_state_of([0.0]), 16, "<q", 0), "extremes that do not match"),
        (lambda: _put(_state_of([1.0, 3.0]), 16, "<q", 1), "sum of squares smaller"),
        (lambda: _state_of([1.0]) + b"\0", "after its last record"),
        (lambda: _state_of([1.0])[:-1], "truncated"),
        (lambda: _put(_state_of([]), 4, "<H", 9), "unsupported state format version 9 of an order-free single-stream"),
    ],
)
def test_broken_records_are_refused_by_name(broken, message):
    with pytest.raises(ValueError, match=message):
        merovant.loads(_sealed(broken()))


def test_out_of_memory_is_a_memory_error_naming_this_module():
    # loads copies the state before reading it: a copy too large to make is
    # the entry guard's MemoryError.
    setup = "from merovant import _exact\ndata = bytes(100_000_000)"
    assert memory_error_text(setup, "_exact.loads(data, 4)") == "merovant._exact: out of memory"
