"""merovant._bridge called directly: buffers of any real dtype (read-only and
strided ones too), the id check before any pair, to_numpy against
result_arrays, and the state as bytes with every kind of malformed input.

The reference for a dtype is the Cy type fed the same values converted with
astype(float64): the bits must agree.
"""

import struct
import threading
import zlib

import numpy as np
import pytest

from merovant import _bridge
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from helpers import REAL_DTYPES, memory_error_text
from model import KEYS, Agg, exact, exact_items


class Stream(CyStreamStats):
    __slots__ = ()


class Grouped(CyGroupedStreamStats):
    __slots__ = ()


REAL = [*REAL_DTYPES, "longlong", "ulonglong"]
INTEGER = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "longlong", "ulonglong"]
ACCEPTED = "float16, float32, float64, int8, int16, int32, int64, uint8, uint16, uint32, uint64 or bool"
ACCEPTED_IDS = "int8, int16, int32, int64, uint8, uint16, uint32 or uint64"


def sample(dtype, n=3000, seed=0):
    """n values of dtype with its extremes and, for floats, the special values."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.random(n) < 0.3
    if dt.kind in "iu":
        info = np.iinfo(dt)
        # Over the whole range, so that wide ints round when made doubles.
        out = rng.integers(info.min, info.max, size=n, dtype=dt, endpoint=True)
        out[:4] = [info.min, info.max, 0, info.max - 1]
        return out
    out = (rng.normal(size=n) * 100).astype(dt)
    tiny = np.finfo(dt).smallest_subnormal
    out[:7] = [np.inf, -np.inf, np.nan, -0.0, tiny, -tiny, np.finfo(dt).max]
    return out


def reference(values, drop_nan=False):
    x = np.asarray(values).astype(np.float64)
    if drop_nan:
        x = x[~np.isnan(x)]
    s = CyStreamStats()
    s.add_values(x)
    return s.result()


def grouped_reference(n_groups, ids, values, drop_nan=False):
    ids = np.asarray(ids).astype(np.int64)
    x = np.asarray(values).astype(np.float64)
    if drop_nan:
        keep = ~np.isnan(x)
        ids, x = ids[keep], x[keep]
    g = CyGroupedStreamStats(n_groups)
    g.add(ids, x)
    return g


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


VIEWS = {
    "contiguous": lambda a: a,
    "stride 3": lambda a: a[::3],
    "reversed": lambda a: a[::-1],
    "reversed stride 2": lambda a: a[-2::-2],
    "read-only": readonly,
    "column of 2-D": lambda a: np.stack([a, a[::-1]], axis=1)[:, 1],
}


def table_of(g):
    return [exact_items(d) for d in g.to_dict().values()]


# --- add_values -------------------------------------------------------------


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("dtype", REAL)
@pytest.mark.parametrize("skipna", [False, True])
def test_add_values_gives_the_bits_of_astype_float64(dtype, view, skipna):
    values = view(sample(dtype))
    s = Stream()
    assert _bridge.add_values(s, values, skipna) is True
    assert exact_items(s.result()) == exact_items(reference(values, drop_nan=skipna))


def test_float16_converts_exactly_for_every_bit_pattern():
    # One group per pattern: each group's min and max are the converted value.
    halves = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    g = CyGroupedStreamStats(halves.size)
    assert _bridge.add(g, np.arange(halves.size), halves, False, False, False)
    got = _bridge.to_numpy(g, 0)["min"]
    want = halves.astype(np.float64)
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))
    s = CyStreamStats()
    assert _bridge.add_values(s, halves[~nan], False)
    assert exact_items(s.result()) == exact_items(reference(halves[~nan]))


def test_batches_resume_the_same_record():
    x = sample("float32")
    s = CyStreamStats()
    for part in np.array_split(x, 7):
        _bridge.add_values(s, part, False)
    assert exact_items(s.result()) == exact_items(reference(x))


def test_bool_takes_any_nonzero_byte_as_true(Exporter):
    exp = Exporter(bytes([0, 1, 2, 255]), format=b"?", itemsize=1, shape=(4,), strides=(1,), readonly=True)
    s = CyStreamStats()
    assert _bridge.add_values(s, exp, False)
    assert s.result()["sum"] == 3.0 == np.frombuffer(bytes([0, 1, 2, 255]), dtype=bool).astype(float).sum()


# Formats an exporter may give, each with the little-endian bytes of 1 and 2.
ACCEPTED_FORMATS = [
    (b"d", 8, "<2d"),
    (b"<d", 8, "<2d"),
    (b"=d", 8, "<2d"),
    (b"@d", 8, "<2d"),
    (b"<e", 2, "<2e"),
    (b"f", 4, "<2f"),
    (b"l", 8, "<2q"),
    (b"<l", 4, "<2i"),
    (b"=L", 4, "<2I"),
    (b"q", 8, "<2q"),
    (b"<Q", 8, "<2Q"),
    (b"h", 2, "<2h"),
    (b"H", 2, "<2H"),
    (b"b", 1, "<2b"),
    (b">b", 1, "<2b"),
    (b"!B", 1, "<2B"),
    (None, 1, "<2B"),
    (b"?", 1, "<2?"),
]


@pytest.mark.parametrize("fmt, itemsize, packing", ACCEPTED_FORMATS, ids=[str(f[0]) for f in ACCEPTED_FORMATS])
def test_accepted_formats(Exporter, fmt, itemsize, packing):
    data = struct.pack(packing, 1, 2 if packing[-1] != "?" else 1)
    exp = Exporter(data, format=fmt, itemsize=itemsize, shape=(2,), strides=(itemsize,), readonly=True)
    s = CyStreamStats()
    assert _bridge.add_values(s, exp, False)
    assert s.result()["count"] == 2
    assert s.result()["sum"] == struct.unpack(packing, data)[0] + struct.unpack(packing, data)[1]
    assert exp.exports == 0


REFUSED_FORMATS = [
    (b">d", 8, "values has big-endian dtype >f8; convert it with values.astype(numpy.float64) first"),
    (b"!i", 4, "values has big-endian dtype >i4; convert it with values.astype(numpy.int32) first"),
    (b">Q", 8, "values has big-endian dtype >u8; convert it with values.astype(numpy.uint64) first"),
    (b"Zd", 16, f"values has dtype complex128; accepted dtypes: {ACCEPTED}"),
    (b"Zf", 8, "values has dtype complex64;"),
    (b"O", 8, "values has dtype object;"),
    (b"1w", 4, "values has dtype <U1;"),
    (b"3s", 3, "values has dtype |S3;"),
    (b"8x", 8, "values has dtype |V8;"),
    (b"g", 16, "values has dtype float128;"),
    (b"T{d:a:}", 8, f"values has buffer format 'T{{d:a:}}', which is no dtype this takes; accepted dtypes: {ACCEPTED}"),
    (b"2d", 16, "values has buffer format '2d'"),
    (b"dd", 16, "values has buffer format 'dd'"),
    (b"", 8, "values has buffer format ''"),
    (b"\xe9", 1, "values has buffer format '\xe9'"),
    (b"<l", 8, "values has buffer format '<l' with items of 8 bytes, but that format denotes int32 (4 bytes)"),
    (b"d", 4, "values has buffer format 'd' with items of 4 bytes, but that format denotes float64 (8 bytes)"),
]


@pytest.mark.parametrize("fmt, itemsize, message", REFUSED_FORMATS, ids=[str(f[0]) for f in REFUSED_FORMATS])
def test_refused_formats_name_the_dtype_and_what_is_accepted(Exporter, fmt, itemsize, message):
    exp = Exporter(bytes(2 * itemsize), format=fmt, itemsize=itemsize, shape=(2,), strides=(itemsize,))
    s = CyStreamStats()
    with pytest.raises(ValueError) as info:
        _bridge.add_values(s, exp, False)
    assert str(info.value).startswith(message)
    assert exp.exports == 0
    assert s.result()["count"] == 0


def test_a_long_format_is_quoted_in_part(Exporter):
    exp = Exporter(bytes(8), format=b"T{" + b"d:a:" * 100 + b"}", itemsize=8, shape=(1,), strides=(8,))
    with pytest.raises(ValueError, match=r"buffer format 'T\{d:a:d:a:.{40,60}\.\.\.'") as info:
        _bridge.add_values(CyStreamStats(), exp, False)
    assert len(str(info.value)) < 250


def test_numpy_dtypes_numpy_cannot_export_are_named():
    with pytest.raises(ValueError, match=r"^values has dtype datetime64\[ns\]; accepted dtypes: float16") as info:
        _bridge.add_values(CyStreamStats(), np.zeros(3, dtype="M8[ns]"), False)
    assert "cannot include dtype" in str(info.value.__context__)
    with pytest.raises(ValueError, match=r"^group_ids has dtype timedelta64\[s\]; accepted dtypes: int8"):
        _bridge.add(CyGroupedStreamStats(2), np.zeros(3, dtype="m8[s]"), np.zeros(3), False, False, False)


@pytest.mark.parametrize("values, ndim", [(np.zeros((2, 3)), 2), (np.array(1.5), 0), (np.zeros((1, 1, 1)), 3)])
def test_other_dimensions_are_refused(values, ndim):
    with pytest.raises(ValueError, match=rf"^values must be one-dimensional \(ndim 1\), got ndim {ndim}$"):
        _bridge.add_values(CyStreamStats(), values, False)
    with pytest.raises(ValueError, match=rf"^group_ids must be one-dimensional \(ndim 1\), got ndim {ndim}$"):
        _bridge.add(CyGroupedStreamStats(2), values.astype(np.int64), np.zeros(values.size), False, False, False)


def test_indirect_buffers_are_refused(Exporter):
    exp = Exporter(bytes(16), format=b"d", itemsize=8, shape=(2,), strides=(8,), suboffsets=(0,))
    with pytest.raises(ValueError, match="^values is an indirect buffer"):
        _bridge.add_values(CyStreamStats(), exp, False)
    assert exp.exports == 0


def test_exporter_without_shape_or_strides_is_one_run(Exporter):
    exp = Exporter(struct.pack("<3d", 1.0, 2.0, 4.0), format=b"d", itemsize=8, shape=None, strides=None)
    s = CyStreamStats()
    assert _bridge.add_values(s, exp, False)
    assert s.result()["sum"] == 7.0


@pytest.mark.parametrize("values", [[1.0, 2.0], None, (x for x in [1.0]), 3.0, "12"])
def test_no_buffer_interface_returns_false_and_adds_nothing(values):
    s = CyStreamStats()
    assert _bridge.add_values(s, values, False) is False
    assert s.result()["count"] == 0


def test_exporter_failures_propagate(Exporter):
    exp = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,), error=BufferError)
    with pytest.raises(BufferError):
        _bridge.add_values(CyStreamStats(), exp, False)


def test_skipna_takes_any_truth_value_and_its_errors_propagate():
    s = CyStreamStats()
    assert _bridge.add_values(s, np.array([1.0, np.nan]), np.True_)
    assert s.result()["count"] == 1

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        _bridge.add_values(s, np.array([1.0]), Bad())
    assert s.result()["count"] == 1


CALL_ERRORS = [
    (
        lambda: _bridge.add_values(CyGroupedStreamStats(1), np.zeros(1), False),
        "add_values() takes a merovant._vorizi.CyStreamStats, not merovant._vorizi.CyGroupedStreamStats",
    ),
    (
        lambda: _bridge.add_values(None, np.zeros(1), False),
        "add_values() takes a merovant._vorizi.CyStreamStats, not None",
    ),
    (
        lambda: _bridge.add_values(CyStreamStats(), np.zeros(1)),
        r"add_values\(\) takes exactly 3 positional arguments \(2 given\)",
    ),
    (lambda: _bridge.add_values(acc=CyStreamStats(), values=np.zeros(1), skipna=False), "takes no keyword arguments"),
    (
        lambda: _bridge.add(CyStreamStats(), [0], [1.0], False, False, False),
        "add() takes a merovant._vorizi.CyGroupedStreamStats",
    ),
    (
        lambda: _bridge.add(CyGroupedStreamStats(1), [0], [1.0]),
        r"add\(\) takes exactly 6 positional arguments \(3 given\)",
    ),
    (lambda: _bridge.n_groups(CyStreamStats()), "n_groups() takes a merovant._vorizi.CyGroupedStreamStats, not"),
    (lambda: _bridge.to_numpy(CyStreamStats(), 0), "to_numpy() takes a merovant._vorizi.CyGroupedStreamStats, not"),
    (lambda: _bridge.to_numpy(), r"to_numpy\(\) takes exactly 2 positional arguments \(0 given\)"),
    (lambda: _bridge.dumps(object()), "dumps() takes a CyStreamStats or CyGroupedStreamStats, not object"),
    (lambda: _bridge.loads(b"", CyStreamStats), r"loads\(\) takes from 3 to 5 positional arguments \(2 given\)"),
    (lambda: _bridge.loads("MRVS", CyStreamStats, CyGroupedStreamStats), "a bytes-like object is required"),
]


@pytest.mark.parametrize("call, message", CALL_ERRORS)
def test_call_errors(call, message):
    with pytest.raises(TypeError, match=message if "\\" in message else None) as info:
        call()
    if "\\" not in message:
        assert message in str(info.value)


def test_subclasses_are_taken():
    s, g = Stream(), Grouped(3)
    assert _bridge.add_values(s, np.array([1, 2], dtype=np.int8), False)
    assert _bridge.add(g, np.array([2]), np.array([5.0]), False, False, False)
    assert s.result()["count"] == 1 + 1 and g.to_dict()[2]["sum"] == 5.0
    assert _bridge.n_groups(g) == 3


# --- add --------------------------------------------------------------------


@pytest.mark.parametrize("id_dtype", INTEGER)
@pytest.mark.parametrize("value_dtype", ["float64", "float32", "float16", "int64", "uint64", "bool"])
def test_add_gives_the_bits_of_astype(id_dtype, value_dtype):
    n_groups = 7
    rng = np.random.default_rng(3)
    # Long enough for several chunks, in runs and at random.
    ids = np.concatenate([np.repeat(rng.integers(0, n_groups, 300), 10), rng.integers(0, n_groups, 3000)])
    ids = ids.astype(id_dtype)
    values = sample(value_dtype, ids.size)
    g = Grouped(n_groups)
    assert _bridge.add(g, ids, values, False, False, False) is True
    assert table_of(g) == table_of(grouped_reference(n_groups, ids, values))


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("id_dtype, value_dtype", [("int64", "float64"), ("int32", "float64"), ("uint8", "float32")])
@pytest.mark.parametrize("skipna", [False, True])
def test_add_reads_any_stride_and_read_only(view, id_dtype, value_dtype, skipna):
    rng = np.random.default_rng(4)
    ids = view(rng.integers(0, 5, 6000).astype(id_dtype))
    values = view(sample(value_dtype, 6000))
    g = CyGroupedStreamStats(5)
    assert _bridge.add(g, ids, values, skipna, False, False)
    assert table_of(g) == table_of(grouped_reference(5, ids, values, drop_nan=skipna))


def test_large_tables_take_the_prefetching_loop_with_the_same_bits():
    rng = np.random.default_rng(5)
    n_groups = 1 << 16
    ids = rng.integers(0, n_groups, 200_000)
    values = rng.normal(size=ids.size).astype(np.float32)
    g = CyGroupedStreamStats(n_groups)
    assert _bridge.add(g, ids.astype(np.uint32), values, False, False, False)
    want = grouped_reference(n_groups, ids, values)
    assert _bridge.dumps(g) == _bridge.dumps(want)


@pytest.mark.parametrize(
    "ids", [np.zeros(3), np.zeros(3, dtype=np.float16), np.zeros(3, dtype=bool)], ids=["float64", "float16", "bool"]
)
def test_ids_must_have_an_integer_dtype(ids):
    with pytest.raises(ValueError) as info:
        _bridge.add(CyGroupedStreamStats(2), ids, np.zeros(3), False, False, False)
    assert str(info.value) == (
        f"group_ids has dtype {ids.dtype}; accepted dtypes: {ACCEPTED_IDS} (convert with group_ids.astype(numpy.int64))"
    )


def test_big_endian_ids_say_what_to_convert_to():
    with pytest.raises(
        ValueError,
        match=r"^group_ids has big-endian dtype >i8; convert it with "
        r"group_ids\.astype\(numpy\.int64\) first$",
    ):
        _bridge.add(CyGroupedStreamStats(2), np.zeros(3, dtype=">i8"), np.zeros(3), False, False, False)


def test_lengths_must_match():
    with pytest.raises(ValueError, match=r"^group_ids and values must have the same length \(3 and 4\)$"):
        _bridge.add(CyGroupedStreamStats(2), np.zeros(3, dtype=np.int64), np.zeros(4), False, False, False)
    with pytest.raises(ValueError, match=r"\(1,000,000 and 2\)$"):
        _bridge.add(CyGroupedStreamStats(2), np.zeros(10**6, dtype=np.int8), np.zeros(2), False, False, False)


BAD_IDS = [
    ("int64", 5, 1, "group id 5 at position 1 is out of range [0, 5)"),
    ("int64", -1, 0, "group id -1 at position 0 is out of range [0, 5)"),
    ("int8", -128, 999, "group id -128 at position 999 is out of range [0, 5)"),
    ("int32", 7, 1234, "group id 7 at position 1,234 is out of range [0, 5)"),
    ("uint16", 65535, 12345, "group id 65535 at position 12,345 is out of range [0, 5)"),
    ("uint64", 2**64 - 1, 3, "group id 18446744073709551615 at position 3 is out of range [0, 5)"),
    ("uint64", 2**63, 4, "group id 9223372036854775808 at position 4 is out of range [0, 5)"),
    ("int64", -(2**63), 1_234_567, "group id -9223372036854775808 at position 1,234,567 is out of range [0, 5)"),
]


@pytest.mark.parametrize("id_dtype, bad, position, message", BAD_IDS)
@pytest.mark.parametrize("skipna", [False, True])
def test_a_bad_id_is_found_before_any_pair_is_added(id_dtype, bad, position, message, skipna):
    ids = np.arange(position + 10, dtype=id_dtype) % 5
    ids[position] = bad
    values = np.ones(ids.size)
    values[position] = np.nan  # left out with skipna, and still checked
    g = CyGroupedStreamStats(5)
    before = _bridge.dumps(g)
    with pytest.raises(ValueError) as info:
        _bridge.add(g, ids, values, skipna, False, False)
    assert str(info.value) == message
    assert _bridge.dumps(g) == before


def test_the_first_bad_id_is_reported():
    ids = np.zeros(10_000, dtype=np.int64)
    ids[[4097, 5000, 9999]] = [9, -3, 11]
    with pytest.raises(ValueError, match=r"^group id 9 at position 4,097 is"):
        _bridge.add(CyGroupedStreamStats(2), ids[::-1][::-1], np.zeros(ids.size), False, False, False)
    with pytest.raises(ValueError, match=r"^group id 11 at position 0 is"):
        _bridge.add(CyGroupedStreamStats(2), ids[::-1], np.zeros(ids.size), False, False, False)
    # Long inputs are checked in pieces by several threads.
    ids = np.zeros(2_000_000, dtype=np.uint32)
    ids[[1_999_999, 1_500_000, 600_001]] = [5, 4, 3]
    with pytest.raises(ValueError, match=r"^group id 3 at position 600,001 is"):
        _bridge.add(CyGroupedStreamStats(2), ids, np.zeros(ids.size), False, False, False)


@pytest.mark.parametrize(
    "ids, values",
    [
        ([0, 1], np.zeros(2)),
        (np.zeros(2, dtype=np.int64), [0.0, 1.0]),
        (None, None),
        (np.zeros(2, dtype=np.int64), None),
    ],
)
def test_add_without_a_buffer_returns_false(ids, values):
    g = CyGroupedStreamStats(2)
    assert _bridge.add(g, ids, values, False, False, False) is False
    assert g.to_dict()[0]["count"] == 0


def test_add_does_not_check_lengths_or_dtypes_before_knowing_both_are_buffers():
    # The general path decides about those.
    assert _bridge.add(CyGroupedStreamStats(2), [0, 1, 1], np.zeros(2, dtype=complex), False, False, False) is False


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
def test_skipna_leaves_out_the_pairs_whose_value_is_nan(dtype):
    rng = np.random.default_rng(6)
    values = rng.normal(size=5000).astype(dtype)
    values[rng.random(values.size) < 0.2] = np.nan
    ids = rng.integers(0, 3, values.size).astype(np.int16)
    g = CyGroupedStreamStats(3)
    assert _bridge.add(g, ids, values, True, False, False)
    assert table_of(g) == table_of(grouped_reference(3, ids, values, drop_nan=True))
    kept = CyGroupedStreamStats(3)
    assert _bridge.add(kept, ids, values, False, False, False)
    assert sum(d["count"] for d in kept.to_dict().values()) == values.size


def test_buffers_are_released_on_every_path(Exporter):
    def ids(fmt=b"q", n=2):
        return Exporter(struct.pack(f"<{n}q", *range(n)), format=fmt, itemsize=8, shape=(n,), strides=(8,))

    def vals(fmt=b"d", n=2):
        return Exporter(bytes(8 * n), format=fmt, itemsize=8, shape=(n,), strides=(8,), readonly=True)

    cases = [
        (ids(), vals(), None),
        (ids(b"d"), vals(), ValueError),
        (ids(), vals(b"Zf"), ValueError),
        (ids(n=3), vals(), ValueError),
        (ids(n=3), vals(n=3), ValueError),
    ]
    for i, v, error in cases:
        g = CyGroupedStreamStats(2)
        if error:
            with pytest.raises(error):
                _bridge.add(g, i, v, False, False, False)
        else:
            assert _bridge.add(g, i, v, False, False, False)
        assert (i.exports, v.exports) == (0, 0)


# --- to_numpy ---------------------------------------------------------------


def filled_table(n_groups, seed=7):
    """A table with empty groups, NaN-only groups, infinities, single values."""
    rng = np.random.default_rng(seed)
    g = Grouped(n_groups)
    ids = rng.integers(0, n_groups, 3 * n_groups)
    ids = ids[ids % 4 != 1]  # every fourth group stays empty
    values = rng.normal(size=ids.size) * 1e3
    values[ids % 4 == 2] = np.nan
    values[(ids % 8 == 3) & (rng.random(ids.size) < 0.3)] = np.inf
    g.add(ids, values)
    return g


# Large tables are shared out to several threads: 300,000 records make
# pieces with boundaries that are not multiples of anything.
@pytest.mark.parametrize("n_groups", [1, 9, 5000, 300_001])
def test_to_numpy_has_the_bits_of_result_arrays(n_groups):
    g = filled_table(n_groups)
    arrays = _bridge.to_numpy(g, 0)
    lists = g.result_arrays()
    assert list(arrays) == list(KEYS)
    assert arrays["count"].dtype == np.int64
    for key in KEYS:
        a = arrays[key]
        assert a.shape == (n_groups,) and a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert [exact(v) for v in a.tolist()] == [exact(v) for v in lists[key]]
        if key != "count":
            assert a.dtype == np.float64


def test_to_numpy_nan_bits_and_nan_only_groups():
    g = CyGroupedStreamStats(3)
    g.add(np.array([1, 1, 2]), np.array([np.nan, np.nan, -0.0]))
    arrays = _bridge.to_numpy(g, 0)
    bits = {k: arrays[k].view(np.uint64).tolist() for k in KEYS[1:]}
    nan = 0x7FF8000000000000
    assert [bits[k][0] for k in KEYS[2:]] == [nan] * 5  # empty group
    assert bits["sum"][0] == 0
    assert arrays["count"].tolist() == [0, 2, 1]
    assert np.isnan(arrays["min"][1]) and np.isnan(arrays["max"][1])  # took only NaN
    assert bits["min"][2] == bits["max"][2] == 1 << 63  # -0.0 kept


def test_to_numpy_returns_fresh_arrays():
    g = filled_table(10)
    first = _bridge.to_numpy(g, 0)
    first["sum"][:] = 0
    first["count"][:] = -1
    assert _bridge.dumps(g) == _bridge.dumps(filled_table(10))
    again = {k: a[3] for k, a in _bridge.to_numpy(g, 0).items()}
    assert exact_items({k: v.item() for k, v in again.items()}) == exact_items(
        {k: v[3] for k, v in g.result_arrays().items()}
    )


# --- dumps and loads --------------------------------------------------------


def header(kind, n, magic=b"MRVS", version=1):
    return struct.pack("<4sHHQ", magic, version, kind, n)


def record(a):
    return struct.pack("<q5d", a.count, a.total, a.mean, a.m2, a.minimum, a.maximum)


def checked(data):
    """A version 2 state: the data and its CRC-32."""
    return data + zlib.crc32(data).to_bytes(4, "little")


def version_1(data):
    """A version 2 state as version 1, without its checksum."""
    return data[:4] + b"\x01\x00" + data[6:-4]


def test_dumps_writes_the_documented_layout():
    values = [3.0, -1.5, np.inf, 2.0]
    s = Stream()
    s.add_values(np.array(values[:2]))
    assert _bridge.dumps(s) == checked(header(1, 1, version=2) + record(Agg(values[:2])))
    g = Grouped(3)
    g.add(np.array([2, 2, 0]), np.array([1.0, 4.0, -0.0]))
    assert _bridge.dumps(g) == checked(
        header(2, 3, version=2) + record(Agg([-0.0])) + record(Agg()) + record(Agg([1.0, 4.0]))
    )


def test_dumps_of_the_example_in_the_format_document():
    s = CyStreamStats()
    s.add_values(np.array([1.0, 3.0]))
    assert _bridge.dumps(s).hex(" ") == (
        "4d 52 56 53 02 00 01 00 01 00 00 00 00 00 00 00 "
        "02 00 00 00 00 00 00 00 00 00 00 00 00 00 10 40 00 00 00 00 00 00 00 40 "
        "00 00 00 00 00 00 00 40 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 08 40 "
        "7f 77 b3 17"
    )


def stream_states():
    yield CyStreamStats()
    for values in ([1.0], [np.nan, np.nan], [np.inf, 1.0], [-0.0, 0.0], list(np.random.default_rng(8).normal(size=99))):
        s = Stream()
        s.add_values(np.array(values))
        yield s


@pytest.mark.parametrize(
    "acc",
    [*stream_states(), CyGroupedStreamStats(1), filled_table(9), filled_table(10_000), filled_table(300_001)],
    ids=lambda a: type(a).__name__,
)
def test_round_trips_are_bit_exact(acc):
    data = _bridge.dumps(acc)
    back = _bridge.loads(data, Stream, Grouped)
    assert type(back) is (Stream if isinstance(acc, CyStreamStats) else Grouped)
    assert _bridge.dumps(back) == data
    # The loaded object goes on exactly as the original does.
    more = np.array([0.5, np.nan, 7.0, -2.0])
    if isinstance(acc, CyStreamStats):
        acc.add_values(more)
        back.add_values(more)
        assert exact_items(back.result()) == exact_items(acc.result())
    else:
        ids = np.arange(more.size) % _bridge.n_groups(acc)
        acc.add(ids, more)
        back.add(ids, more)
        assert table_of(back) == table_of(acc)


def test_loads_takes_any_contiguous_bytes_like():
    data = _bridge.dumps(filled_table(4))
    for form in (bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert _bridge.dumps(_bridge.loads(form, CyStreamStats, CyGroupedStreamStats)) == data
    # The record bytes are read unaligned as well.
    shifted = memoryview(b"x" + data)[1:]
    assert _bridge.dumps(_bridge.loads(shifted, CyStreamStats, CyGroupedStreamStats)) == data
    with pytest.raises(BufferError):
        _bridge.loads(memoryview(data + data)[::2], CyStreamStats, CyGroupedStreamStats)


GOOD_GROUPED = header(2, 2) + record(Agg([1.0, 2.0])) + record(Agg())
GOOD_STREAM = header(1, 1) + record(Agg([5.0]))
NEGATIVE = struct.pack("<q", -3)


MALFORMED = [
    (b"", "truncated state data: 0 bytes, but the header alone takes 16"),
    (b"MRV", "truncated state data: 3 bytes, but the header alone takes 16"),
    (GOOD_STREAM[:15], "truncated state data: 15 bytes, but the header alone takes 16"),
    (b"MRVT" + GOOD_STREAM[4:], "not merovant state data: wrong magic (state data starts with b'MRVS')"),
    (b"\x00", "not merovant state data: wrong magic"),
    (
        header(1, 1, version=0) + GOOD_STREAM[16:],
        "unsupported state format version 0 of a single-stream state (this merovant reads versions 1 and 2)",
    ),
    (
        header(1, 1, version=3) + GOOD_STREAM[16:],
        "unsupported state format version 3 of a single-stream state (this merovant reads versions 1 and 2)",
    ),
    # _bridge.loads alone loads the two kinds of this module.
    (
        header(0, 1) + GOOD_STREAM[16:],
        "not a single-stream state or a grouped state: unknown state kind 0 (1: a single stream, 2: grouped, "
        "3: keyed, 4: order-free single stream, 5: order-free grouped, 7: quantile sketch, 8: grouped quantile sketch, "
        "9: distinct count, 10: grouped distinct count)",
    ),
    (header(3, 1) + GOOD_STREAM[16:], "not a single-stream state or a grouped state: a keyed state (kind 3)"),
    (header(2, 0), "group count 0 out of range 1 to 2,147,483,647"),
    (header(2, 2**31), "group count 2,147,483,648 out of range 1 to 2,147,483,647"),
    (header(2, 2**64 - 1), "group count 18,446,744,073,709,551,615 out of range 1 to 2,147,483,647"),
    (header(1, 2) + GOOD_GROUPED[16:], "a single-stream state holds 1 record, but its group count is 2"),
    (header(2, 3) + GOOD_GROUPED[16:], "truncated state data: group count 3 needs 160 bytes, got 112"),
    (header(2, 2**31 - 1), "truncated state data: group count 2,147,483,647 needs 103,079,215,072 bytes, got 16"),
    (GOOD_STREAM[:16], "truncated state data: group count 1 needs 64 bytes, got 16"),
    (GOOD_GROUPED[:-1], "truncated state data: group count 2 needs 112 bytes, got 111"),
    (GOOD_GROUPED + b"\x00", "trailing bytes: 1 after the last of 2 records"),
    (GOOD_STREAM + GOOD_STREAM, "trailing bytes: 64 after the last of 1 record"),
    (GOOD_GROUPED[:64] + NEGATIVE + GOOD_GROUPED[72:], "record 1 has a negative count (-3)"),
    (
        GOOD_STREAM[:16] + struct.pack("<q", -(2**63)) + GOOD_STREAM[24:],
        "record 0 has a negative count (-9223372036854775808)",
    ),
    (
        header(2, 2) + record(Agg([1.0])) + struct.pack("<q5d", 0, 1.0, 0.0, 0.0, np.inf, -np.inf),
        "record 1 has count 0 but is not an empty record",
    ),
    (
        header(2, 2) + record(Agg([1.0])) + struct.pack("<q5d", 0, -0.0, 0.0, 0.0, np.inf, -np.inf),
        "record 1 has count 0 but is not an empty record",
    ),
]


@pytest.mark.parametrize("data, message", MALFORMED, ids=[m for _, m in MALFORMED])
def test_malformed_state_names_what_is_wrong_and_makes_nothing(data, message):
    made = []

    def maker(*args):
        made.append(args)
        raise AssertionError("nothing may be made for malformed data")

    # Records are checked once copied into the table made for them (which
    # is then dropped); everything before them, before anything is made.
    makers = (Stream, Grouped) if message.startswith("record ") else (maker, maker)
    with pytest.raises(ValueError) as info:
        _bridge.loads(data, *makers)
    assert str(info.value).startswith(message)
    assert made == []


@pytest.mark.parametrize("bad", [[0], [299_999], [150_000, 75_002], [299_998, 75_000, 200_000]])
def test_the_first_bad_record_of_a_large_state_is_reported(bad):
    # None of these groups is empty in the table (every fourth from 1 is).
    data = bytearray(version_1(_bridge.dumps(filled_table(300_000))))
    for i in bad:
        struct.pack_into("<q", data, 16 + 48 * i, -1 - i)
    first = min(bad)
    with pytest.raises(ValueError, match=rf"^record {first:,} has a negative count \(-{first + 1}\)$"):
        _bridge.loads(data, CyStreamStats, CyGroupedStreamStats)
    for i in bad:
        struct.pack_into("<q", data, 16 + 48 * i, 0)
    with pytest.raises(ValueError, match=rf"^record {first:,} has count 0 but is not an empty record"):
        _bridge.loads(data, CyStreamStats, CyGroupedStreamStats)


def test_the_good_states_of_the_malformed_table_load():
    assert _bridge.loads(GOOD_STREAM, Stream, Grouped).result()["sum"] == 5.0
    assert _bridge.loads(GOOD_GROUPED, Stream, Grouped).to_dict()[0]["count"] == 2


def test_every_prefix_of_a_state_is_refused():
    data = _bridge.dumps(filled_table(3))
    for end in range(len(data)):
        with pytest.raises(ValueError, match="^truncated state data"):
            _bridge.loads(data[:end], CyStreamStats, CyGroupedStreamStats)


@pytest.mark.parametrize(
    "stream_type, grouped_type, message",
    [
        (
            lambda: CyGroupedStreamStats(1),
            None,
            "loads: stream_type() made a merovant._vorizi.CyGroupedStreamStats, not a CyStreamStats",
        ),
        (
            None,
            lambda n: CyGroupedStreamStats(n + 1),
            "loads: grouped_type(2) made a merovant._vorizi.CyGroupedStreamStats, not a CyGroupedStreamStats of 2 groups",
        ),
        (None, lambda n: CyStreamStats(), "loads: grouped_type(2) made a merovant._vorizi.CyStreamStats"),
        (None, lambda n: None, "loads: grouped_type(2) made a NoneType"),
    ],
)
def test_loads_checks_what_the_types_make(stream_type, grouped_type, message):
    data = GOOD_STREAM if stream_type else GOOD_GROUPED
    with pytest.raises(TypeError) as info:
        _bridge.loads(data, stream_type, grouped_type)
    assert str(info.value).startswith(message)


def test_errors_of_the_types_propagate():
    def refuse(*args):
        raise KeyError("refused")

    with pytest.raises(KeyError):
        _bridge.loads(GOOD_GROUPED, CyStreamStats, refuse)


# --- locking ----------------------------------------------------------------


@pytest.mark.threads
def test_batches_on_one_object_from_two_threads_do_not_interleave():
    # Each batch is a section of its own: the result is one of the two orders.
    a = np.random.default_rng(9).normal(size=300_000)
    b = (np.random.default_rng(10).normal(size=300_000) * 50).astype(np.float32)
    s = CyStreamStats()
    start = threading.Barrier(2)

    def feed(x):
        start.wait()
        _bridge.add_values(s, x, False)

    threads = [threading.Thread(target=feed, args=(x,)) for x in (a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    orders = [
        reference(np.concatenate([a, b.astype(np.float64)])),
        reference(np.concatenate([b.astype(np.float64), a])),
    ]
    assert exact_items(s.result()) in [exact_items(r) for r in orders]


# --- the item paths ---------------------------------------------------------


def test_add_items_converts_as_the_cy_type_and_keeps_what_came_before():
    items = [1.0, 2, "3.5", True, np.float32(0.1), float("nan")]
    s, c = CyStreamStats(), CyStreamStats()
    assert _bridge.add_items(s, iter(items), False) is None
    c.add_values(items)
    assert exact_items(s.result()) == exact_items(c.result())
    t = CyStreamStats()
    _bridge.add_items(t, items * 500, True)  # across blocks, NaN left out
    assert t.result()["count"] == 5 * 500
    with pytest.raises(ValueError) as info:
        _bridge.add_items(t, [1.0] * 2000 + ["x"], False)
    assert str(info.value) == "values at position 2,000: could not convert string to float: 'x'"
    assert isinstance(info.value.__cause__, ValueError)
    assert t.result()["count"] == 5 * 500 + 2000


def test_errors_that_are_not_plain_conversion_errors_pass_unchanged():
    class Odd(ValueError):
        pass

    class Bad:
        def __float__(self):
            raise Odd("mine")

    with pytest.raises(Odd, match="^mine$"):
        _bridge.add_items(CyStreamStats(), [Bad()], False)
    with pytest.raises(ZeroDivisionError):
        _bridge.add_items(CyStreamStats(), (1 / x for x in (1, 0)), False)


@pytest.mark.parametrize(
    "ids, values, message, added",
    [
        ([0, 1, 2], [1.0, 2.0], "group_ids and values must have the same length (values ended at position 2)", 2),
        (
            [0, 1],
            iter([1.0, 2.0, 3.0]),
            "group_ids and values must have the same length (group_ids ended at position 2)",
            2,
        ),
        (
            np.array([0, 1], dtype=np.int8),
            [1.0, 2.0, 3.0],
            "group_ids and values must have the same length (group_ids ended at position 2)",
            2,
        ),
        (
            [0, 1, 1],
            np.ones(2, dtype=np.float32),
            "group_ids and values must have the same length (values ended at position 2)",
            2,
        ),
        (
            np.zeros(2, dtype=np.int64),
            np.ones(3),
            "group_ids and values must have the same length (group_ids ended at position 2)",
            2,
        ),
        (np.array([0, 1, 7], dtype=np.uint16), [1.0, 2.0, 3.0], "group id 7 at position 2 is out of range [0, 3)", 0),
        ([0, 1, -1], [1.0, 2.0, 3.0], "group id -1 at position 2 is out of range [0, 3)", 2),
    ],
)
def test_add_pairs_lengths_and_ids(ids, values, message, added):
    g = CyGroupedStreamStats(3)
    with pytest.raises(ValueError) as info:
        _bridge.add_pairs(g, ids, values, False, False)
    assert str(info.value) == message
    assert sum(d["count"] for d in g.to_dict().values()) == added


def test_add_pairs_gives_the_bits_of_the_cy_type():
    rng = np.random.default_rng(12)
    ids = rng.integers(0, 5, 3000)
    values = rng.normal(size=3000)
    values[::17] = np.nan
    g, c = CyGroupedStreamStats(5), CyGroupedStreamStats(5)
    _bridge.add_pairs(g, ids.astype(np.uint8), values.astype(np.float32).tolist(), False, False)
    c.add(ids.tolist(), values.astype(np.float32).tolist())
    assert _bridge.dumps(g) == _bridge.dumps(c)
    kept = CyGroupedStreamStats(5)
    _bridge.add_pairs(kept, iter(ids.tolist()), values, True, False)
    assert table_of(kept) == table_of(grouped_reference(5, ids, values, drop_nan=True))


def test_a_missing_label_code_gets_its_hint():
    with pytest.raises(ValueError, match=r"^group id -1 at position 1 is out of range \[0, 2\); code -1 marks"):
        _bridge.add(CyGroupedStreamStats(2), np.array([0, -1], dtype=np.int8), np.ones(2), False, True, False)
    with pytest.raises(ValueError, match=r"^group id -1 at position 65,537 is out of range \[0, 2\); code -1"):
        _bridge.check_ids(CyGroupedStreamStats(2), np.array([0, -1], dtype=np.int8), 65_536, True)


@pytest.mark.parametrize(
    "probe, ids, message",
    [
        (
            "datetime64[ns, UTC]",
            False,
            "values has dtype datetime64[ns, UTC]; accepted dtypes: "
            + ACCEPTED
            + " (convert to integer ticks with values.astype('int64'))",
        ),
        ("Datetime(time_unit='us', time_zone=None)", True, "(convert to integer ticks with group_ids.cast(pl.Int64))"),
        (np.empty(0, dtype="m8[s]"), False, "values has dtype timedelta64[s]"),
        (np.empty(0, dtype=np.complex128), False, "values has dtype complex128; accepted dtypes: " + ACCEPTED),
        (np.empty(0, dtype=np.float32), True, "(convert with group_ids.astype(numpy.int64))"),
    ],
)
def test_check_dtype_gives_the_message_of_the_buffer_paths(probe, ids, message):
    with pytest.raises(ValueError) as info:
        _bridge.check_dtype(probe, ids)
    assert message in str(info.value)
    if "complex" in message:
        assert str(info.value) == message
    assert _bridge.check_dtype(np.empty(0, dtype=np.int8), ids) is None


def test_reset_and_spread():
    s = CyStreamStats()
    s.add_values(np.array([1.0, 2.0, 3.0, 4.0]))
    assert _bridge.spread(s, 0) == (4, 1.25, 1.25**0.5)
    count, var, std = _bridge.spread(s, 1)
    assert (count, var) == (4, 5.0 / 3.0)
    assert np.isnan(_bridge.spread(s, 4)[1])
    _bridge.reset(s)
    assert _bridge.dumps(s) == _bridge.dumps(CyStreamStats())
    assert _bridge.spread(s, 1) == (0, None, None)
    g = Grouped(3)
    g.add([0, 2], [1.0, 2.0])
    _bridge.reset(g)
    assert _bridge.dumps(g) == _bridge.dumps(CyGroupedStreamStats(3))
    with pytest.raises(TypeError):
        _bridge.reset(object())


def test_out_of_memory_is_a_memory_error_naming_this_module():
    # The refusal's message holds the dtype's name: too long to build, it is
    # the entry guard's MemoryError.
    setup = "from merovant import _bridge\nname = 'x' * 100_000_000"
    assert memory_error_text(setup, "_bridge.check_dtype(name, True)") == "merovant._bridge: out of memory"
