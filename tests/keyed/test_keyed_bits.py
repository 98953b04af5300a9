"""KeyedStreamStats against per-key StreamStats: for every kind of key
column, fed in several batches, each key's record has the bits of a
StreamStats fed that key's values in order, and the keys come out in order of
first appearance."""

import zlib

import numpy as np
import pytest

from merovant import KeyedStreamStats, StreamStats

STATS = ("count", "sum", "mean", "min", "max", "var", "std")
NAT = np.datetime64("NaT", "ns")


def _rng(seed):
    return np.random.default_rng(seed)


# Each maker turns a list of reference keys (Python values, None for a
# missing key) into a column of one kind. The reference keys are drawn from
# a small pool so that batches repeat keys and bring new ones.


def _ints(dtype):
    def make(refs):
        return np.array(refs, dtype=dtype)

    return make


def _masked(dtype):
    def make(refs):
        import pandas as pd

        return pd.array(refs, dtype=dtype)

    return make


def _objects(refs):
    out = np.empty(len(refs), dtype=object)
    out[:] = refs
    return out


def _string_dtype(refs):
    return np.array(refs, dtype=np.dtypes.StringDType(na_object=None))


def _pandas_categorical(refs):
    import pandas as pd

    return pd.Series(pd.Categorical(refs, categories=sorted({r for r in refs if r is not None})[::-1]))


def _pandas_series(dtype):
    def make(refs):
        import pandas as pd

        return pd.Series(refs, dtype=dtype)

    return make


def _polars(dtype_name):
    def make(refs):
        import polars as pl

        dtype = getattr(pl, dtype_name)
        if dtype_name == "Enum":
            dtype = pl.Enum(sorted({r for r in refs if r is not None}) + ["unused"])
        return pl.Series("k", refs, dtype=dtype)

    return make


def _arrow(type_name, chunked=False, dictionary=False):
    def make(refs):
        import pyarrow as pa

        t = getattr(pa, type_name)()
        arr = pa.array(refs, type=t)
        if dictionary:
            arr = arr.dictionary_encode()
        if chunked:
            half = len(refs) // 2
            return pa.chunked_array([arr.slice(0, half), arr.slice(half)])
        return arr.slice(0)

    return make


def _datetimes(refs):
    return np.array([NAT if r is None else np.datetime64(r, "ns") for r in refs])


def _polars_date(refs):
    import datetime as dt
    import polars as pl

    return pl.Series(
        "d", [None if r is None else dt.date(2020, 1, 1) + dt.timedelta(days=r) for r in refs], dtype=pl.Date
    )


INT_POOL = [0, -1, 7, 2**40, -(2**40), 123456789, 3, 42]
STR_POOL = ["north", "south", "", "é", "naïve-longer-than-twelve", "a\x00b", "east", "日本"]
BYTES_POOL = [b"x", b"yy", b"", b"\xff\x00", b"longer bytes key 123", b"z"]


