"""KeyedStreamStats: merge, read-outs, look-ups, key types across batches,
and the refusals of bad input (nothing added)."""

import numpy as np
import pytest

from merovant import KeyedStreamStats, StreamStats

STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def _same(a, b):
    """Two to_numpy() results, bit for bit (keys compared as lists)."""
    assert set(a) == set(b)
    for name in STATS:
        assert a[name].dtype == b[name].dtype and a[name].tobytes() == b[name].tobytes(), name
    ka, kb = a["keys"], b["keys"]
    if isinstance(ka, tuple):
        assert [k.tolist() for k in ka] == [k.tolist() for k in kb]
    else:
        assert ka.tolist() == kb.tolist() and ka.dtype == kb.dtype


@pytest.fixture
def city_batches():
    rng = np.random.default_rng(2)
    names = np.array(["oslo", "rome", "lima", "kyiv", "baku", "suva"])
    return [(names[rng.integers(0, k, n)], rng.normal(0, 10, n)) for k, n in ((2, 50), (4, 700), (6, 3000))]


def test_merge_aligns_keys_and_matches_one_pass(city_batches):
    whole = KeyedStreamStats()
    for k, v in city_batches:
        whole.add(k, v)
    left, right = KeyedStreamStats(), KeyedStreamStats()
    left.add(*city_batches[0])
    right.add(*city_batches[1])
    right.add(*city_batches[2])
    assert left.merge(right) is None
    # First appearance: left's keys, then right's new ones in right's order.
    assert whole.keys().tolist() == left.keys().tolist()
    for i, key in enumerate(left.keys().tolist()):
        expect = StreamStats()
        expect.add_values(city_batches[0][1][city_batches[0][0] == key])
        part = StreamStats()
        for k, v in city_batches[1:]:
            part.add_values(v[k == key])
        expect.merge(part)
        got = left.result(key)
        assert {n: np.float64(x if x is not None else np.nan).tobytes() for n, x in got.items()} == {
            n: np.float64(x if x is not None else np.nan).tobytes() for n, x in expect.result().items()
        }
    assert len(right) == 6


def test_merge_into_empty_copies_and_self_merge_doubles(city_batches):
    src = KeyedStreamStats()
    for k, v in city_batches:
        src.add(k, v)
    empty = KeyedStreamStats()
    empty.merge(src)
    _same(empty.to_numpy(), src.to_numpy())
    empty.merge(KeyedStreamStats())  # an empty table adds nothing
    _same(empty.to_numpy(), src.to_numpy())
    before = src.to_numpy()
    src.merge(src)
    assert (src.to_numpy()["count"] == 2 * before["count"]).all()


@pytest.mark.parametrize(
    "left, right, message",
    [
        (np.array([1, 2]), np.array(["a", "b"]), "cannot merge"),
        (np.array([1, 2]), (np.array([1]), np.array([2])), "cannot merge"),
        (np.array([True]), np.array([1], dtype=np.int8), "cannot merge"),
    ],
)
def test_merge_of_other_key_types_is_refused(left, right, message):
    a, b = KeyedStreamStats(), KeyedStreamStats()
    a.add(left, np.ones(len(left)))
    n = len(right[0]) if isinstance(right, tuple) else len(right)
    b.add(right, np.ones(n))
    before = a.to_numpy()
    with pytest.raises(TypeError, match=message):
        a.merge(b)
    _same(a.to_numpy(), before)


def test_merge_of_other_columns_is_refused():
    a, b, c = KeyedStreamStats(), KeyedStreamStats(columns=2), KeyedStreamStats(columns=["x"])
    with pytest.raises(ValueError, match="value column"):
        a.merge(b)
    with pytest.raises(ValueError, match="different value columns"):
        a.merge(c)
    with pytest.raises(TypeError, match="KeyedStreamStats"):
        a.merge(StreamStats())


