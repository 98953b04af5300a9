"""The distinct-count sketch: values equal in Python count once whatever
their type, the state is a function of the set of values (any order, split,
merge tree, thread count), the exact set switches to registers by the set's
size alone, the estimate's error is what is stated, and the state is
checked when loaded."""

import datetime
import pickle
import struct
import zlib

import numpy as np
import pytest

import merovant
from merovant import DistinctSketch, GroupedDistinctSketch


def sketch_of(*batches, precision=12, skipna=False):
    s = DistinctSketch(precision)
    for b in batches:
        s.add_values(b, skipna=skipna)
    return s


def state(s):
    return merovant.dumps(s)


# --- canonical values ------------------------------------------------------------------------------------------------


def _pandas():
    return pytest.importorskip("pandas")


def _arrow():
    return pytest.importorskip("pyarrow")


def _polars():
    return pytest.importorskip("polars")


INTS = [-(2**63), -3, 0, 3, 2**53 + 1, 2**63 - 1]

# Each case: a name and two ways of giving the same set of values.
SAME = [
    ("zeros and NaNs", lambda: np.array([-0.0, 0.0, np.nan, -np.nan, 3.0]), lambda: np.array([0, 3, np.nan])),
    (
        "NaN payloads",
        lambda: np.frombuffer(struct.pack("<2Q", 0x7FF0000000000001, 0xFFF8000000000000), "<f8"),
        lambda: [float("nan")],
    ),
    (
        "int32, int64, float64, float32, float16",
        lambda: np.arange(-50, 50, dtype=np.int32),
        lambda: np.concatenate([np.arange(-50, 0, dtype=np.float16), np.arange(0, 50, dtype=np.float32)]),
    ),
    ("integers at the int64 edges", lambda: np.array(INTS, dtype=np.int64), lambda: INTS),
    ("uint64 above int64", lambda: np.array([2**63, 2**64 - 1], dtype=np.uint64), lambda: [2**64 - 1, 2**63]),
    ("2.0**63 and uint64 2**63", lambda: np.array([2.0**63]), lambda: np.array([2**63], dtype=np.uint64)),
    (
        "an integral double is its integer",
        lambda: np.array([2.0**70, -(2.0**100), 1e300]),
        lambda: [2**70, -(2**100), 1e300],
    ),
    (
        "nullable integers stay exact",
        lambda: _pandas().array([2**62 + 1, None, 2**62], dtype="Int64"),
        lambda: _arrow().array([2**62, None, 2**62 + 1]),
    ),
    ("polars integers", lambda: _polars().Series([2**62 + 1, None, 1]), lambda: [1, None, 2**62 + 1]),
    (
        "pandas, polars and Arrow bools",
        lambda: _polars().Series([True, None, False]),
        lambda: _pandas().array([False, True, None], dtype="boolean"),
    ),
    ("bools are 0 and 1", lambda: np.array([True, False, True]), lambda: [0, 1]),
    ("byte order", lambda: np.arange(10, dtype=">i4"), lambda: np.arange(10, dtype="<f8")),
    ("strided", lambda: np.arange(20.0)[::2], lambda: np.arange(0, 20, 2)),
    ("missing numbers are NaN", lambda: _pandas().array([1, None, 3], dtype="Int64"), lambda: [1.0, np.nan, 3.0]),
    (
        "text: U, StringDType, objects",
        lambda: np.array(["a", "bé", "", "a"]),
        lambda: np.array(["bé", "", "a"], dtype=np.dtypes.StringDType()),
    ),
    (
        "text: StringDType with missing strings",
        lambda: np.array(["a", None, "b"], dtype=np.dtypes.StringDType(na_object=None)),
        lambda: ["b", None, "a"],
    ),
    (
        "text: StringDType strided, NULs kept",
        lambda: np.array(["a\0", "x", "a\0", "y"], dtype=np.dtypes.StringDType())[::2],
        lambda: _arrow().array(["a\0"]),
    ),
    ("text: lists and S-less objects", lambda: ["x", "y", "x"], lambda: np.array(["y", "x"], dtype=object)),
    (
        "text: pyarrow string and large_string",
        lambda: _arrow().array(["a", "bé", None]),
        lambda: _arrow().array(["bé", None, "a"], type=_arrow().large_string()),
    ),
    (
        "text: pyarrow string_view, dictionary",
        lambda: _arrow().array(["a", "bé"], type=_arrow().string_view()),
        lambda: _arrow().array(["a", "bé", "a"]).dictionary_encode(),
    ),
    (
        "text: pandas object, string, category",
        lambda: _pandas().Series(["a", "bé", "a"]),
        lambda: _pandas().Series(["a", "bé"], dtype="category"),
    ),
    (
        "text: pandas pyarrow strings",
        lambda: _pandas().Series(["a", "bé"], dtype="string[pyarrow]"),
        lambda: np.array(["a", "bé"]),
    ),
    (
        "text: polars String, Categorical",
        lambda: _polars().Series(["a", "bé", "a"]),
        lambda: _polars().Series(["a", "bé"], dtype=_polars().Categorical),
    ),
    ("mixed objects", lambda: ["a", 1, 1.0, None, b"a"], lambda: np.array([np.nan, "a", b"a", True], dtype=object)),
    ("missing text, NaT and NaN are one value", lambda: ["a", None], lambda: _arrow().array(["a", None])),
    (
        "dates by instant, any unit",
        lambda: np.array(["2020-01-01", "1900-03-01", "NaT"], dtype="datetime64[D]"),
        lambda: np.array(["1900-03-01T00:00", "2020-01-01T00:00", "NaT"], dtype="datetime64[ns]"),
    ),
    (
        "pandas, polars and Arrow times",
        lambda: _pandas().Series(_pandas().to_datetime(["2020-01-01", "2021-06-01"])),
        lambda: _arrow().array(np.array(["2020-01-01", "2021-06-01"], dtype="datetime64[s]")),
    ),
    (
        "polars dates",
        lambda: _polars().Series(np.array(["2020-01-01", "2021-06-01"], dtype="datetime64[D]")),
        lambda: np.array(["2021-06-01", "2020-01-01"], dtype="datetime64[ms]"),
    ),
    (
        "date and time objects",
        lambda: [datetime.datetime(2020, 1, 1), None, datetime.date(1999, 12, 31)],
        lambda: _pandas().Series(
            [_pandas().Timestamp("2020-01-01"), None, _pandas().Timestamp("1999-12-31")], dtype=object
        ),
    ),
    (
        "durations",
        lambda: np.array([1, 2], dtype="timedelta64[s]"),
        lambda: np.array([2000, 1000, 2000], dtype="timedelta64[ms]"),
    ),
]