# (id, pool, maker, needs, missing allowed)
CASES = [
    ("int8", [0, -1, 7, 100, -128, 3], _ints(np.int8), None, False),
    ("int64", INT_POOL, _ints(np.int64), None, False),
    ("uint64", [0, 2**64 - 1, 2**63, 5, 17], _ints(np.uint64), None, False),
    ("uint16-strided", [0, 65535, 9, 300], lambda r: np.array(r * 2, dtype=np.uint16)[: len(r)][::1], None, False),
    ("bool", [True, False], _ints(bool), None, False),
    ("datetime64", [0, 10**15, -(10**12), 5, None], _datetimes, None, True),
    ("U", STR_POOL[:5] + ["east", "日本"], lambda r: np.array(r), None, False),
    ("S", BYTES_POOL[:2] + [b"", b"z", b"longer bytes key 123"], lambda r: np.array(r, dtype="S"), None, False),
    ("StringDType", STR_POOL + [None], _string_dtype, None, True),
    ("object-str", STR_POOL + [None], _objects, None, True),
    ("object-bytes", BYTES_POOL + [None], _objects, None, True),
    ("object-int", INT_POOL + [None, 2**64 - 1][:1], _objects, None, True),
    ("pandas-Int64", INT_POOL + [None], _masked("Int64"), "pandas", True),
    ("pandas-categorical", STR_POOL + [None], _pandas_categorical, "pandas", True),
    ("pandas-string-pyarrow", STR_POOL + [None], _pandas_series("string[pyarrow]"), "pyarrow", True),
    ("pandas-object", STR_POOL + [None], _pandas_series(object), "pandas", True),
    ("polars-Int32", [0, -1, 7, 99, 3], _polars("Int32"), "polars", False),
    ("polars-Int64-null", INT_POOL + [None], _polars("Int64"), "polars", True),
    ("polars-String", STR_POOL + [None], _polars("String"), "polars", True),
    ("polars-Categorical", STR_POOL + [None], _polars("Categorical"), "polars", True),
    ("polars-Enum", STR_POOL + [None], _polars("Enum"), "polars", True),
    ("polars-Date", [0, 1, 365, -5, None], _polars_date, "polars", True),
    ("arrow-int64", INT_POOL + [None], _arrow("int64"), "pyarrow", True),
    ("arrow-string", STR_POOL + [None], _arrow("string"), "pyarrow", True),
    ("arrow-large-string-chunked", STR_POOL + [None], _arrow("large_string", chunked=True), "pyarrow", True),
    ("arrow-dictionary", STR_POOL + [None], _arrow("string", dictionary=True), "pyarrow", True),
    ("arrow-binary", BYTES_POOL + [None], _arrow("binary"), "pyarrow", True),
]


def _normal(key):
    """A key as keys() gives it, as a comparable Python value."""
    if key is None:
        return None
    if isinstance(key, np.datetime64):
        return None if np.isnat(key) else int(key.astype("datetime64[ns]").astype(np.int64))
    if isinstance(key, (np.integer, np.bool_)):
        return key.item()
    return key


def _ref_normal(ref, case_id):
    if ref is None:
        return None
    if case_id == "datetime64":
        return ref
    if case_id == "polars-Date":
        return (18262 + ref) * 86400 * 10**9  # days from 2020-01-01
    return ref


def _key_list(keys, case_id):
    if isinstance(keys, np.ndarray) and keys.dtype.kind == "M":
        if case_id == "polars-Date":
            return [None if np.isnat(k) else int(k.astype("datetime64[ns]").astype(np.int64)) for k in keys]
        return [_normal(k) for k in keys]
    return [_normal(k) for k in keys.tolist()]


def _reference(batches):
    """Per key (first-appearance order): a StreamStats fed its values in order."""
    order, acc = [], {}
    for refs, values, skipna in batches:
        for key in dict.fromkeys(refs):
            if key not in acc:
                acc[key] = StreamStats()
                order.append(key)
        refs_arr = np.array([repr(r) for r in refs])
        for key in dict.fromkeys(refs):
            acc[key].add_values(values[refs_arr == repr(key)], skipna=skipna)
    return order, acc


def _check(ks, order, acc, column=None):
    table = ks.to_numpy()
    for i, key in enumerate(order):
        r = acc[key].result()
        for name in STATS:
            got = table[name][i] if column is None else table[name][i, column]
            want = r[name]
            if want is None:
                assert np.isnan(got), (key, name)
            else:
                assert np.float64(got).tobytes() == np.float64(want).tobytes(), (key, name, got, want)


def _batches(pool, maker, seed, missing, dtype=np.float64, skipna=False):
    rng = _rng(seed)
    out = []
    for size in (1, 37, 600, 2500):
        # Each batch draws from a growing part of the pool: new keys arrive.
        upto = max(1, min(len(pool), 1 + len(out) * 2))
        refs = [pool[i] for i in rng.integers(0, upto if len(out) < 3 else len(pool), size)]
        values = rng.normal(0, 1e3, size).astype(dtype)
        if skipna:
            values[rng.random(size) < 0.2] = np.nan
        out.append((refs, maker(refs), values))
    return out