def test_integer_keys_widen_across_batches_and_merges():
    ks = KeyedStreamStats()
    ks.add(np.array([1, -1], dtype=np.int8), np.ones(2))
    ks.add(np.array([300, 1], dtype=np.int16), np.ones(2))
    ks.add(np.array([2**40], dtype=np.uint64), np.ones(1))
    assert ks.keys().dtype == np.int64 and ks.keys().tolist() == [1, -1, 300, 2**40]
    with pytest.raises(TypeError, match="uint64"):
        ks.add(np.array([2**63], dtype=np.uint64), np.ones(1))
    u = KeyedStreamStats()
    u.add(np.array([2**64 - 1], dtype=np.uint64), np.ones(1))
    u.add(np.array([5], dtype=np.int32), np.ones(1))
    assert u.keys().dtype == np.uint64 and u.keys().tolist() == [2**64 - 1, 5]
    with pytest.raises(TypeError, match="no common integer type"):
        u.add(np.array([-5], dtype=np.int32), np.ones(1))
    assert len(u) == 2
    small = KeyedStreamStats()
    small.add(np.array([1], dtype=np.uint8), np.ones(1))
    small.merge(ks)
    assert small.keys().dtype == np.int64 and small.keys().tolist() == [1, -1, 300, 2**40]


@pytest.mark.parametrize(
    "first, second",
    [
        (np.array([1, 2]), np.array(["a"])),
        (np.array(["a"]), np.array([b"a"])),
        (np.array([True]), np.array([1])),
        (np.array(["2020-01-01"], dtype="datetime64[s]"), np.array(["2020-01-01"], dtype="datetime64[ns]")),
    ],
)
def test_a_key_column_keeps_its_type(first, second):
    ks = KeyedStreamStats()
    ks.add(first, np.ones(len(first)))
    with pytest.raises(TypeError, match="do not match the table's keys of type"):
        ks.add(second, np.ones(len(second)))
    assert len(ks) == len(first)


def test_sorted_read_outs():
    ks = KeyedStreamStats()
    ks.add(np.array([5, -3, 9, 0, -3]), np.arange(5.0))
    assert ks.keys().tolist() == [5, -3, 9, 0]
    assert ks.keys(sort=True).tolist() == [-3, 0, 5, 9]
    t = ks.to_numpy(sort=True)
    assert t["keys"].tolist() == [-3, 0, 5, 9] and t["count"].tolist() == [2, 1, 1, 1]
    assert t["sum"].tolist() == [5.0, 3.0, 0.0, 2.0]
    u = KeyedStreamStats()
    u.add(np.array([2**64 - 1, 3, 2**63], dtype=np.uint64), np.ones(3))
    assert u.keys(sort=True).tolist() == [3, 2**63, 2**64 - 1]


def test_sort_puts_missing_keys_last_and_text_by_code_point():
    ks = KeyedStreamStats()
    ks.add(np.array(["b", None, "a", "ä", "B", ""], dtype=object), np.ones(6))
    assert ks.keys().tolist() == ["b", None, "a", "ä", "B", ""]
    assert ks.keys(sort=True).tolist() == ["", "B", "a", "b", "ä", None]
    d = KeyedStreamStats()
    d.add(np.array(["NaT", "2021-01-01", "1999-05-05"], dtype="datetime64[D]"), np.ones(3))
    assert str(d.keys(sort=True).tolist()[-1]) == "None" or np.isnat(d.keys(sort=True)[-1])
    assert d.keys(sort=True)[0] == np.datetime64("1999-05-05")
    c = KeyedStreamStats()
    c.add((np.array([2, 1, 2, 1]), np.array(["y", "z", "x", None], dtype=object)), np.ones(4))
    k0, k1 = c.keys(sort=True)
    assert list(zip(k0.tolist(), k1.tolist())) == [(1, "z"), (1, None), (2, "x"), (2, "y")]