@pytest.mark.parametrize(("name", "left", "right"), SAME, ids=[c[0] for c in SAME])
def test_equal_values_count_once(name, left, right):
    a, b = sketch_of(left()), sketch_of(right())
    assert state(a) == state(b)
    assert a.exact and a.estimate() == b.estimate()


DIFFERENT = [
    ("text and numbers", ["1"], [1]),
    ("text and bytes", ["a"], [b"a"]),
    ("datetimes and durations", np.array([1], dtype="datetime64[s]"), np.array([1], dtype="timedelta64[s]")),
    ("a fraction and its neighbour", [0.1], [np.nextafter(0.1, 1)]),
    ("2**63 and -2**63", np.array([2**63], dtype=np.uint64), np.array([-(2**63)], dtype=np.int64)),
]


@pytest.mark.parametrize(("name", "left", "right"), DIFFERENT, ids=[c[0] for c in DIFFERENT])
def test_different_values_count_apart(name, left, right):
    assert sketch_of(left, right).estimate() == 2


def test_skipna_leaves_every_missing_value_out():
    assert sketch_of([1.0, np.nan, None], skipna=True).estimate() == 1
    assert sketch_of(["a", None], skipna=True).estimate() == 1
    assert sketch_of(np.array(["2020-01-01", "NaT"], dtype="datetime64[s]"), skipna=True).estimate() == 1
    assert sketch_of([1.0, np.nan, None]).estimate() == 2


# --- order-free ------------------------------------------------------------------------------------------------------


