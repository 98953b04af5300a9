"""The two forms of an order-free record: compact (128 bytes, the sums
inline) while its values' bits span at most 129 bits, full beyond. The form
follows the multiset of values, whatever the order, the batches, the merge
tree or the threads; both forms read out and write the same state bytes."""

import math
import random

import numpy as np
import pytest
from test_order_free import assert_same_bits, reference

import merovant
from merovant import ExactGroupedStreamStats, ExactStreamStats, _exact

RECORD = 128  # a compact record's bytes
FULL = 1624  # the full form's sums, on top

rng = random.Random(29)
NARROW = [rng.gauss(100.0, 3.0) for _ in range(300)]
# Values whose bits span more than the compact form holds once a last one
# comes: the record moves to the full form midway, in whichever order.
WIDENING = {
    "a subnormal after normal values": NARROW + [5e-324],
    "a huge value after small ones": NARROW + [1.7e308],
    "both ends of the range": NARROW + [-1.7e308, 5e-324, 2.5e-320],
    "a tiny value after prices": [round(rng.uniform(0, 1e6), 2) for _ in range(300)] + [1e-40],
    "lower bits within the compact span": [float(rng.randint(-1000, 1000)) for _ in range(300)] + [2.0**-60],
}


def stream(values):
    s = ExactStreamStats()
    s.add_values(np.array(values, dtype=np.float64))
    return s


def random_tree(values, r):
    """The values shuffled, cut into random batches, each fed to its own
    accumulator, and those merged in a random tree."""
    ys = values[:]
    r.shuffle(ys)
    cuts = sorted(r.sample(range(len(ys) + 1), min(5, len(ys) + 1)))
    parts = [stream(ys[lo:hi]) for lo, hi in zip([0, *cuts], [*cuts, len(ys)])]
    while len(parts) > 1:
        i = r.randrange(len(parts) - 1)
        parts[i].merge(parts.pop(i + 1))
    return parts[0]


@pytest.mark.parametrize("name", WIDENING)
def test_a_record_that_widens_midway_gives_the_bytes_of_any_order(name):
    xs = WIDENING[name]
    first = stream(xs)
    assert_same_bits(first.result(), reference(xs))
    want = merovant.dumps(first)
    for seed in range(6):
        assert merovant.dumps(random_tree(xs, random.Random(seed))) == want
    assert merovant.dumps(stream(xs[::-1])) == want  # the widest value first
    one_by_one = ExactStreamStats()
    for x in xs:
        one_by_one.add_values([x])
    assert merovant.dumps(one_by_one) == want and one_by_one == first


def test_forms_and_sizes_follow_the_values_bits():
    """Narrow data stays at 128 bytes a group; a group whose values span
    more than 129 bits takes the full form on top, in any order."""
    g = ExactGroupedStreamStats(1000)
    ids = np.arange(100_000) % 1000
    prices = np.round(np.random.default_rng(1).uniform(0, 1e6, ids.size), 2)
    g.add(ids, prices)
    assert _exact.nbytes(g._table) == 1000 * RECORD
    # One value below 2^-130 in group 7: its span passes 129 bits.
    g.add([7], [2.0**-130])
    assert _exact.nbytes(g._table) == 1000 * RECORD + FULL
    # 2^-100 for group 8: still compact (2^-100 .. 2^20 is 121 bits).
    g.add([8], [2.0**-100])
    assert _exact.nbytes(g._table) == 1000 * RECORD + FULL


def grouped_state(ids, vals, n_groups, batches=1, threads=None):
    before = merovant.get_num_threads()
    try:
        if threads is not None:
            merovant.set_num_threads(threads)
        g = ExactGroupedStreamStats(n_groups)
        cuts = np.linspace(0, len(ids), batches + 1).astype(int)
        for lo, hi in zip(cuts[:-1], cuts[1:]):
            g.add(ids[lo:hi], vals[lo:hi])
        return g
    finally:
        merovant.set_num_threads(before)


