"""StreamStats and GroupedStreamStats: the subclasses people use. Every input
form ends bit for bit where the Cy types end on the same values converted to
float64 (and the ids to int64); refusals say what was received and leave the
accumulator as it was; the read-outs match the Cy ones."""

import struct
import tracemalloc

import numpy as np
import pytest

import merovant._vorizi as vorizi
from merovant import CyGroupedStreamStats, CyStreamStats, GroupedStreamStats, StreamStats
from merovant._inputs.values import CHUNK
from model import KEYS, Agg, exact, exact_items
from helpers import REAL_DTYPES, counts, read_only, records

NAN = float("nan")
INF = float("inf")

VALUE_DTYPES = REAL_DTYPES
ID_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


def sample(dtype, n=40, seed=0):
    """Values that exercise the conversion: for floats NaN, infinities,
    signed zeros and (float16) subnormals; for wide integers values that
    round on the way to a double (2**53 + 1 and the like)."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dtype.kind == "f":
        x = (rng.normal(0, 100, n)).astype(dtype)
        x[:6] = [NAN, INF, -INF, -0.0, 0.0, np.finfo(dtype).smallest_subnormal]
        return x
    info = np.iinfo(dtype)
    x = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    x[:2] = [info.min, info.max]
    if dtype.itemsize == 8:
        x[2:4] = [2**53 + 1, 2**62 + 2**9 + 1]
    return x


def cy_result(values):
    """The Cy type's result on the values converted to float64 first."""
    s = CyStreamStats()
    s.add_values(np.array(values, dtype=np.float64))
    return exact_items(s.result())


def strided(a):
    """a as every second element of a larger array, with fillers between."""
    out = np.zeros(2 * len(a) + 1, dtype=a.dtype)
    out[1::2] = a
    return out[1::2]


FORMS = {
    "contiguous": lambda a: a,
    "strided": strided,
    "backwards": lambda a: a[::-1].copy()[::-1],
    "read-only": read_only,
    "memoryview": lambda a: memoryview(read_only(a)),
}


def cy_grouped(n, ids, values):
    g = CyGroupedStreamStats(n)
    g.add(np.array(ids, dtype=np.int64), np.array(values, dtype=np.float64))
    return records(g)


def test_the_friendly_types_are_the_cy_types_extended():
    s, g = StreamStats(), GroupedStreamStats(3)
    assert isinstance(s, CyStreamStats) and isinstance(g, CyGroupedStreamStats)
    # No instance dictionary: the objects stay as small as the Cy ones.
    for obj in (s, g):
        with pytest.raises(AttributeError):
            obj.tag = 1
    # Nothing new in the compiled module or its types.
    assert "n_groups" not in vorizi.CyGroupedStreamStats.__dict__
    assert "to_numpy" not in vorizi.CyGroupedStreamStats.__dict__
    assert "skipna" not in str(vorizi.CyStreamStats.__dict__["add_values"].__doc__)
    assert not hasattr(vorizi, "StreamStats")


@pytest.mark.parametrize("friendly_first", [True, False])
def test_both_kinds_merge_with_each_other(friendly_first):
    a, b = [1.5, -2.0, 1e10], [0.1, 0.2, 7.0]
    left = StreamStats() if friendly_first else CyStreamStats()
    right = CyStreamStats() if friendly_first else StreamStats()
    left.add_values(np.array(a))
    right.add_values(np.array(b))
    left.merge(right)
    model = Agg(a)
    model.merge(Agg(b))
    assert exact_items(left.result()) == exact_items(model.result())

    g = GroupedStreamStats(2) if friendly_first else CyGroupedStreamStats(2)
    h = CyGroupedStreamStats(2) if friendly_first else GroupedStreamStats(2)
    g.add(np.array([0, 1, 0]), np.array(a))
    h.add(np.array([1, 1, 0]), np.array(b))
    g.merge(h)
    assert counts(g) == [3, 3]


# --- values of every dtype ------------------------------------------------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_values_of_every_dtype_give_the_bits_of_float64(dtype, form):
    x = sample(dtype)
    s = StreamStats()
    s.add_values(FORMS[form](x))
    assert exact_items(s.result()) == cy_result(x)


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_skipna_leaves_nan_out(dtype):
    x = sample(dtype)
    x[10::7] = NAN
    s = StreamStats()
    s.add_values(strided(x), skipna=True)
    assert exact_items(s.result()) == cy_result(x[~np.isnan(x)])
    # Without it NaN is counted, as by the Cy types.
    t = StreamStats()
    t.add_values(x)
    assert t.result()["count"] == len(x)


