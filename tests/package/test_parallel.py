"""merovant.parallel: the result is, bit for bit, a sequential merge of the
same chunks in chunk order, whatever the number of threads; the default
chunks depend on the length only; a failing chunk merges nothing; inputs that
cannot be split are fed as the friendly types feed them; everything the
friendly types take is taken."""

import array

import numpy as np
import pytest

from merovant import CyGroupedStreamStats, CyStreamStats, GroupedStreamStats, StreamStats
import merovant.parallel as parallel
from merovant.parallel import CHUNK_SIZE, add_parallel, add_values_parallel, chunk_bounds
from helpers import read_out_bits as bits


def pieces(a, chunks):
    """a cut as the helpers document it: CHUNK_SIZE pieces, or array_split's."""
    if chunks is None:
        return [a[lo : lo + CHUNK_SIZE] for lo in range(0, len(a), CHUNK_SIZE)]
    return np.array_split(a, chunks)


def sequential_stream(start, values, chunks):
    total = CyStreamStats()
    for chunk in pieces(values, chunks):
        part = CyStreamStats()
        part.add_values(chunk)
        total.merge(part)
    start.merge(total)
    return start


def sequential_grouped(start, ng, ids, values, chunks):
    total = CyGroupedStreamStats(ng)
    for c_ids, c_vals in zip(pieces(ids, chunks), pieces(values, chunks)):
        part = CyGroupedStreamStats(ng)
        part.add(c_ids, c_vals)
        total.merge(part)
    start.merge(total)
    return start


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    values = rng.standard_normal(20_011) * 1e3 + 7.0
    values[::1013] = np.nan
    return rng, values


def primed_stream():
    s = CyStreamStats()
    s.add_values([0.5, 1e9])
    return s


@pytest.mark.parametrize("chunks", [1, 2, 3, 8, 25])
@pytest.mark.parametrize("threads", [1, 2, 5])
@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_stream_equals_the_sequential_merge_of_its_chunks(data, chunks, threads, layout):
    _, values = data
    v = values if layout == "contiguous" else np.repeat(values, 2)[::-2][::-1]
    got = primed_stream()
    add_values_parallel(got, v, threads=threads, chunks=chunks)
    assert bits(got) == bits(sequential_stream(primed_stream(), v, chunks))


@pytest.fixture(scope="module")
def long_values():
    """Long enough for three default chunks, far enough from zero that other
    chunkings give other bits."""
    rng = np.random.default_rng(12)
    return 1e6 + rng.standard_normal(2 * CHUNK_SIZE + 12_345)


def test_the_fixture_tells_chunkings_apart(long_values):
    default = bits(sequential_stream(CyStreamStats(), long_values, None))
    assert default != bits(sequential_stream(CyStreamStats(), long_values, 1))
    assert default != bits(sequential_stream(CyStreamStats(), long_values, 3))


@pytest.mark.parametrize("threads", [1, 2, 3, 16])
def test_default_chunks_depend_on_the_length_only(long_values, threads):
    got = primed_stream()
    add_values_parallel(got, long_values, threads=threads)
    assert bits(got) == bits(sequential_stream(primed_stream(), long_values, None))


@pytest.mark.parametrize("cpus", [1, 3, 64, None])
def test_default_bits_do_not_depend_on_the_machine(long_values, monkeypatch, cpus):
    want = bits(sequential_stream(CyStreamStats(), long_values, None))
    monkeypatch.setattr(parallel.os, "process_cpu_count", lambda: cpus)
    got = CyStreamStats()
    add_values_parallel(got, long_values)
    assert bits(got) == want


@pytest.mark.parametrize("threads", [1, 4])
def test_grouped_default_chunks_depend_on_the_length_only(long_values, threads):
    ids = np.random.default_rng(13).integers(0, 50, long_values.size)
    got = CyGroupedStreamStats(50)
    add_parallel(got, ids, long_values, n_groups=50, threads=threads)
    assert bits(got) == bits(sequential_grouped(CyGroupedStreamStats(50), 50, ids, long_values, None))


def test_more_chunks_than_values_leave_the_empty_ones_out():
    few = np.array([1.0, 2.0, 4.0])
    got = CyStreamStats()
    add_values_parallel(got, few, threads=4, chunks=10)
    assert bits(got) == bits(sequential_stream(CyStreamStats(), few, 10))