@pytest.mark.parametrize("case_id, pool, maker, needs, missing", CASES, ids=[c[0] for c in CASES])
def test_every_key_kind_matches_per_key_streams(case_id, pool, maker, needs, missing):
    if needs:
        pytest.importorskip(needs)
    if case_id == "pandas-string-pyarrow":
        pytest.importorskip("pandas")
    batches = _batches(pool, maker, seed=zlib.crc32(case_id.encode()), missing=missing)
    ks = KeyedStreamStats()
    for _, column, values in batches:
        ks.add(column, values)
    refs_batches = [(refs, values, False) for refs, _, values in batches]
    order, acc = _reference(refs_batches)
    assert len(ks) == len(order)
    assert _key_list(ks.keys(), case_id) == [_ref_normal(r, case_id) for r in order]
    _check(ks, order, acc)


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.float16, np.uint8, bool])
@pytest.mark.parametrize("skipna", [False, True])
def test_value_dtypes_and_skipna_match_streams(dtype, skipna):
    rng = _rng(5)
    batches = []
    ks = KeyedStreamStats()
    for size in (10, 3000):
        refs = [int(k) for k in rng.integers(-5, 60, size)]
        values = (rng.normal(10, 30, size)).astype(dtype) if dtype is not bool else rng.random(size) < 0.5
        if skipna and np.dtype(dtype).kind == "f":
            values[::7] = np.nan
        ks.add(np.array(refs, dtype=np.int32), values, skipna=skipna)
        batches.append((refs, values, skipna))
    order, acc = _reference(batches)
    assert ks.keys().tolist() == order
    _check(ks, order, acc)


def _composite_batches(seed):
    rng = _rng(seed)
    cities = np.array(["oslo", "rome", "lima", "kyiv"], dtype=object)
    out = []
    for size in (5, 1000, 4000):
        a = rng.integers(0, 4, size)
        b = rng.integers(2020, 2023, size).astype(np.int16)
        values = rng.normal(0, 5, (size, 3))
        out.append((cities[a], b, values))
    return out


def test_composite_keys_and_several_columns_match_streams():
    batches = _composite_batches(7)
    ks = KeyedStreamStats(columns=3)
    refs_per_column = [[] for _ in range(3)]
    for city, year, values in batches:
        ks.add((city, year), values)
        refs = list(zip(city.tolist(), year.tolist()))
        for j in range(3):
            refs_per_column[j].append((refs, values[:, j], False))
    keys = ks.keys()
    assert isinstance(keys, tuple) and len(keys) == 2
    for j in range(3):
        order, acc = _reference(refs_per_column[j])
        assert list(zip(keys[0].tolist(), keys[1].tolist())) == order
        _check(ks, order, acc, column=j)


@pytest.mark.parametrize("layout", ["C", "F", "columns"])
def test_value_layouts_give_the_same_bits(layout):
    rng = _rng(11)
    keys = rng.integers(0, 50, 5000)
    values = rng.normal(0, 1, (5000, 4))
    fed = {
        "C": np.ascontiguousarray(values),
        "F": np.asfortranarray(values),
        "columns": [values[:, j].copy() for j in range(4)],
    }[layout]
    ks = KeyedStreamStats(columns=4)
    ks.add(keys, fed)
    base = KeyedStreamStats(columns=4)
    base.add(keys, np.ascontiguousarray(values))
    for name in STATS:
        assert ks.to_numpy()[name].tobytes() == base.to_numpy()[name].tobytes()
    for j in range(4):
        single = KeyedStreamStats()
        single.add(keys, values[:, j])
        assert single.to_numpy()["mean"].tobytes() == np.ascontiguousarray(ks.to_numpy()["mean"][:, j]).tobytes()


def test_frames_give_named_columns():
    pd = pytest.importorskip("pandas")
    rng = _rng(3)
    df = pd.DataFrame(
        {"k": rng.integers(0, 9, 800), "a": rng.normal(size=800), "b": rng.integers(0, 5, 800), "unused": 1.0}
    )
    ks = KeyedStreamStats(columns=["b", "a"])
    ks.add(df["k"], df)
    for j, name in enumerate(["b", "a"]):
        single = KeyedStreamStats()
        single.add(df["k"], df[name])
        assert single.to_numpy()["var"].tobytes() == np.ascontiguousarray(ks.to_numpy()["var"][:, j]).tobytes()
    assert ks.columns == ("b", "a")