def test_float64_is_read_as_the_cy_type_reads_it():
    x = np.random.default_rng(1).normal(1e6, 1.0, 10_001)
    s, c = StreamStats(), CyStreamStats()
    s.add_values(x[::3])
    c.add_values(x[::3])
    assert exact_items(s.result()) == exact_items(c.result())


ITERABLES = {
    "list": lambda: [1.0, 2, "3.5", True, np.float32(0.1)],
    "tuple": lambda: (0.1, 0.2),
    "generator": lambda: (i / 3 for i in range(7)),
    "range": lambda: range(5),
    "None": lambda: None,
}


@pytest.mark.parametrize("make", ITERABLES.values(), ids=ITERABLES)
def test_iterables_are_taken_as_the_cy_type_takes_them(make):
    s, c = StreamStats(), CyStreamStats()
    s.add_values(make())
    c.add_values(make())
    assert exact_items(s.result()) == exact_items(c.result())


def test_skipna_on_iterables():
    items = [1.0, NAN, "nan", 2, np.float32("nan"), "4.5"]
    s = StreamStats()
    s.add_values(iter(items), skipna=True)
    assert exact_items(s.result()) == exact_items(Agg([1.0, 2, 4.5]).result())
    # A bad item fails with float()'s error; the items before it stay.
    t = StreamStats()
    with pytest.raises(ValueError, match="could not convert string to float"):
        t.add_values([1.0, NAN, "x", 3.0], skipna=True)
    assert t.result()["count"] == 1


# --- refusals --------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, error, fragments",
    [
        (np.ones(3, dtype=np.complex128), ValueError, ["complex128", "float64", "uint64", "bool"]),
        (np.array([1.0, "a"], dtype=object), ValueError, ["object", "float64"]),
        (np.array(["1", "2"]), ValueError, ["<U1", "float64"]),
        (np.ones(3, dtype=np.longdouble), ValueError, ["float128", "float64"]),
        (np.zeros(3, dtype="datetime64[s]"), ValueError, ["datetime64", "float64"]),
        (np.ones((2, 2)), ValueError, ["ndim 2", "one-dimensional"]),
        (np.float64(3.0).reshape(()), ValueError, ["ndim 0", "one-dimensional"]),
        (np.ones(3, dtype=">f8"), ValueError, ["big-endian", ".astype(numpy.float64)"]),
        ("123", TypeError, ["str", "character"]),
        (b"123", TypeError, ["bytes", "character"]),
        (bytearray(b"12"), TypeError, ["bytearray", "character"]),
    ],
    ids=[
        "complex",
        "object",
        "unicode",
        "longdouble",
        "datetime",
        "2-D",
        "0-D",
        "big-endian",
        "str",
        "bytes",
        "bytearray",
    ],
)
def test_refused_values_say_what_was_received(values, error, fragments):
    s = StreamStats()
    s.add_values([1.0])
    with pytest.raises(error) as info:
        s.add_values(values)
    for fragment in fragments:
        assert fragment in str(info.value)
    assert s.result()["count"] == 1
    g = GroupedStreamStats(2)
    length = len(values) if np.ndim(values) == 1 else 1
    with pytest.raises(error):
        g.add(np.zeros(length, dtype=np.int64), values)
    assert counts(g) == [0, 0]


# --- grouped: ids of every integer dtype -------------------------------------------


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("dtype", ID_DTYPES)
def test_ids_of_every_integer_dtype(dtype, form):
    rng = np.random.default_rng(2)
    ids = rng.integers(0, 5, 60).astype(dtype)
    values = sample("float32", 60)
    g = GroupedStreamStats(5)
    g.add(FORMS[form](ids), FORMS[form](values))
    assert records(g) == cy_grouped(5, ids, values)


@pytest.mark.parametrize("value_dtype", VALUE_DTYPES)
def test_grouped_values_of_every_dtype(value_dtype):
    values = sample(value_dtype, 30)
    ids = np.arange(30) % 3
    g = GroupedStreamStats(3)
    g.add(ids.astype(np.uint8), values)
    assert records(g) == cy_grouped(3, ids, values)


@pytest.mark.parametrize(
    "dtype, bad, n_groups, message",
    [
        ("int64", 7, 5, "group id 7 at position 1,234 is out of range [0, 5)"),
        ("int8", -1, 5, "group id -1 at position 1,234 is out of range [0, 5)"),
        ("uint16", 5, 5, "group id 5 at position 1,234 is out of range [0, 5)"),
        ("uint64", 2**63 + 5, 5, f"group id {2**63 + 5} at position 1,234 is out of range [0, 5)"),
        ("int64", -(2**63), 5, f"group id {-(2**63)} at position 1,234 is out of range [0, 5)"),
    ],
)
def test_a_bad_id_is_reported_with_its_position_and_nothing_is_added(dtype, bad, n_groups, message):
    ids = np.zeros(2000, dtype=dtype)
    ids[1234] = bad
    ids[1500] = bad  # only the first is reported
    g = GroupedStreamStats(n_groups)
    with pytest.raises(ValueError) as info:
        g.add(ids, np.ones(2000))
    assert str(info.value) == message
    assert counts(g) == [0] * n_groups


