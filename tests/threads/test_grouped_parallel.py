"""CyGroupedStreamStats.add on several threads: the table ends bit for bit as
the one-thread loop leaves it, for every kind of id order, table size, id
width and stride; a bad id stops the batch at the same pair with the same
error; the thread control and its environment variable; fork.

Two regimes of batch, each a row of REGIMES. Batches at least 2**16 pairs
long start the threaded ways: sorted or reversed ids take the pieces (one
per thread), random ids over a table of 10**5 groups or more take the
partition by id range, and runs of equal ids in random order take the scan
and then fall back. Batches just over 2**20 pairs make small tables (fewer
than 10**5 groups) sort their ids by group (by buckets of a few groups above
4,096), each thread taking whole groups in input order.
"""

import os
import threading
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import merovant
import merovant._threads as threads_module
from merovant._vorizi import CyGroupedStreamStats
from helpers import run_python

pytestmark = pytest.mark.threads
slow = pytest.mark.slow

N = 150_000
LARGE = 200_000  # groups: the partition's side of the threshold
SMALL = 1_000
SORTING = (1 << 20) + 777  # pairs: where small tables start to sort


@pytest.fixture
def num_threads():
    """Sets the thread count for the test and restores it afterwards."""
    before = merovant.get_num_threads()
    yield merovant.set_num_threads
    merovant.set_num_threads(before)


def table(g):
    """The read-out as arrays: counts as integers, floats as their bits (NaNs
    included), so that == is bit identity."""
    out = {}
    for key, column in g.result_arrays().items():
        arr = np.asarray(column)
        if arr.dtype == np.float64:
            arr = arr.view(np.uint64)
        out[key] = arr
    return out


def same(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)


def feed(ng, ids, vals, threads, num_threads, repeat=1, unbounded=False):
    """The table and the error (or None) after `repeat` adds of the batch
    (into a table already holding an infinity and a finite value at both
    ends when `unbounded`: the full update throughout)."""
    num_threads(threads)
    g = CyGroupedStreamStats(ng)
    if unbounded:
        g.add([0, ng - 1], [np.inf, -2.0])
    error = None
    for _ in range(repeat):
        try:
            g.add(ids, vals)
        except ValueError as e:
            error = str(e)
    return table(g), error


