"""ExactKeyedStreamStats: the key table with order-free records. Each key's
record is the one an ExactStreamStats fed that key's values gives, whatever
the order of the rows, the split into batches, the merge tree or the number
of threads; the state holds the keys and those records."""

import pickle
import warnings
import zlib

import numpy as np
import pytest

import merovant
from merovant import ExactKeyedStreamStats, ExactStreamStats, KeyedStreamStats

STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def _values(rng, n, kind):
    """Values of a few shapes: plain, with NaN and infinities, and a spread
    over the whole double range (subnormals beside huge values) that takes
    records to the full form."""
    v = rng.normal(0, 1e3, n).round(2)
    if kind == "specials":
        v[::37] = np.nan
        v[5::101] = np.inf
        v[7::211] = -np.inf
    elif kind == "wide":
        v[::13] = 5e-324
        v[3::17] = 1.5e300
        v[4::19] = -0.0
    return v


def _keys(rng, n, kind):
    if kind == "int64":
        return rng.integers(-50, 50, n)
    if kind == "str":
        return np.array([f"k{i}" for i in range(60)], dtype=object)[rng.integers(0, 60, n)]
    if kind == "datetime":
        return np.datetime64("2024-01-01", "s") + rng.integers(0, 40, n).astype("timedelta64[s]")
    if kind == "categorical":
        pd = pytest.importorskip("pandas")
        return pd.Categorical(np.array(["a", "b", "c", "d"])[rng.integers(0, 4, n)])
    if kind == "composite":
        return (np.array(["x", "y", "z"])[rng.integers(0, 3, n)], rng.integers(0, 7, n).astype(np.int16))
    raise AssertionError(kind)


def _rows(keys, i):
    if isinstance(keys, tuple):
        return tuple(k[i] for k in keys)
    return keys[i]


def _single(values, skipna, ddof=0):
    e = ExactStreamStats()
    e.add_values(values, skipna=skipna)
    return e.result(ddof=ddof)


def _assert_bits(a, b):
    assert np.asarray(a).tobytes() == np.asarray(b).tobytes()


@pytest.mark.parametrize("key_kind", ["int64", "str", "datetime", "categorical", "composite"])
@pytest.mark.parametrize("value_kind", ["plain", "specials", "wide"])
@pytest.mark.parametrize("skipna", [False, True])
def test_each_key_reads_out_as_an_exact_stream_of_its_values(key_kind, value_kind, skipna):
    rng = np.random.default_rng(len(key_kind) * 7 + len(value_kind))
    n = 5000
    keys = _keys(rng, n, key_kind)
    values = np.column_stack([_values(rng, n, value_kind), rng.integers(-9, 9, n).astype(np.int32)])
    t = ExactKeyedStreamStats(2)
    t.add(keys, values, skipna=skipna)
    # Each row's key index, read back through the table's own look-up.
    index = np.array(t._find(t._key_types, tuple(c.chunks for c in _key_cols(keys))))
    for ddof in (0, 1):
        out = t.to_numpy(ddof=ddof)
        for i in range(len(t)):
            for j in range(2):
                r = _single(values[index == i, j].astype(np.float64), skipna, ddof)
                for name in STATS:
                    want = r[name] if r[name] is not None else np.nan
                    _assert_bits(out[name][i, j], np.float64(want) if name != "count" else np.int64(want))


def _key_cols(keys):
    from merovant._inputs import keys as kk

    return kk.key_columns(keys)


def test_order_splits_merge_trees_and_threads_give_the_same_bytes():
    rng = np.random.default_rng(5)
    n = 300_000  # past the size from which a batch's look-up runs on the pool
    keys = rng.integers(0, 60_000, n)  # records past the size from which the pairs are partitioned by id
    values = _values(rng, n, "wide")
    order = np.unique(keys)

    def table(parts):
        t = ExactKeyedStreamStats()
        for k, v in parts:
            t.add(k, v)
        return t

    before = merovant.get_num_threads()
    try:
        states = set()
        for threads in (1, 3, 16):
            merovant.set_num_threads(threads)
            states.add(merovant.dumps(table([(keys, values)])))
            perm = rng.permutation(n)
            cuts = np.sort(rng.choice(n, 6, replace=False))
            pieces = [(keys[perm][a:b], values[perm][a:b]) for a, b in zip([0, *cuts], [*cuts, n])]
            states.add(merovant.dumps(table(pieces)))
            # A random merge tree of tables of single pieces.
            tables = [table([p]) for p in pieces]
            while len(tables) > 1:
                i = int(rng.integers(0, len(tables) - 1))
                a, b = tables.pop(i), tables.pop(i)
                tables.insert(i, a + b if rng.random() < 0.5 else b + a)
            states.add(merovant.dumps(tables[0]))
    finally:
        merovant.set_num_threads(before)
    assert len(states) == 1
    out = merovant.loads(states.pop()).to_numpy()  # its keys numbered in key order, as the state holds them
    sorted_out = table([(keys, values)]).to_numpy(sort=True)
    assert all(np.asarray(out[s]).tobytes() == np.asarray(sorted_out[s]).tobytes() for s in ("keys", *STATS))
    for i in rng.choice(len(order), 5, replace=False):
        r = _single(values[keys == order[i]], False)
        for name in STATS:
            _assert_bits(out[name][i], np.float64(r[name]) if name != "count" else np.int64(r[name]))