@pytest.mark.parametrize(
    "ids, fragments",
    [
        (np.array([0.0, 1.0]), ["float64", "int64"]),
        (np.array([True, False]), ["bool", "int64"]),
        (np.zeros((2, 1), dtype=np.int64), ["ndim 2"]),
        (np.zeros(2, dtype=">i4"), ["big-endian"]),
        ("01", ["str", "character"]),
    ],
    ids=["float", "bool", "2-D", "big-endian", "str"],
)
def test_refused_ids_say_what_was_received(ids, fragments):
    g = GroupedStreamStats(2)
    with pytest.raises((ValueError, TypeError)) as info:
        g.add(ids, np.ones(2))
    for fragment in fragments:
        assert fragment in str(info.value)
    assert counts(g) == [0, 0]


def test_lengths_must_match():
    g = GroupedStreamStats(2)
    with pytest.raises(ValueError, match=r"same length.*3.*4"):
        g.add(np.zeros(3, dtype=np.int8), np.ones(4, dtype=np.float32))
    assert counts(g) == [0, 0]


def test_grouped_skipna_leaves_the_pairs_out():
    ids = np.array([0, 1, 0, 1, 2], dtype=np.int16)
    values = np.array([1.0, NAN, 3.0, 4.0, NAN], dtype=np.float32)
    g = GroupedStreamStats(3)
    g.add(ids, values, skipna=True)
    keep = ~np.isnan(values)
    assert records(g) == cy_grouped(3, ids[keep], values[keep])
    assert counts(g) == [2, 1, 0]


# --- grouped: iterables and mixed inputs ----------------------------------------


@pytest.mark.parametrize(
    "make_ids, make_values",
    [
        (list, list),
        (lambda ids: iter(ids), tuple),
        (list, lambda v: np.array(v, dtype=np.float32)),
        (lambda ids: np.array(ids, dtype=np.uint8), list),
        (lambda ids: [float(i) + 0.5 for i in ids], lambda v: [str(x) for x in v]),
    ],
    ids=["lists", "iterator-tuple", "list-float32", "uint8-list", "float-ids-text-values"],
)
def test_iterables_and_mixed_pairs(make_ids, make_values):
    ids = [0, 2, 1, 2, 0, 0]
    values = [1.5, -2.0, 0.25, 8.0, 1e-3, 3.0]
    g = GroupedStreamStats(3)
    g.add(make_ids(ids), make_values(values))
    assert records(g) == cy_grouped(3, ids, [float(v) for v in make_values(values)])


def test_iterables_keep_the_pairs_before_a_bad_id():
    g = GroupedStreamStats(3)
    with pytest.raises(ValueError) as info:
        g.add([0, 1, 9, 2], [1.0, 2.0, 3.0, 4.0])
    assert str(info.value) == "group id 9 at position 2 is out of range [0, 3)"
    assert counts(g) == [1, 1, 0]
    with pytest.raises(ValueError, match="same length"):
        g.add([0, 1], iter([1.0]))
    assert counts(g) == [2, 1, 0]
    with pytest.raises(ValueError, match="could not convert"):
        g.add([2, 2, 2], [1.0, "x", 9.0])
    assert counts(g) == [2, 1, 1]


@pytest.mark.parametrize("skipna", [False, True])
@pytest.mark.parametrize("length", [CHUNK - 1, CHUNK, 2 * CHUNK + 5])
def test_long_iterables_across_chunks(length, skipna):
    # Iterables go to the Cy type in chunks: lengths, positions and the pairs
    # kept before a failure must not depend on where a chunk ends.
    ids = [i % 3 for i in range(length)]
    values = [float(i % 7) for i in range(length)]
    g = GroupedStreamStats(3)
    g.add(iter(ids), iter(values), skipna=skipna)
    assert records(g) == cy_grouped(3, ids, values)
    for form in (iter, list):
        for shorter in ("group_ids", "values"):
            h = GroupedStreamStats(3)
            with pytest.raises(ValueError) as info:
                h.add(
                    form(ids[:-1] if shorter == "group_ids" else ids),
                    form(values[:-1] if shorter == "values" else values),
                    skipna=skipna,
                )
            assert str(info.value).endswith(f"({shorter} ended at position {length - 1:,})")
            assert sum(counts(h)) == length - 1
    bad = ids.copy()
    bad[-1] = 3
    h = GroupedStreamStats(3)
    with pytest.raises(ValueError) as info:
        h.add(bad, values, skipna=skipna)
    assert str(info.value) == f"group id 3 at position {length - 1:,} is out of range [0, 3)"
    assert sum(counts(h)) == length - 1