def test_missing_keys_are_keys_of_their_own():
    ks = KeyedStreamStats()
    ks.add(np.array([1, None, 2, None], dtype=object), np.array([1.0, 2.0, 3.0, 4.0]))
    assert len(ks) == 3 and None in ks
    assert ks.result(None)["sum"] == 6.0
    keys = ks.keys()
    assert keys.dtype == object and keys.tolist() == [1, None, 2]
    pd = pytest.importorskip("pandas")
    s = KeyedStreamStats()
    s.add(pd.Series([1, None, 1], dtype="Int64"), np.ones(3))
    s.add(np.array([None, 3], dtype=object), np.ones(2))
    assert s.to_numpy()["count"].tolist() == [2, 2, 1]
    nat = KeyedStreamStats()
    nat.add(pd.Series(pd.to_datetime(["2020-01-01", None])), np.ones(2))
    nat.add(np.array(["NaT"], dtype="datetime64[ns]"), np.ones(1))
    assert nat.to_numpy()["count"].tolist() == [1, 2]


def test_contains_and_result():
    ks = KeyedStreamStats()
    ks.add(np.array([3, 4], dtype=np.int8), np.array([1.0, 2.0]))
    assert 3 in ks and np.int64(4) in ks and 5 not in ks and "3" not in ks and 3.0 not in ks and 2**70 not in ks
    assert ks.result(3) == {"count": 1, "sum": 1.0, "mean": 1.0, "min": 1.0, "max": 1.0, "var": 0.0, "std": 0.0}
    with pytest.raises(KeyError):
        ks.result(5)
    c = KeyedStreamStats(columns=["a", "b"])
    c.add((np.array(["x", "y"]), np.array([1, 2])), np.array([[1.0, np.nan], [2.0, 3.0]]), skipna=True)
    assert ("x", 1) in c and ("x", 2) not in c and "x" not in c
    r = c.result(("x", 1))
    assert r["a"]["count"] == 1 and r["b"] == {
        "count": 0,
        "sum": 0.0,
        "mean": None,
        "min": None,
        "max": None,
        "var": None,
        "std": None,
    }
    empty = KeyedStreamStats()
    assert len(empty) == 0 and 1 not in empty and empty.keys().size == 0
    assert empty.to_numpy()["count"].shape == (0,)


def test_shapes_and_columns():
    one = KeyedStreamStats()
    assert one.columns == (0,)
    one.add(np.array([1, 2]), np.ones(2))
    assert one.to_numpy()["mean"].shape == (2,)
    named = KeyedStreamStats(columns=["v"])
    named.add(np.array([1, 2]), [np.ones(2)])
    assert named.columns == ("v",) and named.to_numpy()["mean"].shape == (2, 1)
    three = KeyedStreamStats(3)
    three.add(np.array([1, 2]), np.ones((2, 3)))
    assert three.columns == (0, 1, 2) and three.to_numpy()["count"].shape == (2, 3)
    t = three.to_numpy()
    assert t["count"].dtype == np.int64 and t["std"].dtype == np.float64


@pytest.mark.parametrize(
    "columns, error, message",
    [
        (0, ValueError, "at least 1"),
        (True, TypeError, "bool"),
        ("abc", TypeError, "for one named column"),
        ([], ValueError, "at least one"),
        (["a", "a"], ValueError, "distinct"),
        ([1], TypeError, "must be str"),
        (1.5, TypeError, "float"),
    ],
)
def test_bad_columns(columns, error, message):
    with pytest.raises(error, match=message):
        KeyedStreamStats(columns)


def _refuses(ks, keys, values, error, message, **kw):
    before = ks.to_numpy()
    with pytest.raises(error, match=message):
        ks.add(keys, values, **kw)
    _same(ks.to_numpy(), before)