def make_ids(kind, ng, n, rng):
    if kind == "random":
        return rng.integers(0, ng, n)
    if kind == "sorted":
        return np.sort(rng.integers(0, ng, n))
    if kind == "reversed":
        return np.sort(rng.integers(0, ng, n))[::-1].copy()
    if kind == "runs":  # runs of equal ids, the runs in random order
        return np.repeat(rng.integers(0, ng, n // 50 + 1), 50)[:n]
    if kind == "constant":
        return np.full(n, ng // 2)
    if kind == "skewed":  # one group takes half the pairs
        ids = rng.integers(0, ng, n)
        ids[rng.random(n) < 0.5] = 1
        return ids
    raise AssertionError(kind)


def make_values(n, rng):
    """N(0, 1) with a scale and offset that vary along the batch, and the
    special values sprinkled in: NaN, both infinities, both zeros."""
    x = rng.standard_normal(n) * np.linspace(1.0, 1e6, n) + 3.0
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0])
    where = rng.choice(n, size=n // 1000, replace=False)
    x[where] = specials[rng.integers(0, len(specials), where.size)]
    return x


def make_sorting_values(n, rng):
    """N(2, 25) with NaN of both signs, both infinities and a huge value
    sprinkled in."""
    x = rng.standard_normal(n) * 5.0 + 2.0
    where = rng.choice(n, size=n // 5000, replace=False)
    x[where] = np.array([np.nan, -np.nan, np.inf, -np.inf, 1e300])[rng.integers(0, 5, where.size)]
    return x


@dataclass(frozen=True)
class Regime:
    n: int  # pairs per batch
    sizes: tuple  # table sizes
    kinds: tuple  # id orders
    threads: tuple  # thread counts against one
    values: Callable
    unbounded: bool  # fed into a table holding an infinity at both ends
    marks: tuple


REGIMES = {
    "pieces and partitions": Regime(
        N,
        (16, SMALL, LARGE),
        ("random", "sorted", "reversed", "runs", "constant"),
        (2, 3, 16),
        make_values,
        False,
        (slow,),
    ),
    "small tables sorted": Regime(
        SORTING,
        (16, 1000, 4096, 4097, 10_000),
        ("random", "sorted", "reversed", "runs", "constant", "skewed"),
        (3, 16),
        make_sorting_values,
        True,
        (),
    ),
}


PIECES, SORTED = REGIMES.values()


def regime_cases():
    """(regime, kind, ng) for every case of every regime, with the regime's
    marks."""
    return [
        pytest.param(r, kind, ng, marks=r.marks, id=f"{name}-{kind}-{ng}")
        for name, r in REGIMES.items()
        for kind in r.kinds
        for ng in r.sizes
    ]


@pytest.mark.parametrize("regime,kind,ng", regime_cases())
def test_tables_match_one_thread(regime, kind, ng, num_threads):
    rng = np.random.default_rng(hash((kind, ng)) % 2**32)
    ids = make_ids(kind, ng, regime.n, rng)
    vals = regime.values(regime.n, rng)
    want, _ = feed(ng, ids, vals, 1, num_threads, unbounded=regime.unbounded)
    for threads in regime.threads:
        got, error = feed(ng, ids, vals, threads, num_threads, unbounded=regime.unbounded)
        assert error is None
        assert same(got, want), (kind, ng, threads)


@slow
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("kind", ["random", "sorted"])
def test_friendly_add_shares_the_threaded_loop(dtype, kind, num_threads):
    # Read-only arrays, as pandas hands them out, through the friendly type:
    # the same table as the Cy type on one thread, whatever the threads.
    rng = np.random.default_rng(7)
    ids = make_ids(kind, LARGE, N, rng).astype(dtype)
    vals = make_values(N, rng)
    want, _ = feed(LARGE, ids, vals, 1, num_threads)
    ids.flags.writeable = vals.flags.writeable = False
    for threads in (1, 16):
        num_threads(threads)
        g = merovant.GroupedStreamStats(LARGE)
        g.add(ids, vals)
        assert same(table(g), want), threads


LAYOUTS = ["contiguous", "strided ids", "strided values", "both reversed"]
VIEW_CASES = [
    *(
        pytest.param(PIECES, LARGE, kind, dtype, layout, marks=slow)
        for dtype in (np.int32, np.int64)
        for kind in ("random", "sorted")
        for layout in LAYOUTS
    ),
    *(pytest.param(SORTED, 1000, "random", np.int64, layout) for layout in LAYOUTS[1:]),
    pytest.param(SORTED, 1000, "random", np.int32, "contiguous"),
]


@pytest.mark.parametrize("regime,ng,kind,dtype,layout", VIEW_CASES)
def test_views_and_id_widths(regime, ng, kind, dtype, layout, num_threads):
    rng = np.random.default_rng(5)
    n = 2 * regime.n
    ids = make_ids(kind, ng, n, rng).astype(dtype)
    vals = regime.values(n, rng)
    if layout == "strided ids":
        ids = ids[::2]
        vals = vals[: ids.size].copy()
    elif layout == "strided values":
        vals = vals[::2]
        ids = ids[: vals.size].copy()
    elif layout == "both reversed":
        ids, vals = ids[::-1], vals[::-1]
    want, _ = feed(ng, ids, vals, 1, num_threads, unbounded=regime.unbounded)
    got, _ = feed(ng, ids, vals, 8, num_threads, unbounded=regime.unbounded)
    assert same(got, want)


WINDOW = 1 << 23  # pairs: a longer batch is added window by window


@slow
@pytest.mark.parametrize("bad_at", [None, WINDOW + 777])
def test_several_windows_and_batches(bad_at, num_threads):
    # Longer than two windows, and fed three times into the same table: each
    # group must see its values in order across windows and across calls;
    # a bad id in a later window stops the batch there.
    rng = np.random.default_rng(11)
    n = 2 * WINDOW + 12_345
    ids = rng.integers(0, LARGE, n, dtype=np.int32)
    vals = rng.standard_normal(n)
    if bad_at is not None:
        ids[bad_at] = LARGE
    want, want_error = feed(LARGE, ids, vals, 1, num_threads, repeat=3)
    got, error = feed(LARGE, ids, vals, 16, num_threads, repeat=3)
    assert error == want_error
    assert (error is None) == (bad_at is None)
    assert same(got, want)


@slow
def test_many_short_batches(num_threads):
    # Just above the threshold, many times over: every call runs the pool's
    # phases back to back, where a job handed out too early would show.
    rng = np.random.default_rng(12)
    n = (1 << 16) + 1
    ids = rng.integers(0, LARGE, n)
    vals = rng.standard_normal(n)
    want, _ = feed(LARGE, ids, vals, 1, num_threads, repeat=40)
    got, _ = feed(LARGE, ids, vals, 16, num_threads, repeat=40)
    assert same(got, want)


@slow
@pytest.mark.parametrize("n", [(1 << 16) - 1, 1 << 16])
def test_threshold_edges(n, num_threads):
    rng = np.random.default_rng(n)
    ids = np.sort(rng.integers(0, SMALL, n))
    vals = rng.standard_normal(n)
    want, _ = feed(SMALL, ids, vals, 1, num_threads)
    got, _ = feed(SMALL, ids, vals, 4, num_threads)
    assert same(got, want)


def bad_positions(n):
    # "at a cut" and "just before a cut": a slice's first and last pair when
    # 4 threads cut the batch into 16 slices.
    c = cuts(n, 16)
    return {
        "first": 0,
        "early": 17,
        "middle": n // 2 + 3,
        "last": n - 1,
        "at a cut": c[5],
        "just before a cut": c[9] - 1,
    }


BAD_ID_CASES = [
    *(
        pytest.param(PIECES, kind, ng, where, bad, dtype, 5_000, (2, 16), marks=slow)
        for kind, ng in [("random", LARGE), ("sorted", LARGE), ("sorted", SMALL), ("runs", LARGE), ("random", SMALL)]
        for where in ("first", "early", "middle", "last")
        for bad in ("negative", "ng", "huge")
        for dtype in (np.int32, np.int64)
    ),
    *(
        pytest.param(SORTED, "random", ng, where, bad, np.int64, 3, (4,))
        for ng in (16, 10_000)
        for where in ("first", "at a cut", "just before a cut", "last")
        for bad in ("negative", "ng")
    ),
]


@pytest.mark.parametrize("regime,kind,ng,where,bad,dtype,later,threads", BAD_ID_CASES)
def test_bad_id_stops_at_the_same_pair(regime, kind, ng, where, bad, dtype, later, threads, num_threads):
    rng = np.random.default_rng(3)
    n = regime.n
    ids = make_ids(kind, ng, n, rng).astype(dtype)
    vals = regime.values(n, rng)
    pos = bad_positions(n)[where]
    ids[pos] = {"negative": -1, "ng": ng, "huge": np.iinfo(dtype).max}[bad]
    if pos + later < n:  # a later bad id must not be the one reported
        ids[pos + later] = -7
    want, want_error = feed(ng, ids, vals, 1, num_threads, unbounded=regime.unbounded)
    assert want_error == f"group id {int(ids[pos])} out of range [0, {ng})"
    for count in threads:
        got, error = feed(ng, ids, vals, count, num_threads, unbounded=regime.unbounded)
        assert error == want_error
        assert same(got, want), (count, where)


@slow
def test_bad_id_in_a_run_across_a_cut(num_threads):
    # Sorted ids where one long run of a bad id spans the equal cuts of the
    # pieces: the first of them stops the batch.
    rng = np.random.default_rng(4)
    ids = np.sort(rng.integers(0, SMALL, N))
    ids[N // 3 : 2 * N // 3] = SMALL + 5
    vals = rng.standard_normal(N)
    want, want_error = feed(SMALL, ids, vals, 1, num_threads)
    got, error = feed(SMALL, ids, vals, 16, num_threads)
    assert error == want_error == f"group id {SMALL + 5} out of range [0, {SMALL})"
    assert same(got, want)


def cuts(n, parts):
    """The equal cuts of a batch of n pairs into `parts` pieces."""
    q, r = divmod(n, parts)
    return [q * k + min(k, r) for k in range(parts + 1)]


@slow
@pytest.mark.parametrize("offset", [-1, 0, 1])
@pytest.mark.parametrize("case", ["run ends", "bad at", "bad run starts", "run spans pieces"])
def test_runs_and_bad_ids_at_the_cuts(case, offset, num_threads):
    # Sorted ids whose run boundaries (or a bad id) fall on, just before or
    # just after the equal cuts of 4 threads' pieces (4 pieces a thread): a
    # run is never split between threads, and the first bad id stops the
    # batch whichever piece it opens.
    n = N
    c = cuts(n, 16)
    ids = np.zeros(n, dtype=np.int64)
    if case == "run spans pieces":
        # One run from just past cut 2 to just past cut 9, others around it.
        edges = [c[2] + offset + 1, c[9] + offset]
    else:
        edges = [c[k] + offset for k in range(1, 16)]
    for j, e in enumerate(edges):
        ids[e:] = j + 1
    if case == "bad at":
        ids[c[5] + offset] = -1
    elif case == "bad run starts":
        ids[c[7] + offset : c[9]] = SMALL
    vals = make_values(n, np.random.default_rng(offset + 2))
    want, want_error = feed(SMALL, ids, vals, 1, num_threads)
    got, error = feed(SMALL, ids, vals, 4, num_threads)
    assert error == want_error
    assert (error is None) == case.startswith("run")
    assert same(got, want)


@slow
def test_objects_on_several_threads_at_once(num_threads):
    # Python threads feeding their own objects share the pool: each table
    # still ends as one thread alone leaves it.
    rng = np.random.default_rng(8)
    batches = [
        (make_ids(kind, LARGE, N, rng), rng.standard_normal(N))
        for kind in ("random", "sorted", "random", "runs", "reversed", "random")
    ]
    want = [feed(LARGE, ids, vals, 1, num_threads, repeat=3)[0] for ids, vals in batches]
    num_threads(8)
    got = [None] * len(batches)

    def run(k):
        g = CyGroupedStreamStats(LARGE)
        for _ in range(3):
            g.add(*batches[k])
        got[k] = g

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(batches))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for k in range(len(batches)):
        assert same(table(got[k]), want[k]), k


# --- the thread control ------------------------------------------------------


@slow
def test_set_and_get(num_threads):
    assert merovant.get_num_threads is threads_module.get_num_threads
    assert merovant.set_num_threads is threads_module.set_num_threads
    for n in (1, 5, 1024):
        assert merovant.set_num_threads(n) is None
        assert merovant.get_num_threads() == n
    merovant.set_num_threads(n=3)
    assert merovant.get_num_threads() == 3
    merovant.set_num_threads(np.int64(2))  # any integer with __index__
    assert merovant.get_num_threads() == 2


@slow
@pytest.mark.parametrize(
    "value,error",
    [
        (0, ValueError),
        (-1, ValueError),
        (1025, ValueError),
        (2**70, ValueError),
        (-(2**70), ValueError),
        (1.0, TypeError),
        ("4", TypeError),
        (None, TypeError),
        ([4], TypeError),
    ],
)
def test_set_refuses(value, error, num_threads):
    merovant.set_num_threads(7)
    with pytest.raises(error):
        merovant.set_num_threads(value)
    assert merovant.get_num_threads() == 7


@slow
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((), {"m": 1}), ((1,), {"n": 1})])
def test_set_binding(args, kwargs):
    with pytest.raises(TypeError):
        merovant.set_num_threads(*args, **kwargs)
    with pytest.raises(TypeError):
        merovant.get_num_threads(1)


# The fresh interpreters below choose their own number of threads.
UNSET = {"MEROVANT_NUM_THREADS": None}


def default_threads():
    return min(len(os.sched_getaffinity(0)), 1024)


@slow
@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="needs sched_getaffinity")
@pytest.mark.parametrize(
    "value,expected",
    [
        (None, "default"),
        ("3", 3),
        (" 12 ", 12),
        ("1", 1),
        ("1024", 1024),
        ("0", "default"),
        ("-2", "default"),
        ("1025", "default"),
        ("2.5", "default"),
        ("four", "default"),
        ("", "default"),
        ("3x", "default"),
    ],
)
def test_environment_variable(value, expected):
    env = UNSET if value is None else {"MEROVANT_NUM_THREADS": value}
    out = run_python("import merovant; print(merovant.get_num_threads())", env=env)
    assert int(out) == (default_threads() if expected == "default" else expected)


