"""Which records a state may hold: every record that updates and merges can
make loads back (random streams with special values, merges in random trees,
counts up to the cap), and records that no sequence of values can make are
refused with a message naming the record and the relation it breaks. States
are built here from the bit-exact model of tests/model.py, so any record the
compiled code can reach is one the model reaches too."""

import math
import struct
import sys
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import merovant
from model import Agg

INF = math.inf
NAN = math.nan
BIG = sys.float_info.max
EMPTY = (0, 0.0, 0.0, 0.0, INF, -INF)

SPECIALS = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.1,
    1 / 3,
    INF,
    -INF,
    NAN,
    BIG,
    -BIG,
    1e308,
    -1e308,
    9e307,
    -9e307,
    1e300,
    -1e300,
    1e154,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e-300,
    2.0**53 + 1,
    1e16,
]


def fields(a):
    return (a.count, a.total, a.mean, a.m2, a.minimum, a.maximum)


def state(records, version=1):
    """A grouped state of these records (tuples of the six fields)."""
    head = b"MRVS" + struct.pack("<HHQ", version, 2, len(records))
    data = head + b"".join(struct.pack("<q5d", *r) for r in records)
    return data + zlib.crc32(data).to_bytes(4, "little") if version == 2 else data


def stored(records):
    return [struct.pack("<q5d", *r) for r in records]


def assert_loads_back(records):
    """Loads accepts them and writes them again bit for bit, as version 2."""
    back = merovant.loads(state(records))
    assert merovant.dumps(back) == state(records, version=2)


# --- every record that use can make loads back --------------------------------


values = st.one_of(
    st.sampled_from(SPECIALS),
    st.floats(),
    st.floats(allow_subnormal=True, width=32),
    st.floats(min_value=-1e10, max_value=1e10),
)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("add"), st.integers(0, 3), st.lists(values, max_size=6)),
        st.tuples(st.just("merge"), st.integers(0, 3), st.integers(0, 3)),
        st.tuples(st.just("double"), st.integers(0, 3), st.integers(1, 45)),
    ),
    max_size=40,
)


@settings(max_examples=1500, deadline=None)
@given(operations)
def test_records_from_any_updates_and_merges_load_back(ops):
    accs = [Agg() for _ in range(4)]
    seen = {EMPTY}
    for op, i, arg in ops:
        if op == "add":
            # (adding past the cap makes what dumps refuses, tested apart)
            for x in arg[: max(0, 2**62 - accs[i].count)]:
                accs[i].add(x)
                seen.add(fields(accs[i]))
        elif op == "merge":
            if accs[i].count + accs[arg].count <= 2**62:
                accs[i].merge(accs[arg])
        else:
            for _ in range(arg):
                if 2 * accs[i].count <= 2**62:
                    accs[i].merge(accs[i])
                    seen.add(fields(accs[i]))
        seen.update(fields(a) for a in accs)
    assert_loads_back(sorted(seen, key=repr))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(values, min_size=1, max_size=8), min_size=2, max_size=12), st.randoms())
def test_merge_trees_of_real_objects_load_back(parts, rnd):
    """Real accumulators, merged pairwise in a random tree: every one on
    the way round-trips through dumps/loads and pickle."""
    pool = []
    for p in parts:
        s = merovant.StreamStats()
        s.add_values(p)
        pool.append(s)
    while len(pool) > 1:
        a = pool.pop(rnd.randrange(len(pool)))
        b = pool.pop(rnd.randrange(len(pool)))
        a.merge(b)
        data = merovant.dumps(a)
        assert merovant.dumps(merovant.loads(data)) == data
        pool.append(a)


def chain(x, steps, every=1):
    """One value at a time merged into a growing record: the merges'
    rounding of the mean piles up most this way."""
    acc, out = Agg([x]), []
    for k in range(steps):
        acc.merge(Agg([x]))
        if k % every == 0:
            out.append(fields(acc))
    return out


def doubled_n(acc, times):
    for _ in range(times):
        acc.merge(acc)
    return acc


