"""merovant.parallel: the result is, bit for bit, a sequential merge of the
same chunks in chunk order, whatever the number of threads; a failing chunk
merges nothing; inputs that cannot be split go to the plain methods."""

import array

import numpy as np
import pytest

from merovant import CyGroupedStreamStats, CyStreamStats
from merovant.parallel import add_parallel, add_values_parallel, chunk_bounds
from model import exact


def bits(obj):
    if isinstance(obj, CyStreamStats):
        return [exact(v) for v in obj.result().values()]
    return {k: [exact(v) for v in col] for k, col in obj.result_arrays().items()}


def sequential_stream(start, values, chunks):
    for chunk in np.array_split(values, chunks):
        part = CyStreamStats()
        part.add_values(chunk)
        start.merge(part)
    return start


def sequential_grouped(start, ng, ids, values, chunks):
    for c_ids, c_vals in zip(np.array_split(ids, chunks), np.array_split(values, chunks)):
        part = CyGroupedStreamStats(ng)
        part.add(c_ids, c_vals)
        start.merge(part)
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


def test_chunks_default_to_one_per_thread_and_empty_chunks_change_nothing(data):
    _, values = data
    got = CyStreamStats()
    add_values_parallel(got, values, threads=3)
    assert bits(got) == bits(sequential_stream(CyStreamStats(), values, 3))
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
    start = lambda: sequential_grouped(CyGroupedStreamStats(ng), ng, ids[:50], values[:50], 1)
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


def test_a_bad_id_in_any_chunk_merges_nothing_and_raises_the_first_chunks_error(data):
    rng, values = data
    ids = rng.integers(0, 4, values.size)
    bounds = chunk_bounds(values.size, 4)
    ids[bounds[3][0] + 2] = -7        # chunk 3
    ids[bounds[1][0] + 10] = 9        # chunk 1: the first failing one
    got = CyGroupedStreamStats(4)
    got.add([1], [2.0])
    before = bits(got)
    with pytest.raises(ValueError, match=r"^group id 9 out of range \[0, 4\)$"):
        add_parallel(got, ids, values, n_groups=4, threads=4)
    assert bits(got) == before


def test_a_wrong_n_groups_merges_nothing(data):
    rng, values = data
    ids = rng.integers(0, 3, values.size)
    got = CyGroupedStreamStats(3)
    with pytest.raises(ValueError, match="^n_groups mismatch$"):
        add_parallel(got, ids, values, n_groups=4, threads=2)
    assert sum(got.result_arrays()["count"]) == 0


@pytest.mark.parametrize("values", [np.zeros(10, dtype=np.float32), np.zeros((2, 5)), np.zeros(0),
                                    np.zeros(10, dtype=np.int64)])
def test_unfit_buffers_fail_as_the_plain_method_does(values):
    plain = CyStreamStats()
    try:
        plain.add_values(values)
        expected = None
    except Exception as e:   # the plain method's own failure, to compare with
        expected = e
    got = CyStreamStats()
    if expected is None:
        add_values_parallel(got, values, threads=2)
    else:
        with pytest.raises(type(expected)) as info:
            add_values_parallel(got, values, threads=2)
        assert str(info.value) == str(expected)
    assert bits(got) == bits(CyStreamStats())


def test_read_only_numpy_arrays_fail_with_numpys_own_error():
    values = np.zeros(100)
    values.flags.writeable = False
    with pytest.raises(ValueError) as plain:
        CyStreamStats().add_values(values)
    with pytest.raises(ValueError) as par:
        add_values_parallel(CyStreamStats(), values, threads=2)
    assert str(par.value) == str(plain.value)


@pytest.mark.parametrize("make", [lambda: [1.0, 2.5, 4.0], lambda: (x * 0.5 for x in range(5)),
                                  lambda: None, lambda: "123"])
def test_inputs_without_a_buffer_go_to_add_values_unchanged(make):
    got, want = CyStreamStats(), CyStreamStats()
    add_values_parallel(got, make(), threads=4)
    want.add_values(make())
    assert bits(got) == bits(want)


@pytest.mark.parametrize("ids, values, error", [
    ([0, 1, 1], [1.0, 2.0, 3.0], None),                                   # lists: the general path
    (np.array([0, 1, 2]), np.array([1.0, 2.0]), "group_ids and values must have the same length"),
    (None, None, None),
    (np.array([0, 5]), [1.0, 2.0], "group id 5 out of range [0, 3)"),    # the general path keeps pair 0
])
def test_grouped_inputs_that_cannot_be_split_go_to_add_unchanged(ids, values, error):
    got, want = CyGroupedStreamStats(3), CyGroupedStreamStats(3)
    for obj, call in ((want, lambda: want.add(ids, values)),
                      (got, lambda: add_parallel(got, ids, values, n_groups=3, threads=2))):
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


@pytest.mark.parametrize("kwargs, error", [
    ({"threads": 0}, ValueError), ({"chunks": -1}, ValueError),
    ({"threads": 2.0}, TypeError), ({"chunks": True}, TypeError), ({"threads": "2"}, TypeError),
])
def test_threads_and_chunks_are_positive_ints(kwargs, error):
    with pytest.raises(error):
        add_values_parallel(CyStreamStats(), np.zeros(4), **kwargs)
    with pytest.raises(error):
        add_parallel(CyGroupedStreamStats(1), np.zeros(4, dtype=np.int64), np.zeros(4), n_groups=1, **kwargs)


@pytest.mark.parametrize("n, chunks", [(0, 3), (2, 5), (10, 3), (20_011, 8), (7, 7)])
def test_chunk_bounds_are_those_of_array_split(n, chunks):
    want = [(int(a[0]), int(a[-1]) + 1) for a in np.array_split(np.arange(n), chunks) if a.size]
    assert chunk_bounds(n, chunks) == want


def test_subclass_callers_are_merged_into():
    class Mine(CyStreamStats):
        pass

    got = Mine()
    add_values_parallel(got, np.arange(100.0), threads=2)
    assert got.result()["count"] == 100 and got.result()["sum"] == 4950.0