@pytest.fixture(scope="module", params=[64, 10_000])
def mixed_pairs(request):
    """Pairs over 64 groups (gathered by group) or 10,000 (added one by
    one): most narrow, groups 0-3 also taking values at both ends of the
    double range, late in the data."""
    r = np.random.default_rng(17)
    n = 300_000
    ids = r.integers(0, request.param, n)
    vals = r.normal(50.0, 5.0, n)
    wide = r.choice(n // 2, 40, replace=False) + n // 2
    ids[wide] = wide % 4
    vals[wide] = np.where(wide % 2 == 0, 1e300, 1e-300) * r.uniform(1, 2, wide.size)
    return ids, vals


@pytest.mark.threads
def test_grouped_forms_are_order_free_over_orders_batches_threads_and_merges(mixed_pairs):
    ids, vals = mixed_pairs
    n_groups = int(ids.max()) + 1
    want = grouped_state(ids, vals, n_groups, threads=1)
    want_bytes = merovant.dumps(want)
    assert _exact.nbytes(want._table) == n_groups * RECORD + 4 * FULL
    perm = np.random.default_rng(3).permutation(ids.size)
    for got in (
        grouped_state(ids[perm], vals[perm], n_groups, threads=3),
        grouped_state(ids[::-1].copy(), vals[::-1].copy(), n_groups, batches=7, threads=16),
        grouped_state(ids, vals, n_groups, batches=50),
    ):
        assert merovant.dumps(got) == want_bytes and got == want
        assert _exact.nbytes(got._table) == _exact.nbytes(want._table)
    # A merge tree of tables fed random slices.
    r = random.Random(5)
    cuts = sorted(r.sample(range(1, ids.size), 6))
    parts = [
        grouped_state(ids[perm][lo:hi], vals[perm][lo:hi], n_groups) for lo, hi in zip([0, *cuts], [*cuts, ids.size])
    ]
    while len(parts) > 1:
        i = r.randrange(len(parts) - 1)
        parts[i].merge(parts.pop(i + 1))
    assert merovant.dumps(parts[0]) == want_bytes
    assert _exact.nbytes(parts[0]._table) == _exact.nbytes(want._table)
    # Each group's record is that group's stream.
    out = want.to_numpy()
    for k in (0, 3, 4, n_groups - 1):
        xs = vals[ids == k].tolist()
        assert_same_bits({n: out[n][k].item() for n in out}, reference(xs))


@pytest.mark.parametrize(
    "a, b",
    [
        (NARROW, [1e-300]),  # compact into compact, which then moves
        ([1e-300, 1.0], NARROW),  # compact into full
        (NARROW, [1e300, 1.0]),  # full into compact
        ([1e300, 1.0], [-1e-300, 2.0]),  # full into full
        (NARROW, NARROW[::-1]),  # compact stays compact, a lower bit moves its window
        ([2.0**-40], [3.0 * 2.0**60]),
    ],
)
def test_merges_across_forms(a, b):
    x, y = stream(a), stream(b)
    x.merge(y)
    assert_same_bits(x.result(), reference(a + b))
    assert merovant.dumps(x) == merovant.dumps(stream(b + a))
    x.merge(x)  # into itself: every value twice
    assert merovant.dumps(x) == merovant.dumps(stream((a + b) * 2))


@pytest.mark.parametrize("name", ["a subnormal after normal values", "a huge value after small ones"])
def test_loaded_records_go_on_as_fed_ones(name):
    xs = WIDENING[name]
    head, tail = xs[:-1], xs[-1:]
    for part in (head, xs):
        back = merovant.loads(merovant.dumps(stream(part)))
        assert back == stream(part)
        back.add_values(tail)
        assert merovant.dumps(back) == merovant.dumps(stream(part + tail))


def test_equal_across_forms():
    """A state's bytes do not show the lowest bit of every value, only the
    sums' and extremes': a loaded record may be the more compact one, and
    still equals the record it was written from."""
    xs = [0.5, 0.5, 2.0**140, 2.0**140]  # sum 2^141 + 1; the squares' lowest bit 2^-1
    fed = stream(xs)
    back = merovant.loads(merovant.dumps(fed))
    assert back == fed and merovant.dumps(back) == merovant.dumps(fed)
    g = ExactGroupedStreamStats(2)
    g.add([0, 0, 1], [1e-300, 1e300, 4.0])
    back = merovant.loads(merovant.dumps(g))
    assert back == g and _exact.nbytes(back._table) == 2 * RECORD + FULL


@pytest.mark.parametrize(
    "values",
    [
        [0.0, -0.0],
        [math.inf, 1e300, 1e-300],
        [math.nan, 5e-324, 1.0],
        [1e308, 1.7e308, 1.7976931348623157e308] * 50,  # the sums pass 2^1024
        [-(2.0**-1074)] * 1000 + [2.0**-1000],
    ],
)
def test_special_and_extreme_values_round_trip(values):
    s = stream(values)
    back = merovant.loads(merovant.dumps(s))
    assert back == s and merovant.dumps(back) == merovant.dumps(s)
    got, want = back.result(), s.result()
    assert got["count"] == want["count"]
    for k in ("sum", "mean", "var", "std", "min", "max"):
        assert got[k] == want[k] or (math.isnan(got[k]) and math.isnan(want[k]))
    finite = [v for v in values if math.isfinite(v)]
    if len(finite) == len(values):
        assert_same_bits(got, reference(values))


# States written by the records before the compact form (one stream of 0.1,
# 0.2, 0.3; one of 1e300, -5e-324, 7.0; a grouped table of 3 with 1e300 in
# group 0 and -5e-324, 7.0 in group 2): they load, and the same values fed
# now give them byte for byte.
OLD_STATES = [
    (
        [0.1, 0.2, 0.3],
        "4d52565302000400010000000000000003000000000000000000000000000000000000000000000000000000000000009a99"
        "99999999b93f333333333333d33f2000020000000000009a99999999999940000400000000000000c4f5285c8fc2f5d6a370"
        "3d0ad723e6b0e180",
    ),
    (
        [1e300, -5e-324, 7.0],
        "4d52565302000400010000000000000003000000000000000000000000000000000000000000000000000000000000000100"
        "0000000000809c7500883ce4377e000042000000000000c0ffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffff060000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000009c7500883ce4170000000000830000000000000000100000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000031000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000010f707f6157efdfba5505cce3a0200007375c334",
    ),
    (
        None,
        "4d52565302000500030000000000000001000000000000000000000000000000000000000000000000000000000000009c75"
        "00883ce4377e9c7500883ce4377e3f0003000000000000009c7500883ce4170000007f0004000000000010f707f6157efdfb"
        "a5505cce3a0200000000000000000000000000000000000000000000000000000000000000000000000000000000f87f0000"
        "00000000f87f0000000000000000000000000000000002000000000000000000000000000000000000000000000000000000"
        "0000000001000000000000800000000000001c40000023000000000000c0ffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffff060000000000450000000000000000100000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000003100"
        "000005f2af1e",
    ),
]


@pytest.mark.parametrize("values, state", OLD_STATES)
def test_states_of_the_earlier_records_load_and_are_written_again(values, state):
    old = bytes.fromhex(state)
    back = merovant.loads(old)
    assert merovant.dumps(back) == old
    if values is None:
        fed = ExactGroupedStreamStats(3)
        fed.add([0, 2, 2], [1e300, -5e-324, 7.0])
    else:
        fed = stream(values)
        assert_same_bits(back.result(), reference(values))
    assert merovant.dumps(fed) == old and back == fed