@slow
@pytest.mark.skipif(
    not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
    reason="needs two CPUs and sched_setaffinity",
)
def test_default_is_the_cpus_the_process_may_use():
    out = run_python(
        """
        import os
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import merovant
        print(merovant.get_num_threads())
        os.environ["MEROVANT_NUM_THREADS"] = "5"  # read once, when first needed: too late now
        print(merovant.get_num_threads())
        merovant.set_num_threads(9)
        print(merovant.get_num_threads())
    """,
        env=UNSET,
    )
    assert out.split() == ["2", "2", "9"]


# --- fork ----------------------------------------------------------------------


@slow
@pytest.mark.skipif(
    not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"), reason="needs fork and /proc/self/task"
)
def test_fork_child_starts_its_own_workers():
    # The workers are stopped around the fork, so that the fork itself sees
    # one thread (no warning about forking a threaded process, no lock held
    # by a thread the child lacks); the child and the parent then start
    # their own on the next large batch, with the same bits.
    out = run_python(
        """
        import os, warnings
        import numpy as np
        import merovant
        from merovant import CyGroupedStreamStats

        def threads_now():
            return len(os.listdir("/proc/self/task"))

        def fed(threads):
            merovant.set_num_threads(threads)
            g = CyGroupedStreamStats(200_000)
            g.add(ids, vals)
            return repr(g.result_arrays()).encode()

        rng = np.random.default_rng(1)
        ids = rng.integers(0, 200_000, 300_000)
        vals = rng.standard_normal(300_000)
        want = fed(1)
        assert threads_now() == 1
        assert fed(4) == want
        assert threads_now() == 4
        warnings.simplefilter("error", DeprecationWarning)
        pid = os.fork()
        if pid == 0:
            ok = threads_now() == 1 and fed(4) == want and threads_now() == 4
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert threads_now() == 1
        assert fed(4) == want and threads_now() == 4
        print("ok")
    """,
        env=UNSET,
    )
    assert out.strip() == "ok"


@slow
def test_exit_with_workers_running():
    # Workers never hold up the interpreter's exit nor end it badly, also
    # when a daemon thread is still inside a threaded add.
    out = run_python(
        """
        import threading
        import numpy as np
        import merovant
        from merovant import CyGroupedStreamStats
        merovant.set_num_threads(8)
        rng = np.random.default_rng(2)
        ids = rng.integers(0, 200_000, 2_000_000)
        vals = rng.standard_normal(ids.size)
        g = CyGroupedStreamStats(200_000)
        g.add(ids, vals)

        def busy():
            h = CyGroupedStreamStats(200_000)
            while True:
                h.add(ids, vals)

        threading.Thread(target=busy, daemon=True).start()
        print("done")
    """,
        env=UNSET,
    )
    assert out.strip() == "done"