def test_an_iterable_that_raises_keeps_the_pairs_before():
    def values():
        yield from (1.0, 2.0, 3.0)
        raise KeyError("source")

    g = GroupedStreamStats(2)
    with pytest.raises(KeyError):
        g.add([0, 1, 0, 1], values())
    assert counts(g) == [2, 1]


def test_iterable_skipna_and_none():
    g = GroupedStreamStats(2)
    g.add((i % 2 for i in range(6)), [1.0, NAN, "nan", 2.0, 3.0, NAN], skipna=True)
    assert records(g) == cy_grouped(2, [0, 1, 0], [1.0, 2.0, 3.0])
    g.add(None, None)
    assert counts(g) == [2, 1]


# --- pandas ------------------------------------------------------------------------


@pytest.fixture
def pd():
    return pytest.importorskip("pandas")


@pytest.mark.parametrize("cow", [False, True], ids=["plain", "copy-on-write"])
def test_pandas_series_and_index(pd, cow):
    x = sample("float32", 50)
    ids = (np.arange(50) % 4).astype(np.int16)
    with pd.option_context("mode.copy_on_write", cow):
        series, index = pd.Series(x), pd.Index(ids)
        s = StreamStats()
        s.add_values(series)
        assert exact_items(s.result()) == cy_result(x)
        g = GroupedStreamStats(4)
        g.add(index, series)
        assert records(g) == cy_grouped(4, ids, x)


def test_pandas_categoricals_give_their_codes(pd):
    labels = ["b", "a", "c", "a", "b"]
    values = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    cat = pd.Categorical(labels)
    expected = cy_grouped(3, cat.codes, values)
    for ids in (cat, pd.Series(labels, dtype="category"), pd.CategoricalIndex(labels)):
        g = GroupedStreamStats(3)
        g.add(ids, values)
        assert records(g) == expected


@pytest.mark.parametrize("values", [np.ones(3), [1.0, 2.0, 3.0]], ids=["array", "list"])
def test_a_missing_category_is_refused_with_its_position(pd, values):
    # Ids from an array are all checked first, even when the values are a list.
    cat = pd.Categorical(["a", None, "b"])
    g = GroupedStreamStats(2)
    with pytest.raises(ValueError) as info:
        g.add(cat, values)
    assert str(info.value).startswith("group id -1 at position 1 is out of range [0, 2); code -1")
    assert counts(g) == [0, 0]


def test_pandas_nullable_columns(pd):
    values = pd.array([1.5, None, 2.5, 4.0], dtype="Float64")
    ints = pd.Series([3, None, 1, 2**53 + 1], dtype="Int64")
    s = StreamStats()
    s.add_values(values)
    assert exact_items(s.result()) == cy_result([1.5, NAN, 2.5, 4.0])
    s = StreamStats()
    s.add_values(ints, skipna=True)
    assert exact_items(s.result()) == cy_result([3, 1, 2**53 + 1])
    g = GroupedStreamStats(3)
    g.add(pd.Series([0, 2, 1, 2], dtype="UInt8"), values, skipna=True)
    assert records(g) == cy_grouped(3, [0, 1, 2], [1.5, 2.5, 4.0])
    with pytest.raises(ValueError, match="group id missing at position 1"):
        g.add(pd.Series([0, None, 1, 2], dtype="Int32"), values)
    assert counts(g) == [1, 1, 1]


def test_pandas_objects_without_numbers_are_iterated_or_refused(pd):
    s = StreamStats()
    s.add_values(pd.Series(["1.5", 2], dtype=object))
    assert exact_items(s.result()) == cy_result([1.5, 2.0])
    with pytest.raises(ValueError, match="one of its columns"):
        s.add_values(pd.DataFrame({"a": [1.0]}))
    with pytest.raises(ValueError, match="datetime64"):
        s.add_values(pd.Series(pd.date_range("2020", periods=2)))


def test_to_pandas_is_indexed_by_group(pd):
    g = GroupedStreamStats(3)
    g.add([0, 0, 2], [1.0, 3.0, 5.0])
    frame = g.to_pandas()
    assert list(frame.columns) == list(KEYS)
    assert frame.index.name == "group" and list(frame.index) == [0, 1, 2]
    assert frame["count"].tolist() == [2, 0, 1] and frame["count"].dtype == np.int64
    assert frame.loc[0, "mean"] == 2.0 and np.isnan(frame.loc[1, "mean"])


# --- polars ------------------------------------------------------------------------