def test_bad_batches_add_nothing():
    ks = KeyedStreamStats()
    ks.add(np.array([1, 2]), np.ones(2))
    _refuses(ks, np.array([1, 2, 3]), np.ones(2), ValueError, r"same length \(3 and 2\)")
    _refuses(ks, np.array([1.5, 2.0]), np.ones(2), TypeError, "floats are not accepted as keys.*round")
    _refuses(ks, np.array([1, 2], dtype=np.complex64), np.ones(2), TypeError, "complex64, which cannot be a key")
    _refuses(ks, np.zeros(2, dtype="V8"), np.ones(2), TypeError, "cannot be a key; accepted: integers")
    _refuses(ks, np.array([1, 2]), np.array(["a", "b"]), ValueError, "values has dtype")
    _refuses(ks, np.array([[1, 2]]), np.ones(2), ValueError, "one-dimensional")
    _refuses(ks, (np.array([1, 2]), np.array([1])), np.ones(2), ValueError, "key columns must have the same length")
    _refuses(
        ks,
        np.array([1, "a"], dtype=object),
        np.ones(2),
        TypeError,
        r"int, str \(type str at position 1, after keys of type int\)",
    )
    _refuses(ks, np.array([None, 1.5], dtype=object), np.ones(2), TypeError, r"floats \(1.5 at position 1\)")
    _refuses(ks, np.array([object(), object()], dtype=object), np.ones(2), TypeError, "objects of type object")
    _refuses(ks, "ab", np.ones(2), TypeError, "not a single str")
    _refuses(ks, np.array([3, 4]), None, TypeError, "None")
    _refuses(ks, (np.array([1]), np.array([2])), np.ones(1), ValueError, "1 column")
    _refuses(ks, np.array([2**70, 1], dtype=object), np.ones(2), ValueError, "64-bit")
    multi = KeyedStreamStats(columns=["a", "b"])
    pd = pytest.importorskip("pandas")
    _refuses(multi, np.array([1]), pd.DataFrame({"a": [1.0]}), ValueError, "no column 'b'")
    _refuses(multi, np.array([1]), np.ones((1, 3)), ValueError, "3 columns")
    _refuses(multi, np.array([1, 2]), [np.ones(2), np.ones(3)], ValueError, "value column 'b'")


def test_a_failing_value_conversion_adds_no_keys():
    ks = KeyedStreamStats()
    with pytest.raises((TypeError, ValueError)):
        ks.add(np.array([1, 2]), [1.0, "x"])
    assert len(ks) == 0 and ks._key_types is None


def test_categorical_maps_categories_once_and_skips_unused():
    pd = pytest.importorskip("pandas")
    cat = pd.Categorical(["b", "a", None, "b"], categories=["z", "a", "b"])
    ks = KeyedStreamStats()
    ks.add(cat, np.arange(4.0))
    assert ks.keys().tolist() == ["b", "a", None]  # "z" never appeared
    ks.add(np.array(["z", "b"]), np.ones(2))
    assert ks.keys().tolist() == ["b", "a", None, "z"]
    assert ks.to_numpy()["count"].tolist() == [3, 1, 1, 1]


def test_to_pandas():
    pd = pytest.importorskip("pandas")
    ks = KeyedStreamStats()
    ks.add(np.array(["b", "a", "b"]), np.array([1.0, 2.0, 3.0]))
    df = ks.to_pandas(sort=True)
    assert list(df.columns) == list(STATS) and df.index.tolist() == ["a", "b"] and df.index.name == "key"
    assert df.loc["b", "mean"] == 2.0
    c = KeyedStreamStats(columns=["x", "y"])
    c.add((np.array([1, 1, 2]), np.array(["p", "q", "p"])), np.ones((3, 2)))
    df = c.to_pandas()
    assert isinstance(df.index, pd.MultiIndex) and df.index.tolist() == [(1, "p"), (1, "q"), (2, "p")]
    assert df[("y", "count")].tolist() == [1, 1, 1]
    m = KeyedStreamStats()
    m.add(np.array([1, None], dtype=object), np.ones(2))
    assert str(m.to_pandas().index.dtype) == "Int64"