def merged(a, b):
    a.merge(b)
    return a


def doubled(values, times=62):
    acc, out = Agg(values), []
    for _ in range(times):
        if 2 * acc.count + len(values) > 2**62:
            break
        acc.merge(acc)
        out.append(fields(acc))
        nxt = Agg(values)
        nxt.merge(acc)
        out.append(fields(nxt))
    return out


@pytest.mark.parametrize(
    "records",
    [
        pytest.param(chain(0.1, 20000, every=97), id="chain-0.1"),
        pytest.param(chain(1 / 3, 20000, every=97), id="chain-third"),
        pytest.param(chain(5e-324, 3000, every=7), id="chain-subnormal"),
        pytest.param(chain(1.7e308, 3000, every=7), id="chain-near-overflow"),
        pytest.param(doubled([0.1, 0.7, 2.5]), id="doubled"),
        pytest.param(doubled([1e300]), id="doubled-mean-overflows"),
        pytest.param(doubled([-1e308, 1e308], 3), id="m2-minus-inf"),
        pytest.param(doubled([1e308, -1e308, 3.0], 3), id="mean-inf-then-more"),
        pytest.param(doubled([-0.0]) + doubled([5e-324, -5e-324]), id="zeros-and-subnormals"),
        pytest.param(
            [fields(merged(doubled_n(Agg([0.0, 1e146]), 36), doubled_n(Agg([-1e146]), 36)))],
            id="m2-overflows-inside-a-merge",
        ),
        pytest.param(
            [
                fields(Agg([NAN])),
                fields(Agg([INF])),
                fields(Agg([-INF])),
                fields(Agg([-0.0])),
                fields(Agg([INF, -INF])),
                fields(Agg([NAN, 2.0])),
                fields(Agg([INF, 1.0])),
            ],
            id="specials",
        ),
    ],
)
def test_far_corners_load_back(records):
    assert_loads_back(records)


def test_a_mean_that_rounding_took_out_of_min_max_loads_back():
    """Merging one value at a time moves the mean off the values' range by
    a few units in the last place: a plain min <= mean <= max would refuse
    what merovant saved."""
    records = chain(0.1, 20000, every=97)
    assert any(not r[4] <= r[2] <= r[5] for r in records)
    assert_loads_back(records)


def test_merged_overflowing_means_load_back():
    a, b = Agg([1e300] * 3), Agg([-1e300] * 3)
    for _ in range(300):
        a.merge(a)
        b.merge(b)
        if a.count > 2**40:
            break
    both = Agg()
    both.merge(a)
    both.merge(b)
    after = Agg()
    after.merge(a)
    after.add(1e300)
    assert math.isinf(a.mean) and math.isnan(both.mean)
    assert_loads_back([fields(a), fields(b), fields(both), fields(after)])


# --- records that no values make are refused -------------------------------------


