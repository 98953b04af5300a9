"""The bucket map, bucket by bucket: every bucket of a binade (one binade
checks them all, the bucket inside a binade depends on the significand
only) and every subnormal bucket is contiguous with the next, holds exactly
the doubles between its edges, and returns a value within alpha of both
ends."""

import numpy as np
import pytest

from merovant import _sketch


def buckets(alpha, x):
    index, lower, upper, value, k, s, n = _sketch.buckets(alpha, np.ascontiguousarray(x, dtype=np.float64))
    return (
        np.frombuffer(index, np.uint32).astype(np.int64),
        np.frombuffer(lower),
        np.frombuffer(upper),
        np.frombuffer(value),
        k,
        s,
        n,
    )


def within(value, x, alpha):
    return np.all(np.abs(value - x) <= alpha * x)


@pytest.mark.parametrize("alpha", [0.5, 0.05, 0.01, 0.001])
def test_every_bucket_holds_its_doubles_and_returns_within_alpha(alpha):
    _, _, _, _, k, s, n = buckets(alpha, [1.0])
    tiny = np.float64(5e-324)
    # The subnormal buckets in order, from the lower edge of each.
    edges = [tiny]
    while edges[-1] < 2.0**-1022:
        up = buckets(alpha, [edges[-1]])[2][0]
        edges.append(up)
        if len(edges) > s + 2:
            break
    lo = np.array(edges[:-1])
    index, lower, upper, value, *_ = buckets(alpha, lo)
    assert np.array_equal(index, np.arange(s)) and len(lo) == s
    assert np.array_equal(lower, lo) and np.array_equal(upper[:-1], lo[1:]) and upper[-1] == 2.0**-1022
    last = np.nextafter(upper, 0)
    assert np.array_equal(buckets(alpha, last)[0], index)
    assert within(value, lower, alpha) and within(value, last, alpha)
    # Every bucket of the binades at the bottom, in the middle and at the top.
    for start in (2.0**-1022, 1.0, 2.0**-500, 2.0**1023):
        edges = [start]
        for _ in range(k):
            edges.append(buckets(alpha, [edges[-1]])[2][0])
        lo = np.array(edges[:-1])
        index, lower, upper, value, *_ = buckets(alpha, lo)
        assert index[0] == s + (np.frexp(start)[1] + 1021) * k
        assert np.array_equal(index, index[0] + np.arange(k))
        assert np.array_equal(lower, lo) and edges[-1] == 2 * start
        last = np.nextafter(upper, 0)
        assert np.array_equal(buckets(alpha, last)[0], index)
        assert within(value, lower, alpha) and within(value, last, alpha)
    assert n == s + 2046 * k


@pytest.mark.parametrize("alpha", [0.01, 0.001, 1e-5])
def test_random_doubles_and_binade_boundaries(alpha):
    rng = np.random.default_rng(7)
    bits = rng.integers(1, 0x7FF0000000000000, 200_000, dtype=np.int64)
    powers = np.ldexp(1.0, np.arange(-1074, 1024))
    x = np.concatenate([bits.view(np.float64), powers, np.nextafter(powers, 0)[1:], np.nextafter(powers, np.inf)])
    index, lower, upper, value, *_ = buckets(alpha, x)
    assert np.all((lower <= x) & (x < upper))
    assert within(value, x, alpha)
    order = np.argsort(x, kind="stable")
    assert np.all(np.diff(index[order]) >= 0)  # the map keeps the order


def test_bucket_counts_per_binade():
    # The fixed quadratic comes within 10 % of the ideal ln 2 / ln gamma.
    for alpha, k in [(0.01, 38), (0.001, 375)]:
        gamma = (1 + alpha) / (1 - alpha)
        assert buckets(alpha, [1.0])[4] == k
        assert k < 1.1 * np.log(2) / np.log(gamma)
