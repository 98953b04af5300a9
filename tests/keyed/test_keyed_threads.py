"""KeyedStreamStats.add on several threads: a large batch's keys are looked
up and added on the pool, and the table ends byte for byte as one thread
leaves it (the same keys in the same order, the same records), for every
kind of key column the threaded look-up takes and the ones it leaves to one
thread; a batch that fails part-way leaves the table as it was, with the
same error, on any number of threads.

The threaded look-up starts at 2**17 rows, and for one integer column at
2**20 until the table holds 2**17 keys: each case adds a short batch (one
thread's walk either way), then one of 150,000 rows and one of 1,100,000
rows; one batch is longer than the look-up's largest window (2**21 rows;
windows grow from 2**17), so that a later window sees the keys an earlier
one added. The "many" keys outgrow the size of table that is looked up as
the rows are hashed (2**16 keys), so both ways of looking up are taken.
"""

import zlib

import numpy as np
import pytest

import merovant
from merovant import KeyedStreamStats

pytestmark = [pytest.mark.threads, pytest.mark.slow]

N = 100_000
LARGE = 1_100_000
WINDOW = 1 << 21


@pytest.fixture
def num_threads():
    """Sets the thread count for the test and restores it afterwards."""
    before = merovant.get_num_threads()
    yield merovant.set_num_threads
    merovant.set_num_threads(before)


def state(batches, threads, num_threads, columns=1):
    """The table's state after the batches, on `threads` threads."""
    num_threads(threads)
    t = KeyedStreamStats(columns)
    for keys, values in batches:
        t.add(keys, values)
    return merovant.dumps(t)


def _text_pool(size):
    # 1 to 24 bytes, some sharing a prefix, one empty, one not ASCII.
    pool = [f"{i:07d}abcdefghijklmnopq"[: 1 + i % 24] for i in range(size)]
    pool[0], pool[-1] = "", "naïve"
    return np.array(pool, dtype=object)


def _ints(rng, distinct, n):
    # One pool per size, so that every batch draws from the same keys.
    pool = np.random.default_rng(distinct).integers(-(1 << 62), 1 << 62, distinct)
    return pool[rng.integers(0, distinct, n)]


