"""QuantileSketch: the relative error bound against
numpy.quantile(method="inverted_cdf") on the distributions that break
sketches, the same bytes for the same multiset however it is fed, the
special values by their rules, and the state's checks."""

import pickle
import zlib

import numpy as np
import pytest

import merovant
from merovant import QuantileSketch

QS = np.linspace(0, 1, 1001)


def distributions():
    rng = np.random.default_rng(2027)
    n = 200_000
    spike = rng.normal(5, 2, n)
    spike[rng.random(n) < 0.3] = 0.0
    return {
        "normal": rng.normal(0, 1, n),
        "lognormal sigma 3": rng.lognormal(0, 3, n),
        "pareto 1.1": rng.pareto(1.1, n) + 1,
        "spike of zeros": spike,
        "integers with ties": rng.integers(-50, 50, n).astype(np.float64),
        "near the subnormals": rng.lognormal(0, 30, n) * 2.0**-1000,
        "negative": -rng.lognormal(2, 1, n),
    }


DATA = distributions()


def assert_within(sketch, x, alpha):
    got = sketch.quantiles(QS)
    ref = np.quantile(x, QS, method="inverted_cdf")
    err = np.abs(got - ref)
    assert np.all(err <= alpha * np.abs(ref)), (QS[np.argmax(err - alpha * np.abs(ref))], got, ref)


@pytest.mark.parametrize("alpha", [0.01, 0.001])
@pytest.mark.parametrize("name", list(DATA))
def test_every_quantile_is_within_alpha(name, alpha):
    x = DATA[name]
    s = QuantileSketch(alpha)
    s.add_values(x)
    assert_within(s, x, alpha)
    assert s.count == len(x) and s.min == x.min() and s.max == x.max()
    assert s.quantile(0) == x.min() and s.quantile(1) == x.max()


def test_any_real_dtype_and_stride_reads_as_float64():
    x = DATA["integers with ties"]
    ref = QuantileSketch()
    ref.add_values(x)
    for values in (x.astype(np.int16), x.astype(np.float32), np.repeat(x, 2)[::2], x.tolist()):
        s = QuantileSketch()
        s.add_values(values)
        assert s == ref


@pytest.fixture
def parts():
    # Dense data, and data spread thin over hundreds of binades (its store
    # stays sparse), so that merges meet both forms.
    x = np.concatenate(
        [
            DATA["lognormal sigma 3"][:50_000],
            DATA["spike of zeros"][:50_000],
            DATA["near the subnormals"][:3000],
            [np.inf, -np.inf, np.nan],
        ]
    )
    return x


def test_the_same_bytes_for_any_order_split_and_merge_tree(parts):
    whole = QuantileSketch()
    whole.add_values(parts)
    rng = np.random.default_rng(1)
    for _ in range(3):
        x = rng.permutation(parts)
        cuts = np.sort(rng.integers(0, len(x), 7))
        pieces = []
        for chunk in np.split(x, cuts):
            p = QuantileSketch()
            p.add_values(chunk)
            pieces.append(p)
        # Left to right, right to left and as a balanced tree.
        assert sum(pieces).dumps() == whole.dumps()
        acc = QuantileSketch()
        for p in reversed(pieces):
            acc.merge(p)
        assert acc.dumps() == whole.dumps()
        while len(pieces) > 1:
            pieces = [pieces[i] + pieces[i + 1] if i + 1 < len(pieces) else pieces[i] for i in range(0, len(pieces), 2)]
        assert pieces[0].dumps() == whole.dumps()
    # Value by value: the sparse form all along, the same bytes.
    one = QuantileSketch()
    for v in parts[:300]:
        one.add_values([v])
    few = QuantileSketch()
    few.add_values(parts[:300][::-1])
    assert one.dumps() == few.dumps()


@pytest.mark.threads
def test_the_same_bytes_on_any_thread_count():
    x = np.random.default_rng(3).lognormal(0, 3, 3_000_000)
    before = merovant.get_num_threads()
    states = set()
    try:
        for threads in (1, 3, 16):
            merovant.set_num_threads(threads)
            s = QuantileSketch()
            s.add_values(x)
            states.add(s.dumps())
    finally:
        merovant.set_num_threads(before)
    assert len(states) == 1