@pytest.fixture
def pl():
    return pytest.importorskip("polars")


def test_polars_series(pl):
    x = sample("float32", 50)
    ids = (np.arange(50) % 4).astype(np.uint32)
    # Two pieces, so the series cannot be read in place.
    pieces = pl.concat([pl.Series(x[:20]), pl.Series(x[20:])], rechunk=False)
    for series in (pl.Series(x), pieces):
        s = StreamStats()
        s.add_values(series)
        assert exact_items(s.result()) == cy_result(x)
    g = GroupedStreamStats(4)
    g.add(pl.Series(ids), pl.Series(x))
    assert records(g) == cy_grouped(4, ids, x)


def test_polars_nulls_booleans_and_categoricals(pl):
    s = StreamStats()
    s.add_values(pl.Series([1, None, 3], dtype=pl.Int64))
    assert exact_items(s.result()) == cy_result([1.0, NAN, 3.0])
    s = StreamStats()
    s.add_values(pl.Series([True, None, False]), skipna=True)
    assert exact_items(s.result()) == cy_result([1.0, 0.0])
    labels = pl.Series(["y", "x", None, "y"], dtype=pl.Enum(["x", "y"]))
    g = GroupedStreamStats(2)
    with pytest.raises(ValueError, match="group id missing at position 2"):
        g.add(labels, [1.0, 2.0, 3.0, 4.0])
    g.add(labels.fill_null("x"), pl.Series([1.0, 2.0, 3.0, 4.0]))
    assert records(g) == cy_grouped(2, [1, 0, 0, 1], [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(TypeError, match="Enum"):
        g.add(pl.Series(["x"], dtype=pl.Categorical), [1.0])
    with pytest.raises(ValueError, match="group id missing at position 1"):
        g.add(pl.Series([0, None, 1]), pl.Series([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match="one of its columns"):
        g.add(pl.DataFrame({"a": [0]}), [1.0])


# --- no full copy of the input ------------------------------------------------------


def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("kind", ["float32", "read-only-int64", "nullable", "categorical"])
def test_no_full_copy_of_the_input_is_made(kind, request):
    # NumPy reports its allocations to tracemalloc, so a copy of the column
    # (8 MB and more) would show in the peak.
    n = 8_000_000
    if kind == "float32":
        values, ids = np.ones(n, dtype=np.float32), np.zeros(n, dtype=np.uint16)
    elif kind == "read-only-int64":
        values, ids = read_only(np.ones(n, dtype=np.int64)), read_only(np.zeros(n, dtype=np.int8))
    else:
        pd = request.getfixturevalue("pd")
        if kind == "nullable":
            values = pd.array(np.ones(n), dtype="Float64")
            ids = pd.array(np.zeros(n, dtype=np.int32), dtype="Int32")
        else:
            values = pd.Series(np.ones(n))
            ids = pd.Categorical.from_codes(np.zeros(n, dtype=np.int8), ["a", "b"])
    s, g = StreamStats(), GroupedStreamStats(2)
    assert peak_bytes(lambda: s.add_values(values)) < 4_000_000
    assert peak_bytes(lambda: g.add(ids, values)) < 4_000_000
    assert s.result()["count"] == n and counts(g) == [n, 0]


# --- read-outs ---------------------------------------------------------------------


def test_to_numpy_matches_result_arrays_bit_for_bit():
    g = GroupedStreamStats(5)
    g.add([0, 1, 1, 3, 0, 4], [1.5, NAN, NAN, -INF, 2.5, 1e308])
    g.add([4], [1e308])
    arrays = g.to_numpy()
    reference = g.result_arrays()
    assert list(arrays) == list(KEYS)
    assert arrays["count"].dtype == np.int64
    for key in KEYS[1:]:
        assert arrays[key].dtype == np.float64 and arrays[key].shape == (5,)
    for key in KEYS:
        assert [exact(v) for v in arrays[key].tolist()] == [exact(v) for v in reference[key]]
    # Empty group 2: sum 0.0 and the quiet NaN everywhere else; group 1 took
    # only NaN: its min and max are NaN too.
    assert arrays["sum"][2] == 0.0 and not np.signbit(arrays["sum"][2])
    for key in ("mean", "min", "max", "var", "std"):
        assert struct.pack("<d", arrays[key][2]) == struct.pack("<Q", 0x7FF8000000000000)
    assert np.isnan(arrays["min"][1]) and np.isnan(arrays["max"][1])
    # Fresh arrays each call.
    arrays["count"][0] = 99
    assert g.to_numpy()["count"][0] == 2


def test_n_groups_and_repr():
    g = GroupedStreamStats(4.9)
    assert g.n_groups == 4
    with pytest.raises(AttributeError):
        g.n_groups = 5
    g.add([0, 0, 3], [1.0, 2.0, 3.0])
    assert repr(g) == "<GroupedStreamStats n_groups=4 count=3 non-empty=2>"
    s = StreamStats()
    assert repr(s) == "<StreamStats count=0>"
    s.add_values([1.0, 3.0])
    assert repr(s) == "<StreamStats count=2 mean=2.0 std=1.0>"


def test_dask_collections_are_pointed_to_merovant_dask():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match="merovant.dask"):
        StreamStats().add_values(da.ones(4, chunks=2))


# --- each buffer is requested once per call ----------------------------------------------


class Shifting:
    """An exporter whose buffer holds other contents from the third request
    on: [0, 1, 2] twice, then [0, 1, 99]."""

    def __init__(self, dtype=np.int64):
        self.requests = 0
        self.dtype = dtype

    def __buffer__(self, flags):
        self.requests += 1
        data = [0, 1, 2] if self.requests <= 2 else [0, 1, 99]
        return memoryview(np.array(data, dtype=self.dtype))

    def __release_buffer__(self, view):
        view.release()


@pytest.mark.parametrize(
    "values", [[1.0, 2.0, 3.0], np.ones(3), iter([1.0, 2.0, 3.0])], ids=["list", "array", "iterator"]
)
def test_the_ids_buffer_is_requested_once_per_add(values):
    ids = Shifting()
    g = GroupedStreamStats(3)
    g.add(ids, values)
    assert ids.requests == 1
    assert counts(g) == [1, 1, 1]
    g.add(ids, values if not isinstance(values, type(iter([]))) else [1.0, 2.0, 3.0], skipna=True)
    assert ids.requests == 2


def test_the_values_buffer_is_requested_once_per_call(Exporter):
    s = StreamStats()
    x = Exporter(struct.pack("<3d", 1.0, 2.0, 4.0), format=b"d", itemsize=8, shape=(3,), strides=(8,), readonly=True)
    s.add_values(x, skipna=True)
    assert (x.requests, x.exports) == (1, 0)
    g = GroupedStreamStats(2)
    g.add([0, 1, 1], x)
    assert (x.requests, x.exports) == (2, 0)
    assert s.result()["count"] == 3 and counts(g) == [1, 2]


# --- messages that say what to do ----------------------------------------------------------


@pytest.mark.parametrize(
    "ids, values, error, message",
    [
        (
            ["x", "y"],
            [1.0, 2.0],
            ValueError,
            "group_ids at position 0: invalid literal for int() with base 10: 'x' (group ids are integers from 0: "
            "for labels use merovant.KeyedStreamStats, or number them with a pandas Categorical and pass its codes)",
        ),
        (
            np.array(["x", "y"]),
            [1.0, 2.0],
            ValueError,
            "group_ids has dtype <U1; accepted dtypes: int8, int16, int32, int64, uint8, uint16, uint32 or uint64 "
            "(group ids are integers from 0: for labels use merovant.KeyedStreamStats, or number them with a "
            "pandas Categorical and pass its codes)",
        ),
        ([0, 1], [1.0, "a"], ValueError, "values at position 1: could not convert string to float: 'a'"),
        ([0, 2**70], [1.0, 2.0], ValueError, f"group id {2**70} at position 1 is out of range [0, 2)"),
        (
            [0, 1, 1],
            np.ones(2),
            ValueError,
            "group_ids and values must have the same length (values ended at position 2)",
        ),
        (
            np.zeros(70_000, dtype=np.int8),
            np.ones(3),
            ValueError,
            "group_ids and values must have the same length (70,000 and 3)",
        ),
    ],
    ids=["text-ids", "text-array-ids", "text-value", "huge-id", "iterated-lengths", "buffer-lengths"],
)
def test_refusals_name_the_argument_and_the_position(ids, values, error, message):
    g = GroupedStreamStats(2)
    with pytest.raises(error) as info:
        g.add(ids, values)
    assert str(info.value) == message


def test_a_text_item_in_a_stream_names_its_position():
    s = StreamStats()
    with pytest.raises(ValueError, match=r"^values at position 2: could not convert string to float: 'x'$"):
        s.add_values(iter([1.0, 2.0, "x"]))
    assert s.result()["count"] == 2  # the items before it stay added, as with the Cy types
    with pytest.raises(TypeError, match=r"^values at position 0: float\(\) argument must be a string or a real number"):
        s.add_values([{}])


@pytest.mark.parametrize("n, error", [(2**31, OverflowError), (0, ValueError), (-5, ValueError)])
def test_n_groups_out_of_range_says_the_range(n, error):
    with pytest.raises(error, match=rf"^n_groups must be from 1 to 2,147,483,647 \(2\*\*31 - 1\), got {n}$"):
        GroupedStreamStats(n)


def test_merging_tables_of_different_sizes_gives_both_sizes():
    g = GroupedStreamStats(3)
    with pytest.raises(ValueError, match=r"^cannot merge a table of 4 groups into one of 3 groups"):
        g.merge(CyGroupedStreamStats(4))
    with pytest.raises(ValueError, match="^n_groups mismatch$"):  # the Cy type keeps its own
        CyGroupedStreamStats(3).merge(GroupedStreamStats(4))


@pytest.mark.parametrize(
    "data, fragment",
    [
        ([b"MRVS"], "for a column of states load each one"),
        ("MRVS", "a state is bytes, not text"),
        (np.array([b"MRVS"], dtype=object), "for a column of states load each one"),
        (3, "loads takes the bytes that merovant.dumps returned, not a builtins.int"),
    ],
)
def test_loads_of_what_is_no_state_says_what_to_pass(data, fragment):
    import merovant

    with pytest.raises(TypeError) as info:
        merovant.loads(data)
    assert fragment in str(info.value)


def test_loads_of_pandas_and_dask_values_says_what_to_do(pd):
    import merovant

    with pytest.raises(TypeError, match="load each one"):
        merovant.loads(pd.Series([merovant.dumps(StreamStats())]))
    dd = pytest.importorskip("dask.dataframe")
    with pytest.raises(TypeError, match="compute the collection first"):
        merovant.loads(dd.from_pandas(pd.Series([1.0]), npartitions=1))


def test_chunked_ids_are_checked_with_their_position_in_the_column(pd):
    ids = pd.array(np.zeros(2 * CHUNK + 5, dtype=np.int64), dtype="Int64")
    ids[CHUNK + 3] = 9
    g = GroupedStreamStats(2)
    for values in (np.ones(len(ids)), [1.0] * len(ids)):
        with pytest.raises(ValueError, match=rf"^group id 9 at position {CHUNK + 3:,} is out of range"):
            g.add(ids, values)
        assert counts(g) == [0, 0]


# --- pyarrow ----------------------------------------------------------------------


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow")


def test_arrow_nulls_count_as_nan_and_skipna_leaves_them_out(pa):
    values = pa.array([1.5, None, 2.5, 4.0])
    ints = pa.chunked_array([[3, None], [1, 2**53 + 1]], type=pa.int64())
    s = StreamStats()
    s.add_values(values)
    assert exact_items(s.result()) == cy_result([1.5, NAN, 2.5, 4.0])
    s = StreamStats()
    s.add_values(ints, skipna=True)
    assert exact_items(s.result()) == cy_result([3, 1, 2**53 + 1])
    s = StreamStats()
    s.add_values(pa.array([True, None, False]), skipna=True)
    assert exact_items(s.result()) == cy_result([1.0, 0.0])
    g = GroupedStreamStats(3)
    g.add(pa.array([0, 2, 1, 2], type=pa.uint8()), values, skipna=True)
    assert records(g) == cy_grouped(3, [0, 1, 2], [1.5, 2.5, 4.0])
    with pytest.raises(ValueError, match="group id missing at position 1"):
        g.add(pa.array([0, None, 1, 2]), values)
    assert counts(g) == [1, 1, 1]


@pytest.mark.parametrize("start", [0, 3, 9])
def test_arrow_slices_read_from_their_offset(pa, start):
    # Offsets that are not a whole byte into a validity or bool bitmap.
    raw = [1.5, None, 2.5, 4.0, -1.0, None, 7.0, 8.5, None, 10.0, 11.0, -12.5, 13.0]
    ints = pa.array([None if v is None else int(v) for v in raw], type=pa.int16())
    bools = pa.array([None if v is None else v > 3 for v in raw])
    for column in (pa.array(raw), ints, bools, pa.array(raw).fill_null(0.5)):
        part = column.slice(start, 3)
        items = [NAN if v is None else float(v) for v in part.to_pylist()]
        s = StreamStats()
        s.add_values(part)
        assert exact_items(s.result()) == cy_result(items)
    ids = pa.array([0, 1, 2, 1, 0, 2, 1, 0, 2, 1, 2, 0, 1], type=pa.uint8()).slice(start, 4)
    g = GroupedStreamStats(3)
    g.add(ids, pa.array(raw).fill_null(0.5).slice(start, 4))
    want = pa.array(raw).fill_null(0.5).slice(start, 4).to_pylist()
    assert records(g) == cy_grouped(3, ids.to_pylist(), want)


def test_arrow_columns_without_nulls_are_read_in_place(pa):
    x = sample("float32", 50)
    s = StreamStats()
    s.add_values(pa.array(x))
    assert exact_items(s.result()) == cy_result(x)
    labels = pa.array(["b", "a", "b"]).dictionary_encode()
    g = GroupedStreamStats(2)
    g.add(labels, pa.array([1.0, 2.0, 3.0]))
    assert counts(g) == [2, 1] or counts(g) == [1, 2]
    with pytest.raises(ValueError, match="one of its columns"):
        s.add_values(pa.table({"a": [1.0]}))
    with pytest.raises(ValueError, match="timestamp"):
        s.add_values(pa.array([0], type=pa.timestamp("s")))


def test_polars_text_as_values_names_the_argument_and_position(pl):
    s = StreamStats()
    with pytest.raises(ValueError, match=r"^values at position 0: could not convert string to float: 'a'$"):
        s.add_values(pl.Series(["a", "b"]))
    with pytest.raises(ValueError, match=r"Datetime.*cast\(pl\.Int64\)"):
        s.add_values(pl.Series([0], dtype=pl.Datetime))


# --- what people expect of an accumulator ------------------------------------------------


def test_ddof_divides_by_count_minus_ddof_and_leaves_the_records(pd):
    x = np.array([1.0, 2.0, 3.0, 4.0])
    s = StreamStats()
    s.add_values(x)
    state = s.result()
    r = s.result(ddof=1)
    assert r["var"] == np.var(x, ddof=1) == 5.0 / 3.0 and r["std"] == np.sqrt(5.0 / 3.0)
    assert {k: v for k, v in r.items() if k not in ("var", "std")} == {
        k: v for k, v in state.items() if k not in ("var", "std")
    }
    assert s.result() == state and s.result(ddof=0) == state
    assert np.isnan(s.result(ddof=4)["var"]) and np.isnan(s.result(ddof=9)["std"])
    assert StreamStats().result(ddof=1)["var"] is None
    g = GroupedStreamStats(3)
    g.add([0, 0, 0, 0, 1], [1.0, 2.0, 3.0, 4.0, 7.0])
    arrays = g.to_numpy(ddof=1)
    assert arrays["var"][0] == 5.0 / 3.0 and np.isnan(arrays["var"][1]) and np.isnan(arrays["var"][2])
    assert [exact(v) for v in g.to_numpy()["var"].tolist()] == [exact(v) for v in g.result_arrays()["var"]]
    assert g.to_pandas(ddof=1)["std"][0] == np.sqrt(5.0 / 3.0)
    for bad, error in ((-1, ValueError), (1.0, TypeError), ("1", TypeError)):
        with pytest.raises(error, match="ddof"):
            s.result(ddof=bad)
        with pytest.raises(error, match="ddof"):
            g.to_numpy(ddof=bad)


@pytest.mark.parametrize("kind", ["stream", "grouped"])
def test_the_cy_types_compare_and_add_with_the_friendly_ones(kind):
    # What every kind shares is in tests/kinds/test_contract.py; here, the
    # Cy types on either side.
    def make():
        return StreamStats() if kind == "stream" else GroupedStreamStats(2)

    def feed(acc, values):
        if kind == "stream":
            acc.add_values(values)
        else:
            acc.add([i % 2 for i in range(len(values))], values)

    a, c = make(), make()
    feed(a, [1.0, NAN, 3.0])
    feed(c, [0.1, 0.2])
    cy = CyStreamStats() if kind == "stream" else CyGroupedStreamStats(2)
    cy.merge(a)
    assert a == cy and cy == a  # the exact state, whichever kind holds it
    by_hand = make()
    by_hand.merge(a)
    by_hand.merge(c)
    total = cy + c  # a Cy accumulator on the left goes first
    assert type(total) is type(c) and total == by_hand
    twin = a.copy()
    twin.reset()
    if kind == "grouped":
        assert twin.n_groups == 2


def test_to_pandas_with_labels(pd):
    cat = pd.Categorical(["north", "south", "north"])
    g = GroupedStreamStats(len(cat.categories))
    g.add(cat, [1.0, 2.0, 3.0])
    table = g.to_pandas(labels=cat.categories)
    assert list(table.index) == ["north", "south"] and table.index.name == "group"
    assert table.loc["north", "count"] == 2
    named = g.to_pandas(labels=pd.Index(["n", "s"], name="station"))
    assert named.index.name == "station"
    with pytest.raises(ValueError, match="3 labels for 2 groups"):
        g.to_pandas(labels=["a", "b", "c"])


def test_dir_of_the_package_shows_the_public_names_only():
    import merovant

    names = dir(merovant)
    assert names == sorted(merovant.__all__)
    for private in ("version", "PackageNotFoundError", "TYPE_CHECKING"):
        assert private not in names