def test_to_polars_and_arrow():
    pl = pytest.importorskip("polars")
    pa = pytest.importorskip("pyarrow")
    ks = KeyedStreamStats(columns=2)
    ks.add((np.array(["b", "a", None], dtype=object), np.array([1, 2, 3], dtype=np.uint8)), np.ones((3, 2)))
    df = ks.to_polars(sort=True)
    assert df.columns[:3] == ["key_0", "key_1", "0_count"]
    assert df["key_0"].to_list() == ["a", "b", None] and df["key_1"].dtype == pl.UInt8
    t = ks.to_arrow()
    assert t.column("key_0").type == pa.string() and t.column("1_std").to_pylist() == [0.0] * 3
    one = KeyedStreamStats()
    one.add(pa.array([4, None, 4]), np.ones(3))
    assert one.to_arrow().column("key").to_pylist() == [4, None]
    assert one.to_polars()["count"].to_list() == [2, 1]


def test_repr():
    ks = KeyedStreamStats()
    assert repr(ks) == "<KeyedStreamStats keys=0 key_type=none yet columns=1>"
    ks.add((np.array([1]), np.array(["a"])), np.ones(1))
    assert repr(ks) == "<KeyedStreamStats keys=1 key_type=(int64, str) columns=1>"


class _ArrayCapsule:
    """Only __arrow_c_array__, as a third-party column may offer it."""

    def __init__(self, array):
        self._array = array

    def __arrow_c_array__(self, requested_schema=None):
        return self._array.__arrow_c_array__(requested_schema)


class _StreamCapsule:
    """Only __arrow_c_stream__."""

    def __init__(self, chunked):
        self._chunked = chunked

    def __arrow_c_stream__(self, requested_schema=None):
        return self._chunked.__arrow_c_stream__(requested_schema)


@pytest.mark.parametrize("stream", [False, True])
def test_arrow_pycapsule_columns(stream):
    pa = pytest.importorskip("pyarrow")
    arr = pa.array(["x", None, "y", "x"])
    col = _StreamCapsule(pa.chunked_array([arr[:2], arr[2:]])) if stream else _ArrayCapsule(arr)
    ks = KeyedStreamStats()
    ks.add(col, np.arange(4.0))
    assert ks.keys().tolist() == ["x", None, "y"] and ks.to_numpy()["sum"].tolist() == [3.0, 1.0, 2.0]