@pytest.fixture(params=[100, 511, 512, 513, 5_000, 300_000], ids=lambda n: f"{n}-distinct")
def column(request):
    """Values with repeats, around and far past the exact limit (512)."""
    rng = np.random.default_rng(request.param)
    return rng.integers(0, request.param, 3 * request.param).astype(np.float64) / 4


def test_same_bytes_for_any_order_split_and_merge_tree(column):
    rng = np.random.default_rng(7)
    whole = state(sketch_of(column))
    assert state(sketch_of(rng.permutation(column))) == whole
    cuts = np.sort(rng.integers(0, len(column), 9))
    parts = [sketch_of(p) for p in np.split(rng.permutation(column), cuts)]
    assert state(sum(parts)) == whole
    # A balanced tree, right to left.
    level = parts[::-1]
    while len(level) > 1:
        level = [level[i] + level[i + 1] if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    assert state(level[0]) == whole
    # The text of the same values: one state of its own, as order-free.
    text = column.astype(str)
    assert state(sketch_of(text[::-1])) == state(sketch_of(text[: len(text) // 2], text[len(text) // 2 :]))


@pytest.mark.threads
def test_same_bytes_on_any_thread_count():
    rng = np.random.default_rng(3)
    words = rng.integers(0, 300_000, 1 << 19).astype(str)
    columns = {
        "float64": rng.standard_normal(1 << 20),
        # Few distinct values over many threads: every piece stays exact.
        "exact pieces": np.tile(np.arange(300.0), 1 << 12),
        "U text": words,
        "StringDType": words.astype(np.dtypes.StringDType()),
        "times": rng.integers(0, 10**6, 1 << 19).astype("datetime64[s]"),
    }
    before = merovant.get_num_threads()
    states = {name: set() for name in columns}
    try:
        for threads in (1, 2, 7, before):
            merovant.set_num_threads(threads)
            for name, values in columns.items():
                states[name].add(state(sketch_of(values)))
    finally:
        merovant.set_num_threads(before)
    assert all(len(s) == 1 for s in states.values())
    assert states["exact pieces"] == {state(sketch_of(np.arange(300.0)))}
    assert states["U text"] == states["StringDType"]


@pytest.mark.parametrize("precision", [4, 12, 18])
def test_the_switch_depends_on_the_set_alone(precision):
    limit = (1 << precision) // 8
    exact, over = np.arange(limit, dtype=np.int64), np.arange(limit + 1, dtype=np.int64)
    at = sketch_of(exact, precision=precision)
    assert at.exact and at.estimate() == limit and at.nbytes == 8 * limit
    past = sketch_of(over, precision=precision)
    assert not past.exact and past.nbytes == 1 << precision
    # Two exact halves whose union passes the limit switch as the values do,
    # merged either way round; registers take an exact set as its values.
    low, high = (
        sketch_of(over[: limit // 2 + 1], precision=precision),
        sketch_of(over[limit // 2 :], precision=precision),
    )
    assert low.exact and high.exact
    assert state(low + high) == state(high + low) == state(past)
    dense = sketch_of(over[:-1], over[:-1] + 10**6, precision=precision)
    assert state(dense + high) == state(high + dense) == state(sketch_of(over, over[:-1] + 10**6, precision=precision))
    # Repeats never switch: the set's size decides.
    assert sketch_of(np.tile(exact, 50), precision=precision).exact


# --- the error ------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("precision", "n", "sets"),
    [(10, 200, 400), (10, 3_000, 400), (12, 1_000, 300), (12, 20_000, 200), (14, 100_000, 60)],
)
def test_rms_error_within_the_stated_standard_error(precision, n, sets):
    """Over disjoint sets of n integers, the RMS relative error stays within
    1.1 times 1.04 / sqrt(m), from the exact limit's neighbourhood (where
    the estimator's small-range correction works) to the large range."""
    errors = np.empty(sets)
    for k in range(sets):
        s = sketch_of(np.arange(k * n, (k + 1) * n, dtype=np.int64), precision=precision)
        assert not s.exact
        errors[k] = s.estimate() / n - 1
    standard_error = 1.04 / np.sqrt(1 << precision)
    assert s.standard_error == standard_error
    assert np.sqrt(np.mean(errors**2)) <= 1.1 * standard_error
    assert abs(errors.mean()) <= 0.3 * standard_error  # no bias to speak of


# --- the shape ------------------------------------------------------------------------------------------------------


class Tagged(DistinctSketch):
    """A subclass with attributes of its own, which pickles keep."""


def test_copy_reset_pickle_and_state_keep_the_sketch():
    for s in (sketch_of(["a", "b"]), sketch_of(np.arange(10_000), precision=9)):
        for other in (s.copy(), pickle.loads(pickle.dumps(s)), merovant.loads(state(s)), sum([s])):
            assert other == s and other is not s and state(other) == state(s)
        c = s.copy()
        c.add_values(np.arange(-(10**5), 0))
        assert c != s
        c.reset()
        assert c == DistinctSketch(s.precision) and c.precision == s.precision
    tagged = Tagged()
    tagged.add_values(["x"])
    tagged.label = "mine"
    for other in (pickle.loads(pickle.dumps(tagged)), tagged.copy()):
        assert type(other) is Tagged and other.label == "mine" and other == tagged
    assert type(sum([tagged, tagged])) is Tagged
    assert repr(sketch_of([1, 2])) == "<DistinctSketch distinct=2 (exact) precision=12>"
    assert sketch_of([1, 2]).result() == {"distinct": 2, "exact": True, "standard_error": 0.0}


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: DistinctSketch(3), ValueError, "precision must be 4 to 18 (2**precision registers), not 3"),
        (
            lambda: DistinctSketch(12).merge(DistinctSketch(13)),
            ValueError,
            "cannot merge a sketch of precision 13 into one of precision 12",
        ),
        (
            lambda: DistinctSketch().merge(merovant.ExactStreamStats()),
            TypeError,
            "cannot merge an ExactStreamStats into a DistinctSketch: merge() takes a DistinctSketch",
        ),
        (lambda: sketch_of("abc"), TypeError, "values must be a column, not a single str"),
        (lambda: sketch_of(np.zeros((2, 2))), ValueError, "values must be one-dimensional (ndim 1), got ndim 2"),
        (
            lambda: sketch_of(np.array([1], dtype="datetime64[Y]")),
            TypeError,
            "values has dtype datetime64[Y]: a distinct count takes times in units from weeks (W) to nanoseconds",
        ),
        (lambda: sketch_of(np.array([1j])), TypeError, "complex numbers are not taken"),
        (lambda: sketch_of([{"a"}]), TypeError, "values holds set objects; a distinct count takes numbers, bools"),
        (
            lambda: sketch_of(_pandas().DataFrame({"a": [1]})),
            ValueError,
            "values must be one-dimensional (ndim 1), got a DataFrame; pass one of its columns",
        ),
        (
            lambda: sketch_of(_arrow().array([[1]])),
            TypeError,
            "values has dtype list<item: int64>, which a distinct count does not take; it takes numbers, bools, text",
        ),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


# --- the state -------------------------------------------------------------------------------------------------------


def resealed(body):
    return body + zlib.crc32(body).to_bytes(4, "little")


def test_state_layout():
    data = state(sketch_of([1, 2]))
    assert data[:16] == b"MRVS" + bytes([2, 0, 9, 0, 1]) + bytes(7)
    assert data[16:24] == bytes([12]) + bytes(7)  # the precision
    assert data[24:40] == bytes(8) + (2).to_bytes(8, "little")  # exact, two hashes
    hashes = struct.unpack("<2Q", data[40:56])
    assert hashes[0] < hashes[1] and len(data) == 60
    dense = state(sketch_of(np.arange(100), precision=4))
    assert len(dense) == 40 + 16 + 4 and dense[24] == 1
    groups = GroupedDistinctSketch(3, precision=4)
    groups.add([2, 2, 0], ["a", "b", "a"])
    data = state(groups)
    assert data[:16] == b"MRVS" + bytes([2, 0, 10, 0, 3]) + bytes(7)
    assert len(data) == 24 + 3 * 16 + 8 * 3 + 4  # three sketches, three hashes in all


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda b: resealed(b[:16] + bytes([3]) + b[17:-4]), "precision 3 is outside 4..18"),
        (lambda b: resealed(b[:17] + b"\1" + b[18:-4]), "reserved bytes 17-23 must be zero"),
        (lambda b: resealed(b[:24] + bytes([2]) + b[25:-4]), "mode 2 is neither 0 (exact) nor 1 (registers)"),
        (lambda b: resealed(b[:25] + b"\1" + b[26:-4]), "a sketch's reserved bytes must be zero"),
        (lambda b: resealed(b[:40] + b[48:56] + b[40:48]), "not in ascending order without repeats"),
        (lambda b: resealed(b[:40] + b[40:48] * 2), "not in ascending order without repeats"),
        (lambda b: resealed(b[:32] + (3).to_bytes(8, "little") + b[40:-4]), "an exact set of 3 hashes"),
        (lambda b: resealed(b[:32] + (1).to_bytes(8, "little") + b[40:-4]), "8 bytes after the last sketch"),
    ],
)
def test_altered_sketches_are_refused(change, message):
    """What the sketches' own decoder checks, behind the front's checks of
    every kind (tests/bridge/test_state_front.py)."""
    data = state(sketch_of([1, 2]))
    with pytest.raises(ValueError, match="not a valid distinct-count state") as info:
        merovant.loads(change(data))
    assert message in str(info.value)


def test_registers_out_of_range_are_refused():
    data = state(sketch_of(np.arange(100), precision=4))
    for registers, message in ((bytes([62]) + bytes(15), "above the largest rank 61"), (bytes(16), "all zero")):
        with pytest.raises(ValueError, match=message):
            merovant.loads(resealed(data[:40] + registers))
    groups = GroupedDistinctSketch(2, precision=4)
    groups.add([1], [5])
    data = bytearray(state(groups))
    data[40] = 1  # group 1's mode: registers, with the bytes of one hash
    with pytest.raises(ValueError, match=r"^not a valid grouped distinct-count state: group 1: 1 registers"):
        merovant.loads(resealed(bytes(data[:-4])))


# --- Dask -----------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("scheduler", ["sync", "threads", "processes"])
def test_dask_same_bytes_on_every_scheduler(scheduler):
    da = pytest.importorskip("dask.array")
    import merovant.dask

    values = np.random.default_rng(5).integers(0, 20_000, 50_000).astype(np.float64)
    x = da.from_array(values, chunks=7_001)
    got = merovant.dask.distinct_sketch(x, precision=11, scheduler=scheduler)
    assert state(got) == state(sketch_of(values, precision=11))
    text = da.from_array(values.astype(str), chunks=9_999)
    assert state(merovant.dask.distinct_sketch(text, scheduler=scheduler)) == state(sketch_of(values.astype(str)))


def test_a_dictionary_code_past_its_dictionary_adds_nothing():
    from merovant import _distinct

    s = DistinctSketch()
    codes = np.zeros(200_000, dtype=np.int32)
    codes[150_001] = 2  # the dictionary holds two values
    chunks = [("dict", codes, None, ("object", ["a", "b"]))]
    assert _distinct.add_cells(s._sketch, chunks, 0, 1, False) == 150_001
    assert s == DistinctSketch()


# --- grouped --------------------------------------------------------------------------------------------------------


def per_group(ids, values, n_groups, precision=12):
    """One DistinctSketch per group, fed that group's values."""
    ids = np.asarray(ids)
    out = []
    for g in range(n_groups):
        s = DistinctSketch(precision)
        s.add_values([v for v, i in zip(values, ids) if i == g])
        out.append(s)
    return out


GROUPED_COLUMNS = {
    "float64": lambda rng, n: rng.integers(0, 3_000, n) / 8,
    "int32": lambda rng, n: rng.integers(-500, 500, n).astype(np.int32),
    "U text": lambda rng, n: rng.integers(0, 2_000, n).astype(str),
    "StringDType": lambda rng, n: rng.integers(0, 2_000, n).astype(str).astype(np.dtypes.StringDType()),
    "StringDType, missing strings": lambda rng, n: np.array(
        [None if k < 50 else str(k) for k in rng.integers(0, 2_000, n)], dtype=np.dtypes.StringDType(na_object=None)
    ),
    "mixed objects": lambda rng, n: np.array(
        [["a", 1, 1.0, None, b"a"][k] for k in rng.integers(0, 5, n)], dtype=object
    ),
    "times": lambda rng, n: rng.integers(0, 1_000, n).astype("datetime64[D]"),
}


@pytest.mark.parametrize("kind", GROUPED_COLUMNS)
def test_a_group_is_the_sketch_of_its_values(kind):
    rng = np.random.default_rng(11)
    n, groups = 6_000, 7
    ids = rng.integers(0, groups, n)
    values = GROUPED_COLUMNS[kind](rng, n)
    g = GroupedDistinctSketch(groups, precision=8)
    g.add(ids, values)
    expected = per_group(ids, list(values), groups, precision=8)
    assert [e.estimate() for e in expected] == list(g.estimates())
    assert list(g.to_numpy()["exact"]) == [e.exact for e in expected]
    # Order-free: shuffled and split, merged any way round.
    order = rng.permutation(n)
    halves = [GroupedDistinctSketch(groups, precision=8) for _ in range(2)]
    halves[0].add(ids[order[: n // 3]], values[order[: n // 3]])
    halves[1].add(ids[order[n // 3 :]], values[order[n // 3 :]])
    assert state(halves[1] + halves[0]) == state(g)


@pytest.mark.threads
def test_grouped_same_bytes_on_any_thread_count():
    rng = np.random.default_rng(12)
    ids, values = rng.integers(0, 40, 1 << 20), rng.standard_normal(1 << 20).round(2)
    before = merovant.get_num_threads()
    states = set()
    try:
        for threads in (1, 3, before):
            merovant.set_num_threads(threads)
            g = GroupedDistinctSketch(40)
            g.add(ids, values)
            states.add(state(g))
    finally:
        merovant.set_num_threads(before)
    assert len(states) == 1


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda g: g.add([0, 3], [1.0, 2.0]), ValueError, "group id 3 at position 1 is out of range [0, 3)"),
        (lambda g: g.add([0], [1.0, 2.0]), ValueError, "group_ids and values differ in length: 1 and 2"),
        (lambda g: g.add([0.5], [1.0]), TypeError, "group ids are integers 0 to 2, not float64"),
        (
            lambda g: g.merge(GroupedDistinctSketch(4)),
            ValueError,
            "cannot merge the sketches of 4 groups into those of 3 groups",
        ),
        (
            lambda g: g.merge(DistinctSketch()),
            TypeError,
            "cannot merge a DistinctSketch into a GroupedDistinctSketch: merge() takes a GroupedDistinctSketch",
        ),
        (lambda g: GroupedDistinctSketch(0), ValueError, "n_groups must be at least 1, not 0"),
    ],
)
def test_grouped_refusals_add_nothing(call, error, message):
    g = GroupedDistinctSketch(3)
    before = state(g)
    with pytest.raises(error) as info:
        call(g)
    assert message in str(info.value) and state(g) == before


def test_grouped_shape_and_dask():
    g = GroupedDistinctSketch(3, precision=6)
    g.add(np.array([0, 2, 2, 2]), ["x", "y", "x", None])
    assert list(g.estimates()) == [1.0, 0.0, 3.0]
    for other in (g.copy(), pickle.loads(pickle.dumps(g)), merovant.loads(state(g)), sum([g, g])):
        assert other == g and type(other) is GroupedDistinctSketch
    assert repr(g) == "<GroupedDistinctSketch n_groups=3 exact=3 precision=6>"
    g.reset()
    assert g == GroupedDistinctSketch(3, precision=6)
    da = pytest.importorskip("dask.array")
    reductions = pytest.importorskip("merovant.dask")
    rng = np.random.default_rng(13)
    ids, values = rng.integers(0, 5, 20_000), rng.integers(0, 3_000, 20_000).astype(str)
    local = GroupedDistinctSketch(5)
    local.add(ids, values)
    for scheduler in ("sync", "processes"):
        got = reductions.grouped_distinct_sketch(
            da.from_array(ids, chunks=3_001), da.from_array(values, chunks=3_001), 5, scheduler=scheduler
        )
        assert state(got) == state(local)