def test_other_exporters_are_split_with_memoryview(data):
    _, values = data
    buf = array.array("d", values.tolist())
    got = CyStreamStats()
    add_values_parallel(got, buf, threads=2, chunks=4)
    assert bits(got) == bits(sequential_stream(CyStreamStats(), values, 4))


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("chunks, threads", [(1, 1), (4, 2), (7, 7), (16, 3)])
def test_grouped_equals_the_sequential_merge_of_its_chunks(data, dtype, chunks, threads):
    rng, values = data
    ng = 37
    ids = rng.integers(0, ng, values.size).astype(dtype)
    ids[:3000].sort()

    def start():
        return sequential_grouped(CyGroupedStreamStats(ng), ng, ids[:50], values[:50], 1)

    got = start()
    add_parallel(got, ids, values, n_groups=ng, threads=threads, chunks=chunks)
    assert bits(got) == bits(sequential_grouped(start(), ng, ids, values, chunks))


def test_grouped_strided_inputs(data):
    rng, values = data
    ids = rng.integers(0, 5, values.size)
    wide_ids, wide_vals = np.repeat(ids, 2)[::2], np.repeat(values, 3)[::3]
    got = CyGroupedStreamStats(5)
    add_parallel(got, wide_ids, wide_vals, n_groups=5, threads=3, chunks=6)
    assert bits(got) == bits(sequential_grouped(CyGroupedStreamStats(5), 5, ids, values, 6))


@pytest.mark.parametrize(
    "chunks, threads, first, later",
    [
        (4, 4, 1, 3),
        (40, 3, 25, 31),  # past the window of parts a worker may run ahead
        (40, 3, 39, None),
        (40, 1, 0, 2),
    ],
)
def test_a_bad_id_in_any_chunk_merges_nothing_and_raises_the_first_chunks_error(data, chunks, threads, first, later):
    rng, values = data
    ids = rng.integers(0, 4, values.size)
    bounds = chunk_bounds(values.size, chunks)
    if later is not None:
        ids[bounds[later][0] + 2] = -7
    ids[bounds[first][1] - 1] = 9
    got = CyGroupedStreamStats(4)
    got.add([1], [2.0])
    before = bits(got)
    position = bounds[first][1] - 1  # in the whole input, found before any chunk is fed
    with pytest.raises(ValueError, match=rf"^group id 9 at position {position:,} is out of range \[0, 4\)$"):
        add_parallel(got, ids, values, n_groups=4, threads=threads, chunks=chunks)
    assert bits(got) == before
    add_parallel(got, ids[: bounds[first][0]], values[: bounds[first][0]], n_groups=4, threads=threads)
    assert sum(got.result_arrays()["count"]) == 1 + bounds[first][0]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_failing_merge_of_parts_stops_every_worker_and_merges_nothing(data, monkeypatch, threads):
    rng, values = data
    ids = rng.integers(0, 4, values.size)

    class Fragile(CyGroupedStreamStats):
        merges = 0

        def merge(self, other):
            Fragile.merges += 1
            if Fragile.merges == 5:
                raise OverflowError("count overflow")
            super().merge(other)

    monkeypatch.setattr(parallel, "CyGroupedStreamStats", Fragile)
    got = CyGroupedStreamStats(4)
    with pytest.raises(OverflowError, match="^count overflow$"):
        add_parallel(got, ids, values, n_groups=4, threads=threads, chunks=40)
    assert sum(got.result_arrays()["count"]) == 0


def test_a_wrong_n_groups_merges_nothing(data):
    rng, values = data
    ids = rng.integers(0, 3, values.size)
    got = CyGroupedStreamStats(3)
    with pytest.raises(ValueError, match="^n_groups is 4, but the table has 3 groups$"):
        add_parallel(got, ids, values, n_groups=4, threads=2)
    assert sum(got.result_arrays()["count"]) == 0


@pytest.mark.parametrize(
    "values", [np.zeros((2, 5)), np.zeros(3, dtype=np.complex128), np.zeros(0), np.zeros(3, dtype=">f8"), "123"]
)
def test_unfit_inputs_fail_as_the_friendly_method_does(values):
    plain = StreamStats()
    try:
        plain.add_values(values)
        expected = None
    except Exception as e:  # the friendly method's own refusal, to compare with
        expected = e
    got = CyStreamStats()
    if expected is None:
        add_values_parallel(got, values, threads=2)
    else:
        with pytest.raises(type(expected)) as info:
            add_values_parallel(got, values, threads=2)
        assert str(info.value) == str(expected)
    assert bits(got) == bits(CyStreamStats())


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("target", [CyStreamStats, StreamStats])
@pytest.mark.parametrize(
    "convert",
    [
        lambda v: read_only(v),
        lambda v: v.astype(np.float32),
        lambda v: np.nan_to_num(v).astype(np.int16),
        lambda v: pytest.importorskip("pandas").Series(v),
    ],
    ids=["read-only", "float32", "int16", "pandas"],
)
def test_what_the_friendly_types_take_is_split_too(data, target, convert):
    # The same chunks as float64 converted first: read in place, in parallel.
    _, values = data
    given = convert(values)
    as_float64 = np.array(given, dtype=np.float64)  # a writable copy for the Cy reference
    got = target()
    add_values_parallel(got, given, threads=3, chunks=5)
    assert bits(got) == bits(sequential_stream(CyStreamStats(), as_float64, 5))