@pytest.mark.parametrize(
    ("values", "count", "nans", "lo", "hi", "median"),
    [
        ([], 0, 0, None, None, np.nan),
        ([3.5], 1, 0, 3.5, 3.5, 3.5),
        ([np.nan, np.nan], 0, 2, None, None, np.nan),
        ([np.inf, -np.inf, np.inf], 3, 0, -np.inf, np.inf, np.inf),
        ([0.0, -0.0, -0.0], 3, 0, -0.0, 0.0, -0.0),
        ([-np.inf, 1.0, np.nan, 2.0, np.inf], 4, 1, -np.inf, np.inf, 1.0),
        ([5e-324, 1e-320, 2.0**-1022], 3, 0, 5e-324, 2.0**-1022, 1e-320),
    ],
)
def test_special_values_by_their_rules(values, count, nans, lo, hi, median):
    s = QuantileSketch()
    s.add_values(np.array(values, dtype=np.float64))
    assert (s.count, s.nan_count) == (count, nans)
    assert s.min == lo and s.max == hi
    if lo is not None:
        assert np.signbit(s.min) == np.signbit(lo) and np.signbit(s.max) == np.signbit(hi)
    m = s.quantile(0.5)
    if np.isnan(median):
        assert np.isnan(m)
    else:
        assert (m == median or abs(m - median) <= 0.01 * abs(median)) and np.signbit(m) == np.signbit(median)
    if not count and not nans:
        assert s == QuantileSketch()
    assert merovant.loads(s.dumps()) == s


def test_rank_brackets_the_true_share():
    x = DATA["lognormal sigma 3"]
    s = QuantileSketch()
    s.add_values(x)
    xs = np.sort(x)
    for v in np.quantile(x, [0.001, 0.1, 0.5, 0.9, 0.999]):
        true = np.searchsorted(xs, v, side="right") / len(x)
        lower, upper, counts = s.histogram()
        share = counts[np.searchsorted(lower, v, side="right") - 1] / len(x)
        assert true <= s.rank(v) <= true + share
    assert s.rank(x.min() / 2) == 0 and s.rank(x.max()) == 1 and np.isnan(s.rank(np.nan))


def test_histogram_covers_every_value_in_order():
    x = np.concatenate([DATA["normal"], [0.0, np.inf]])
    s = QuantileSketch()
    s.add_values(x)
    lower, upper, counts = s.histogram()
    assert counts.sum() == len(x) and np.all(lower <= upper) and np.all(upper[:-1] <= lower[1:])
    row = np.searchsorted(lower, x, side="right") - 1
    assert np.all((lower[row] <= x) & (x <= upper[row]))
    assert np.array_equal(np.bincount(row, minlength=len(counts)), counts)


def test_merge_refuses_another_alpha_or_kind():
    a, b = QuantileSketch(0.01), QuantileSketch(0.02)
    with pytest.raises(ValueError, match="cannot merge a sketch of alpha 0.02 into one of alpha 0.01"):
        a.merge(b)
    with pytest.raises(TypeError, match="merge\\(\\) takes a QuantileSketch"):
        a.merge(merovant.StreamStats())
    for bad, error in [(0.0, ValueError), (0.6, ValueError), ("0.1", TypeError), (True, TypeError)]:
        with pytest.raises(error, match="alpha must be"):
            QuantileSketch(bad)
    with pytest.raises(ValueError, match="quantiles must be 0 to 1, got 1.5"):
        a.quantile(1.5)


class Tagged(QuantileSketch):
    pass


def test_copies_pickles_and_subclasses_keep_the_state():
    s = Tagged(0.001)
    s.add_values(DATA["pareto 1.1"][:1000])
    s.tag = "x"
    for c in (s.copy(), pickle.loads(pickle.dumps(s)), merovant.loads(s.dumps())):
        assert c == s and c.alpha == 0.001
    c = pickle.loads(pickle.dumps(s))
    assert type(c) is Tagged and c.tag == "x"
    c.add_values([1.0])
    assert c != s
    s.reset()
    assert s.count == 0 and s.alpha == 0.001 and s == QuantileSketch(0.001)


def test_the_state_is_checked():
    s = QuantileSketch()
    s.add_values(DATA["normal"][:1000])
    data = bytearray(s.dumps())
    assert zlib.crc32(data[:-4]) == int.from_bytes(data[-4:], "little")
    bad = bytearray(data)
    bad[40] ^= 1
    with pytest.raises(ValueError, match="corrupt state data: the header and buckets have CRC-32"):
        merovant.loads(bytes(bad))
    with pytest.raises(ValueError, match="truncated state data"):
        merovant.loads(bytes(data[:50]))
    # Consistent checksums over extremes that the buckets do not hold, or
    # that are the wrong way round within one bucket.
    one = QuantileSketch()
    one.add_values([1.0, 1.001])
    swapped = bytearray(one.dumps())
    swapped[64:72], swapped[72:80] = swapped[72:80], swapped[64:72]
    for forged, at, field in [(bytearray(data), 64, np.float64(-1e300).tobytes()), (swapped, 64, None)]:
        if field is not None:
            forged[at : at + 8] = field
        forged[-4:] = zlib.crc32(forged[:-4]).to_bytes(4, "little")
        with pytest.raises(ValueError, match="the minimum or maximum does not fit the buckets"):
            merovant.loads(bytes(forged))
