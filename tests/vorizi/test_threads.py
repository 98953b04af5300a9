"""Threads: many at once on their own objects give the bits of a sequential
run; the interpreter lock is really released while a buffer is walked; and
the buffer stays acquired meanwhile.

No test here times anything. The lock tests set a switch interval far longer
than any call, so that the interpreter never takes the lock from the main
thread by force: another thread can run during a call only if the call itself
released the lock. A control (a list, walked under the lock) shows that.
"""

import array
import threading

import numpy as np
import pytest

from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from helpers import Ticker, record_figures
from model import exact, exact_items

THREADS = 16
N = 400_000  # values per thread and batch source
GROUPS = 64

pytestmark = pytest.mark.threads


def record(**figures):
    record_figures("threads.json", **figures)


def workload(k):
    """Thread k's own objects, fed and merged; returns what they report."""
    rng = np.random.default_rng(1000 + k)
    vals = rng.standard_normal(N) * (k + 1) + k
    ids32 = rng.integers(0, GROUPS, N, dtype=np.int32)
    ids64 = ids32.astype(np.int64)
    s = CyStreamStats()
    g = CyGroupedStreamStats(GROUPS)
    for r in range(4):
        part = CyStreamStats()
        gpart = CyGroupedStreamStats(GROUPS)
        s.add_values(vals[r::4])
        part.add_values(vals[::-1][r::3])
        g.add(ids32[r::4], vals[r::4])
        gpart.add(ids64[::-1], vals[::-1])
        s.merge(part)
        g.merge(gpart)
    return s, g


def report(s, g):
    arrays = g.result_arrays()
    return exact_items(s.result()), [(key, [exact(v) for v in arrays[key]]) for key in arrays]


def test_sixteen_threads_give_the_bits_of_a_sequential_run():
    sequential = [workload(k) for k in range(THREADS)]
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def run(k):
        try:
            start.wait()
            results[k] = workload(k)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k in range(THREADS):
        assert report(*results[k]) == report(*sequential[k])
    # Partial results of the threads, merged in a fixed order, as a
    # sequential run merges them.
    totals = []
    for objs in (results, sequential):
        s, g = CyStreamStats(), CyGroupedStreamStats(GROUPS)
        for sk, gk in objs:
            s.merge(sk)
            g.merge(gk)
        totals.append(report(s, g))
    assert totals[0] == totals[1]
    record(
        threads=THREADS,
        values_per_thread=results[0][0].result()["count"],
        grouped_values_per_thread=sum(results[0][1].result_arrays()["count"]),
        groups=GROUPS,
    )


def progress_during(call, ticker, tries=20):
    """Steps the ticker made while call() ran, in the first try that saw any
    (0 if none did). Main holds the lock from one read of the count to the
    call, and from the call's return to the next read."""
    for _ in range(tries):
        before = ticker.count
        call()
        after = ticker.count
        if after > before:
            return after - before
    return 0


BIG = 4_000_000


@pytest.mark.parametrize("method", ["add_values", "add"])
def test_lock_is_released_while_a_buffer_is_walked(long_switch_interval, method):
    vals = np.random.default_rng(1).standard_normal(BIG)
    ids = np.zeros(BIG, dtype=np.int64)
    s, g = CyStreamStats(), CyGroupedStreamStats(1)
    call = (lambda: s.add_values(vals)) if method == "add_values" else (lambda: g.add(ids, vals))
    with Ticker() as ticker:
        steps = progress_during(call, ticker)
    assert steps > 0
    record(**{f"steps_during_{method}": steps, "walk_length": BIG})


def test_control_a_walk_under_the_lock_lets_no_thread_run(long_switch_interval):
    # The general path holds the lock: no step can happen during the call,
    # which is what makes the test above meaningful.
    items = [1.0] * 200_000
    s = CyStreamStats()
    with Ticker() as ticker:
        assert progress_during(lambda: s.add_values(items), ticker, tries=3) == 0
    assert s.result()["count"] == 3 * len(items)


@pytest.mark.parametrize("method", ["add_values", "add"])
def test_buffer_stays_acquired_during_the_walk(long_switch_interval, method):
    # array.array refuses to resize while it exports a buffer; another
    # thread keeps trying while the walk runs without the lock.
    vals = array.array("d", np.random.default_rng(2).standard_normal(BIG).tobytes())
    ids = array.array("q", bytes(8 * BIG))
    target = vals if method == "add_values" else ids
    s, g = CyStreamStats(), CyGroupedStreamStats(1)
    call = (lambda: s.add_values(vals)) if method == "add_values" else (lambda: g.add(ids, vals))
    outcomes = []

    def try_resize():
        try:
            target.append(0)
        except BufferError:
            outcomes.append("refused")
        else:
            target.pop()
            outcomes.append("resized")

    with Ticker(try_resize):
        during = []
        for _ in range(20):
            before = len(outcomes)
            call()
            during = outcomes[before:]
            if during:
                break
    assert during and set(during) == {"refused"}
    record(**{f"resizes_refused_during_{method}": len(during)})
    # Between the calls the resizes went through: the refusals were the view's.
    assert "resized" in outcomes
    assert len(target) == BIG