def _with_missing(keys, rng, every=7):
    out = keys.astype(object)
    out[rng.integers(0, len(out), len(out) // every)] = None
    return out


def _make(kind, rng, n, distinct):
    """A key column (or tuple of them) of one kind, n rows over about
    `distinct` keys."""
    pa = pytest.importorskip("pyarrow") if "arrow" in kind or "composite" in kind else None
    pd = pytest.importorskip("pandas") if "pandas" in kind or "missing" in kind else None
    text = _text_pool(distinct)
    pick = rng.integers(0, distinct, n)
    if kind == "int64":
        return _ints(rng, distinct, n)
    if kind == "uint8":
        return rng.integers(0, 256, n).astype(np.uint8)
    if kind == "pandas Int64 with missing":
        return pd.array(_with_missing(_ints(rng, distinct, n), rng), dtype="Int64")
    if kind == "datetime64 with NaT":
        ticks = rng.integers(0, distinct, n).astype("datetime64[ns]")
        ticks[::11] = np.datetime64("NaT")
        return ticks
    if kind == "arrow strings with nulls":
        return pa.array(_with_missing(text[pick], rng), type=pa.string())
    if kind == "arrow chunked large_string":
        arr = pa.array(text[pick], type=pa.large_string())
        return pa.chunked_array([arr.slice(0, n // 3), arr.slice(n // 3, 1), arr.slice(n // 3 + 1)])
    if kind == "object str":
        return text[pick]
    if kind == "numpy S":
        return np.array([t.encode() for t in text], dtype="S24")[pick]
    if kind == "numpy U":  # left to one thread
        return text[pick].astype("U24")
    if kind == "composite str, int":
        return (pa.array(text[pick % 1000]), rng.integers(0, max(1, distinct // 1000), n))
    if kind == "composite dict, int with missing":
        size = min(distinct, 200)
        codes = pa.array(rng.integers(0, size, n).astype(np.int32), mask=rng.random(n) < 0.05)
        dictionary = pa.DictionaryArray.from_arrays(codes, pa.array(text[:size]))
        return (dictionary, pd.array(_with_missing(rng.integers(0, distinct // size, n), rng), dtype="Int64"))
    if kind == "pandas Categorical":  # one code per category: left to one thread
        return pd.Categorical(text[pick])
    raise AssertionError(kind)


KINDS = [
    "int64",
    "uint8",
    "pandas Int64 with missing",
    "datetime64 with NaT",
    "arrow strings with nulls",
    "arrow chunked large_string",
    "object str",
    "numpy S",
    "numpy U",
    "composite str, int",
    "composite dict, int with missing",
    "pandas Categorical",
]


@pytest.mark.parametrize("distinct", [50, 100_000], ids=["few", "many"])
@pytest.mark.parametrize("kind", KINDS)
def test_threads_make_the_table_of_one_thread(kind, distinct, num_threads):
    """A small batch first (one thread's path either way), then large ones
    that repeat its keys and bring new ones."""
    rng = np.random.default_rng(zlib.crc32(f"{kind} {distinct}".encode()))
    batches = [(_make(kind, rng, 500, distinct), rng.normal(size=500))]
    for n in (150_000, LARGE):
        batches.append((_make(kind, rng, n, distinct), rng.normal(size=n)))
    one = state(batches, 1, num_threads)
    assert state(batches, 16, num_threads) == one
    assert state(batches, 3, num_threads) == one


def test_several_value_columns_and_skipna(num_threads):
    rng = np.random.default_rng(7)
    keys = _ints(rng, 30_000, LARGE)
    values = rng.normal(size=(LARGE, 3))
    values[rng.integers(0, LARGE, 1000), 1] = np.nan

    def run(threads):
        num_threads(threads)
        t = KeyedStreamStats(3)
        t.add(keys, values, skipna=True)
        t.add(keys[::-1].copy(), values)
        return merovant.dumps(t)

    assert run(16) == run(1)


def test_batches_across_windows(num_threads):
    """A batch longer than a window: keys first met in its second window, and
    keys of the first met again there."""
    rng = np.random.default_rng(3)
    n = WINDOW + 70_000
    keys = _ints(rng, 400_000, n)
    keys[WINDOW:] += 1  # mostly new in the second window
    keys[WINDOW + 1 :: 3] = keys[: (n - WINDOW - 1 + 2) // 3]
    batches = [(keys, rng.normal(size=n))]
    assert state(batches, 16, num_threads) == state(batches, 1, num_threads)


def _bad_code_batch(pa, rng, n, at):
    """A composite key whose dictionary column has a code past its
    dictionary's end at row `at` (and at a later one)."""
    codes = rng.integers(0, 100, n).astype(np.int32)
    codes[at] = 100
    codes[at + 5000] = 100
    dictionary = pa.DictionaryArray.from_arrays(pa.array(codes), pa.array([f"c{i}" for i in range(100)]), safe=False)
    return (dictionary, rng.integers(0, 10**6, n))


@pytest.mark.parametrize("at", [140_000, WINDOW + 1234], ids=["first window", "second window"])
def test_a_failing_batch_adds_nothing_on_any_thread_count(at, num_threads):
    pa = pytest.importorskip("pyarrow")
    rng = np.random.default_rng(5)
    first = (pa.array([f"c{i}" for i in rng.integers(0, 100, N)]), rng.integers(0, 10**6, N))
    n = at + 20_000
    bad = _bad_code_batch(pa, rng, n, at)
    results = []
    for threads in (1, 16):
        num_threads(threads)
        t = KeyedStreamStats()
        t.add(first, np.ones(N))
        before = merovant.dumps(t)
        with pytest.raises(ValueError, match="past the end of its categories") as error:
            t.add(bad, rng.normal(size=n))
        assert merovant.dumps(t) == before
        assert f"position {at:,}" in str(error.value)
        t.add(first, np.ones(N))  # and the table still takes batches
        results.append(merovant.dumps(t))
    assert results[0] == results[1]


@pytest.mark.parametrize(
    "kind", ["int64", "uint8", "datetime64 with NaT", "arrow strings with nulls", "composite str, int"]
)
def test_merges_of_large_tables_on_the_pool_match_one_thread(kind, num_threads):
    """Tables of 2**17 keys and more merged in order (as the command folds
    its pieces): the threaded look-up of the other table's keys and the
    records merged by ranges give the state of one thread, byte for byte."""
    rng = np.random.default_rng(zlib.crc32(kind.encode()))
    parts = []
    for n in (500, 400_000, 400_000):
        parts.append([(_make(kind, rng, n, 300_000), rng.normal(size=(n, 2)))])

    def merged(threads):
        num_threads(threads)
        tables = []
        for batches in parts:
            t = KeyedStreamStats(2)
            for keys, values in batches:
                t.add(keys, values)
            tables.append(t)
        total = tables[0]
        for t in tables[1:]:
            total.merge(t)
        return merovant.dumps(total)

    one = merged(1)
    assert merged(16) == one
    assert merged(3) == one