@pytest.mark.threads
def test_threads_adding_to_one_table_lose_nothing():
    import threading

    ks = KeyedStreamStats()
    keys = np.arange(20_000) % 1000
    errors = []

    def work(seed):
        try:
            for _ in range(20):
                ks.add(keys + seed, np.ones(keys.size))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(500 * i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert int(ks.to_numpy()["count"].sum()) == 4 * 20 * keys.size and len(ks) == 2500


def test_a_failed_add_keeps_the_key_type():
    pa = pytest.importorskip("pyarrow")
    ks = KeyedStreamStats()
    ks.add(np.array([1], dtype=np.int8), np.ones(1))
    bad = pa.DictionaryArray.from_arrays(pa.array([0, 5], type=pa.int32()), pa.array([1000, 2000]), safe=False)
    with pytest.raises(ValueError, match="past the end of its categories"):
        ks.add(bad, np.ones(2))
    assert ks._key_types == ("int8",) and len(ks) == 1


@pytest.mark.threads
@pytest.mark.parametrize("kind", ["int", "text", "merge"])
def test_the_interpreter_lock_is_released_for_the_keys(long_switch_interval, kind):
    from helpers import Ticker

    rng = np.random.default_rng(4)
    n = 2_000_000
    keys = rng.integers(0, 1 << 40, n) if kind != "text" else np.array([f"k{i % 5000}" for i in range(n)])
    values = rng.normal(size=n)
    other = KeyedStreamStats()
    other.add(keys, values)

    def call():
        ks = KeyedStreamStats()
        if kind == "merge":
            ks.merge(other)
        else:
            ks.add(keys, values)

    with Ticker() as ticker:
        for _ in range(20):
            before = ticker.count
            call()
            if ticker.count > before:
                break
        assert ticker.count > before


def test_arrow_null_arrays_are_missing_keys():
    pa = pytest.importorskip("pyarrow")
    ks = KeyedStreamStats()
    ks.add(pa.nulls(2), np.ones(2))
    ks.add(pa.array(["a"]), np.ones(1))
    ks.add(pa.chunked_array([pa.array(["a", None])], type=pa.string()), np.ones(2))
    assert ks.keys().tolist() == [None, "a"] and ks.to_numpy()["count"].tolist() == [3, 2]
    ints = KeyedStreamStats()
    ints.add(pa.array([5, 6]), np.ones(2))
    ints.add(pa.nulls(1), np.ones(1))
    assert ints.keys().tolist() == [5, 6, None]


def _arrow_columns():
    pa = pytest.importorskip("pyarrow")
    import datetime as dt

    strings = pa.array(["a", None, "longer than twelve bytes", "a", ""] * 3)
    return {
        "int8": pa.array([1, -1, None, 1], type=pa.int8()),
        "uint64": pa.array([2**64 - 1, 0, 2**64 - 1], type=pa.uint64()),
        "bool": pa.array([True, None, False, True]),
        "string": strings,
        "sliced-string": strings.slice(3, 9),
        "large_string": strings.cast(pa.large_string()),
        "string_view": strings.cast(pa.string_view()),
        "binary": pa.array([b"x", b"", None, b"x" * 20], type=pa.binary()),
        "dictionary": strings.dictionary_encode(),
        "timestamp-tz": pa.array([0, 10**12, None], type=pa.timestamp("ms", tz="UTC")),
        "date32": pa.array([dt.date(2020, 1, 1), None, dt.date(1969, 12, 31)]),
        "duration": pa.array([5, 5, 7], type=pa.duration("us")),
        "chunks-with-nulls": pa.chunked_array([pa.array([3, 4]), pa.nulls(2, pa.int64()), pa.array([4])]),
        # Offsets that are not a whole byte into the bitmaps.
        "sliced-int-with-nulls": pa.array([1, None, 3, None, 5, 6, None, 8, 9, 10, None], pa.int16()).slice(3, 7),
        "sliced-bool": pa.array([True, None, False, True, True, False, None, True, False, True, None]).slice(3, 7),
        "sliced-dictionary": pa.array(["a", None, "b", "c", None, "a", "b", "c", "a", None])
        .dictionary_encode()
        .slice(1, 8),
    }


@pytest.mark.parametrize(
    "name",
    [
        "int8",
        "uint64",
        "bool",
        "string",
        "sliced-string",
        "large_string",
        "string_view",
        "binary",
        "dictionary",
        "timestamp-tz",
        "date32",
        "duration",
        "chunks-with-nulls",
        "sliced-int-with-nulls",
        "sliced-bool",
        "sliced-dictionary",
    ],
)
def test_pycapsule_columns_read_as_pyarrow_does(name):
    import merovant

    col = _arrow_columns()[name]
    pa = pytest.importorskip("pyarrow")
    chunked = col if isinstance(col, pa.ChunkedArray) else pa.chunked_array([col])
    values = np.arange(len(col), dtype=np.float64)
    direct, capsule, array = KeyedStreamStats(), KeyedStreamStats(), KeyedStreamStats()
    direct.add(col, values)
    capsule.add(_StreamCapsule(chunked), values)
    assert merovant.dumps(capsule) == merovant.dumps(direct)
    if not isinstance(col, pa.ChunkedArray):
        array.add(_ArrayCapsule(col), values)
        assert merovant.dumps(array) == merovant.dumps(direct)


def test_polars_through_its_capsule():
    pl = pytest.importorskip("polars")
    s = pl.Series("k", ["b", None, "a", "b"], dtype=pl.Categorical)
    ks = KeyedStreamStats()
    ks.add(_StreamCapsule(s), np.ones(4))
    assert ks.keys().tolist() == ["b", None, "a"]


def test_dictionaries_that_repeat_a_value_or_hold_a_null():
    pa = pytest.importorskip("pyarrow")
    import merovant

    values = np.arange(6, dtype=np.float64)
    plain = KeyedStreamStats()
    plain.add(pa.array(["a", "b", "a", None, None, "b"]), values)
    # "a" twice in the dictionary and a null entry beside null indices.
    dictionary = pa.array(["a", "b", "a", None])
    for indices in ([0, 1, 2, 3, 3, 1], [2, 1, 0, None, 3, 1]):
        coded = KeyedStreamStats()
        coded.add(pa.DictionaryArray.from_arrays(pa.array(indices, type=pa.int8()), dictionary), values)
        assert merovant.dumps(coded) == merovant.dumps(plain)


def test_ddof_matches_streams():
    rng = np.random.default_rng(12)
    keys = rng.integers(0, 20, 500)
    values = rng.normal(size=500)
    ks = KeyedStreamStats()
    ks.add(keys, values)
    ks.add(np.array([99]), np.array([1.0]))  # a key of one value: nothing for ddof 1
    table = ks.to_numpy(ddof=1)
    for i, key in enumerate(ks.keys().tolist()):
        s = StreamStats()
        s.add_values(values[keys == key] if key != 99 else [1.0])
        want = {k: np.float64(v).tobytes() for k, v in s.result(ddof=1).items()}
        assert {k: np.float64(v).tobytes() for k, v in ks.result(key, ddof=1).items()} == want
        assert np.float64(table["std"][i]).tobytes() == want["std"]
    with pytest.raises(ValueError, match="ddof must be 0 or more"):
        ks.to_numpy(ddof=-1)
    with pytest.raises(TypeError, match="ddof must be an int"):
        ks.result(1, ddof=1.5)


def test_sums_keep_the_key_order_and_reset_drops_the_key_types():
    # What every kind shares is in tests/kinds/test_contract.py; here, the keys.
    a, b = KeyedStreamStats(), KeyedStreamStats()
    a.add(np.array(["x", "y"]), np.array([1.0, 2.0]))
    b.add(np.array(["y", "z"]), np.array([3.0, 4.0]))
    total = a + b
    assert total.keys().tolist() == ["x", "y", "z"] and len(a) == 2
    assert sum([a, b]) == total
    c = a.copy()
    c.reset()
    assert len(c) == 0 and c._key_types is None and c == KeyedStreamStats()
    c.add(np.array([1, 2]), np.ones(2))  # a fresh table takes any key type again
    assert c.keys().tolist() == [1, 2]


def test_values_by_name_from_a_mapping_and_tuples_as_keys():
    ks = KeyedStreamStats(columns=["a", "b"])
    ks.add(np.array([1, 1]), {"b": np.array([1.0, 2.0]), "a": [3.0, 4.0], "c": None})
    assert ks.result(1)["a"]["sum"] == 7.0 and ks.result(1)["b"]["sum"] == 3.0
    with pytest.raises(ValueError, match="no column 'b'"):
        ks.add(np.array([1]), {"a": [1.0]})
    with pytest.raises(TypeError, match="have no names"):
        KeyedStreamStats(2).add(np.array([1]), {"a": [1.0], "b": [2.0]})
    with pytest.raises(TypeError, match="pass a tuple of key columns"):
        KeyedStreamStats().add([(1, "a"), (2, "b")], [1.0, 2.0])


def test_an_empty_first_batch_leaves_the_types_open():
    ks = KeyedStreamStats()
    ks.add(np.array([], dtype=np.int64), np.array([]))
    assert len(ks) == 0 and ks._key_types is None
    ks.add(np.array(["a"]), np.ones(1))
    ks.add(np.array([], dtype="U1"), np.array([]))
    assert ks.keys().tolist() == ["a"]


def _python_order(columns):
    """The indices of keys (tuples of column values) as Python sorts them:
    missing keys and NaT last, text by its UTF-8 bytes."""

    def part(v):
        if v is None or (isinstance(v, np.datetime64) and np.isnat(v)):
            return (1, 0)
        return (0, v.encode() if isinstance(v, str) else v)

    rows = list(zip(*[c.tolist() if c.dtype.kind != "M" else list(c) for c in columns]))
    return sorted(range(len(rows)), key=lambda i: tuple(part(v) for v in rows[i]))


def _many(kind, rng, n=70_000):
    # Enough keys for several sorted pieces merged; prefixes that tie in
    # their first eight bytes, zero and 0xFF bytes, the ends of each range.
    if kind == "text":
        tails = rng.integers(0, 10**9, n)
        keys = [f"prefix__{t}" if t % 3 else f"p{t % 7}" for t in tails] + ["", "\x00", "\x00\x00", "ÿÿÿÿÿÿÿÿÿ", None]
        return (np.array(keys, dtype=object),)
    if kind == "int64":
        keys = rng.integers(-(2**63), 2**63 - 1, n, dtype=np.int64, endpoint=True)
        return (np.concatenate([keys, [-(2**63), 2**63 - 1, 0, -1]]).astype(np.int64),)
    if kind == "uint64":
        keys = rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)
        return (np.concatenate([keys, np.array([0, 2**63, 2**64 - 1], dtype=np.uint64)]),)
    if kind == "datetime":
        ticks = rng.integers(-(2**62), 2**62, n).astype("datetime64[ns]")
        extremes = np.array([2**63 - 1, -(2**63) + 1, -(2**63)], dtype=np.int64).view("datetime64[ns]")
        return (np.concatenate([ticks, extremes]),)
    small = rng.integers(0, 50, n)
    return (small, np.array([f"k{t}" if t % 11 else None for t in rng.integers(0, 3000, n)], dtype=object))