@pytest.mark.parametrize("target", [CyGroupedStreamStats, GroupedStreamStats])
def test_grouped_takes_any_integer_ids_and_any_values(data, target):
    rng, values = data
    ids = rng.integers(0, 7, values.size)
    got = target(7)
    add_parallel(got, read_only(ids.astype(np.int8)), values.astype(np.float32), n_groups=7, threads=3, chunks=5)
    want = sequential_grouped(CyGroupedStreamStats(7), 7, ids, values.astype(np.float32).astype(np.float64), 5)
    assert bits(got) == bits(want)


@pytest.mark.parametrize(
    "make", [lambda: [1.0, 2.5, 4.0], lambda: (x * 0.5 for x in range(5)), lambda: None, lambda: [1.0, float("nan")]]
)
def test_inputs_without_a_buffer_are_fed_as_the_friendly_types_feed_them(make):
    got, want = CyStreamStats(), StreamStats()
    add_values_parallel(got, make(), threads=4)
    want.add_values(make())
    assert bits(got) == bits(want)


@pytest.mark.parametrize(
    "ids, values, error",
    [
        ([0, 1, 1], [1.0, 2.0, 3.0], None),  # lists: pair by pair
        (np.array([0, 1, 2]), np.array([1.0, 2.0]), "group_ids and values must have the same length (3 and 2)"),
        (None, None, None),
        (np.array([0, 5]), [1.0, 2.0], "group id 5 at position 1 is out of range [0, 3)"),  # ids checked first
    ],
)
def test_grouped_inputs_that_cannot_be_split_are_fed_as_add_feeds_them(ids, values, error):
    got, want = CyGroupedStreamStats(3), GroupedStreamStats(3)
    for obj, call in (
        (want, lambda: want.add(ids, values)),
        (got, lambda: add_parallel(got, ids, values, n_groups=3, threads=2)),
    ):
        if error is None:
            call()
        else:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == error
    assert bits(got) == bits(want)


def test_the_number_of_threads_does_not_change_the_bits(data):
    rng, values = data
    ids = rng.integers(0, 9, values.size)
    results = []
    for threads in (1, 2, 3, 8):
        g = CyGroupedStreamStats(9)
        add_parallel(g, ids, values, n_groups=9, threads=threads, chunks=8)
        results.append(bits(g))
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"threads": 0}, ValueError),
        ({"chunks": -1}, ValueError),
        ({"threads": 2.0}, TypeError),
        ({"chunks": True}, TypeError),
        ({"threads": "2"}, TypeError),
    ],
)
def test_threads_and_chunks_are_positive_ints(kwargs, error):
    with pytest.raises(error):
        add_values_parallel(CyStreamStats(), np.zeros(4), **kwargs)
    with pytest.raises(error):
        add_parallel(CyGroupedStreamStats(1), np.zeros(4, dtype=np.int64), np.zeros(4), n_groups=1, **kwargs)


@pytest.mark.parametrize("n, chunks", [(0, 3), (2, 5), (10, 3), (20_011, 8), (7, 7)])
def test_chunk_bounds_are_those_of_array_split(n, chunks):
    want = [(int(a[0]), int(a[-1]) + 1) for a in np.array_split(np.arange(n), chunks) if a.size]
    assert chunk_bounds(n, chunks) == want


@pytest.mark.parametrize(
    "n, want",
    [
        (0, []),
        (1, [(0, 1)]),
        (CHUNK_SIZE, [(0, CHUNK_SIZE)]),
        (CHUNK_SIZE + 1, [(0, CHUNK_SIZE), (CHUNK_SIZE, CHUNK_SIZE + 1)]),
        (3 * CHUNK_SIZE - 1, [(0, CHUNK_SIZE), (CHUNK_SIZE, 2 * CHUNK_SIZE), (2 * CHUNK_SIZE, 3 * CHUNK_SIZE - 1)]),
    ],
)
def test_default_chunk_bounds_are_fixed_size_pieces(n, want):
    assert chunk_bounds(n) == want


def test_subclass_callers_are_merged_into():
    class Mine(CyStreamStats):
        pass

    got = Mine()
    add_values_parallel(got, np.arange(100.0), threads=2)
    assert got.result()["count"] == 100 and got.result()["sum"] == 4950.0