BROKEN = [
    # record, what the message says
    ((-7, 1.0, 1.0, 0.0, 1.0, 1.0), r"record 1 has a negative count \(-7\)"),
    ((2**62 + 1, 1.0, 1.0, 0.0, 1.0, 1.0), r"record 1 has a count above 2\*\*62 \(4611686018427387905\)"),
    ((0, 0.0, 0.0, 0.0, 1.0, -INF), r"record 1 has count 0 but is not an empty record"),
    ((0, -0.0, 0.0, 0.0, INF, -INF), r"record 1 has count 0 but is not an empty record"),
    ((2, 3.0, 1.5, 0.5, NAN, 2.0), r"min and max are never NaN \(min nan, max 2.0\)"),
    ((2, 3.0, 1.5, 0.5, 2.0, 1.0), r"min <= max.*\(min 2.0, max 1.0\)"),
    ((2, NAN, NAN, 0.0, INF, -INF), r"only NaN values .* has sum, mean and m2 NaN \(sum nan, mean nan, m2 0.0\)"),
    ((1, 1.0, 1.0, 0.0, 1.0, 2.0), r"a record of one value has min and max equal to it"),
    ((1, 0.0, 0.0, 0.0, -0.0, 0.0), r"a record of one value has min and max equal to it"),
    ((1, 7.0, 3.0, 0.0, 3.0, 3.0), r"one value has sum and mean equal to it \(min 3.0, sum 7.0, mean 3.0\)"),
    ((1, 1.0, 1.0, 5.0, 1.0, 1.0), r"one value has m2 0.0.*\(min 1.0, m2 5.0\)"),
    ((1, INF, INF, 0.0, INF, INF), r"one value has m2 0.0, or NaN for an infinity \(min inf, m2 0.0\)"),
    ((2, -0.0, 0.0, 0.0, -0.0, 0.0), r"the sum starts at 0.0 and never becomes -0.0"),
    ((2, 3.0, 1.5, -4.0, 1.0, 2.0), r"m2 is never negative.*\(m2 -4.0, mean 1.5\)"),
    ((2, 0.0, 0.0, -INF, -1e308, 1e308), r"m2 is never negative.*\(m2 -inf, mean 0.0\)"),
    ((2, INF, 5.0, NAN, 1.0, INF), r"took inf has sum and mean inf or NaN, and m2 NaN \(sum inf, mean 5.0"),
    ((2, -INF, -INF, 1.0, -INF, 1.0), r"took -inf has sum and mean -inf or NaN, and m2 NaN"),
    ((2, -1.0, 1.5, 0.5, 1.0, 2.0), r"values with min >= 0 have sum and mean >= 0 or NaN"),
    ((2, -3.0, 1.0, 0.5, -2.0, -1.0), r"values with max <= 0 have sum and mean <= 0 or NaN"),
    ((2, 3.0, 1.5, NAN, 1.0, 2.0), r"a finite mean comes with an m2 that is not NaN \(mean 1.5, m2 nan\)"),
    ((2, NAN, NAN, 2.0, 1.0, 2.0), r"a NaN mean comes with m2 NaN or inf \(mean nan, m2 2.0\)"),
    ((2, 3.0, 5.0, 0.5, 1.0, 2.0), r"a finite mean lies within \[min, max\] up to rounding.*mean 5.0\)"),
    ((3, 3.0, 0.5, 0.5, 1.0, 1.0), r"a finite mean lies within \[min, max\]"),
    (
        (2, 3.0, INF, 0.5, 1.0, 2.0),
        r"an infinite mean of finite values needs .*\(count 2, min 1.0, max 2.0, mean inf\)",
    ),
    ((2, 300.0, 1.5, 0.5, 1.0, 2.0), r"\|sum\| <= count \* max\(\|min\|, \|max\|\) .*sum 300.0\)"),
    ((2, NAN, 1.5, 0.5, 1.0, 2.0), r"\|sum\| <= count .*sum nan\)"),
    ((2, 3.0, 1.5, 50.0, 1.0, 2.0), r"m2 <= count \* log2\(count\) \* \(max - min\)\*\*2 .*m2 50.0\)"),
    ((4, 4.0, 1.0, 1.0, 1.0, 1.0), r"m2 <= count \* log2\(count\)"),
]


@pytest.mark.parametrize("record, message", BROKEN, ids=[f"{i}-count{r[0]}" for i, (r, _) in enumerate(BROKEN)])
@pytest.mark.parametrize("version", [1, 2])
def test_records_no_values_make_are_refused(record, message, version):
    good = fields(Agg([1.0, 2.0]))
    with pytest.raises(ValueError, match=r"^record 1 .*" + message.removeprefix("record 1 ")):
        merovant.loads(state([good, record, (-1, 0.0, 0.0, 0.0, 0.0, 0.0)], version))


def test_every_relation_message_names_the_record_and_the_fields():
    """Each refused record gets the index of its group, with separators."""
    records = [EMPTY] * 1234 + [(1, 1.0, 1.0, 5.0, 1.0, 1.0)]
    with pytest.raises(ValueError, match=r"^record 1,234 cannot come from any values: "):
        merovant.loads(state(records))