@pytest.mark.parametrize("kind", ["text", "int64", "uint64", "datetime", "composite"])
def test_sort_of_many_keys_matches_python(kind):
    columns = _many(kind, np.random.default_rng(31))
    ks = KeyedStreamStats()
    ks.add(columns[0] if len(columns) == 1 else columns, np.ones(len(columns[0])))
    keys = ks.keys()
    keys = keys if isinstance(keys, tuple) else (keys,)
    order = ks._order()
    assert order.tolist() == _python_order(keys)
    sorted_keys = ks.keys(sort=True)
    sorted_keys = sorted_keys if isinstance(sorted_keys, tuple) else (sorted_keys,)
    for j, column in enumerate(sorted_keys):
        if ks._key_types[j] != "str":
            continue
        # The text keys as Arrow lays them out, straight from the table.
        offsets, data, missing = ks._text_keys(j, order)
        expected = column.tolist()
        assert missing.tolist() == [v is None for v in expected]
        text = data.tobytes()
        got = [None if m else text[a:b].decode() for a, b, m in zip(offsets[:-1], offsets[1:], missing)]
        assert got == expected


def test_text_keys_refusals():
    ks = KeyedStreamStats()
    ks.add((np.array([1, 2]), np.array(["a", "b"])), np.ones(2))
    assert [a.tolist() for a in ks._text_keys(1, None)] == [[0, 1, 2], [97, 98], [0, 0]]
    with pytest.raises(IndexError, match="no such text key column"):
        ks._text_keys(0, None)
    with pytest.raises(ValueError, match="not one of the table's keys"):
        ks._text_keys(1, np.array([0, 2]))
    with pytest.raises(ValueError, match="not one of the table's keys"):
        ks._text_keys(1, np.array([0, 1, 1]))
    with pytest.raises(ValueError, match="not one of the table's keys"):
        ks._stats(0, np.array([-1]))
    # An order read before keys were added reads those keys alone.
    assert [a.tolist() for a in ks._text_keys(1, np.array([1]))] == [[0, 1], [98], [0]]
    assert ks._stats(0, np.array([1]))["count"].tolist() == [[1]]