def test_state_pickle_copy_and_names():
    rng = np.random.default_rng(2)
    t = ExactKeyedStreamStats(["v", "w"], names=("city", "year"))
    keys = (np.array(["oslo", "rome", None], dtype=object)[rng.integers(0, 3, 400)], rng.integers(0, 5, 400))
    t.add(keys, {"v": _values(rng, 400, "wide"), "w": rng.normal(size=400)})
    data = merovant.dumps(t)
    for back in (merovant.loads(data), pickle.loads(pickle.dumps(t)), t.copy(), sum([t])):
        assert type(back) is ExactKeyedStreamStats and back == t and merovant.dumps(back) == data
        assert back.names == ("city", "year") and back.columns == ("v", "w")
    assert t.to_polars().columns[:2] == ["city", "year"]
    assert list(t.to_arrow().column_names[:2]) == ["city", "year"]
    assert ExactKeyedStreamStats() == merovant.loads(merovant.dumps(ExactKeyedStreamStats()))
    # A record of the full form comes back in it, and reads out the same.
    _assert_bits(merovant.loads(data).to_numpy(sort=True)["mean"], t.to_numpy(sort=True)["mean"])


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b[:-9], "truncated|CRC-32|checksum"),
        (lambda b: b + b"\0", "CRC-32|checksum|length"),
    ],
)
def test_damaged_states_are_refused(damage, message):
    t = ExactKeyedStreamStats()
    t.add(np.arange(10), np.arange(10.0))
    with pytest.raises(ValueError, match=message):
        merovant.loads(damage(merovant.dumps(t)))


def test_a_bad_record_is_named():
    t = ExactKeyedStreamStats()
    t.add(np.array([4, 4]), np.array([1.0, 2.0]))
    data = bytearray(merovant.dumps(t))
    record = len(data) - 4 - (48 + 2 * (8 + 4))  # the one record: six fields, two sums of one digit each
    data[record : record + 8] = (0).to_bytes(8, "little")  # no values, but extremes
    data[-4:] = zlib.crc32(bytes(data[:-4])).to_bytes(4, "little")
    with pytest.raises(ValueError, match="value column 0: record 0 has"):
        merovant.loads(bytes(data))


def test_a_state_holds_its_keys_in_key_order_only():
    t = ExactKeyedStreamStats()
    t.add(np.array([7, 3]), np.array([1.0, 2.0]))
    data = bytearray(merovant.dumps(t))
    keys = data.index((3).to_bytes(8, "little"))
    data[keys : keys + 16] = (7).to_bytes(8, "little") + (3).to_bytes(8, "little")  # swapped, records as they were
    data[-4:] = zlib.crc32(bytes(data[:-4])).to_bytes(4, "little")
    with pytest.raises(ValueError, match="^key 1 is out of key order"):
        merovant.loads(bytes(data))


def test_a_table_merged_into_itself_holds_its_values_twice():
    rng = np.random.default_rng(4)
    keys, values = rng.integers(0, 40_000, 90_000), _values(rng, 90_000, "wide")
    t, twice = ExactKeyedStreamStats(), ExactKeyedStreamStats()
    t.add(keys, values)
    twice.add(np.concatenate([keys, keys]), np.concatenate([values, values]))
    t.merge(t)
    assert merovant.dumps(t) == merovant.dumps(twice)


def test_kinds_do_not_mix():
    exact, welford = ExactKeyedStreamStats(), KeyedStreamStats()
    exact.add(np.arange(3), np.ones(3))
    welford.add(np.arange(3), np.ones(3))
    with pytest.raises(TypeError, match="cannot merge a KeyedStreamStats into an ExactKeyedStreamStats"):
        exact.merge(welford)
    with pytest.raises(TypeError, match="cannot merge an ExactKeyedStreamStats into a KeyedStreamStats"):
        welford.merge(exact)
    with pytest.raises(TypeError, match="merge"):
        welford + exact
    assert exact != welford
    assert exact.result(1) == {"count": 1, "sum": 1.0, "mean": 1.0, "min": 1.0, "max": 1.0, "var": 0.0, "std": 0.0}


def test_integers_and_growth_across_batches():
    # Values taken as float64, as ExactStreamStats takes them; keys arriving
    # over many batches grow the records, which keep what they hold.
    t = ExactKeyedStreamStats()
    big = np.array([2**53 + 1, 3, -(2**60)], dtype=np.int64)
    for lo in range(0, 3000, 100):
        t.add(np.arange(lo, lo + 100) % 1500, np.full(100, big[lo % 3]))
    out = t.to_numpy(sort=True)
    for i in (0, 700, 1499):
        vals = np.array([big[lo % 3] for lo in range(0, 3000, 100) if i in range(lo % 1500, lo % 1500 + 100)])
        r = _single(vals.astype(np.float64), False)
        _assert_bits(out["sum"][i], np.float64(r["sum"]))
        _assert_bits(out["var"][i], np.float64(r["var"]))


@pytest.mark.slow
def test_dask_gives_the_bits_of_any_partitioning():
    pd = pytest.importorskip("pandas")
    pytest.importorskip("dask.array")
    import merovant.dask as mdask

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import dask.dataframe as dd
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"k": rng.integers(0, 30, 4000), "v": _values(rng, 4000, "wide")})
    sorted_bits = set()
    for parts in (1, 4, 13):
        got = mdask.exact_keyed_stats(dd.from_pandas(frame, npartitions=parts, sort=False), "k", "v")
        assert type(got) is ExactKeyedStreamStats
        sorted_bits.add(pickle.dumps(got.to_numpy(sort=True)))
    assert len(sorted_bits) == 1
