"""The pool is the only source of threads: with one thread no method starts
another, with k threads no more than k - 1 workers ever run (also after a
larger count was in use), and the helpers of merovant.parallel default to
the pool's count.

Threads are seen from /proc/self/task: a watcher thread lists it over and
over while the calls run (they release the interpreter lock whenever they
could use threads), so a thread started and joined within one call is seen
too."""

import os
import textwrap

import pytest

from helpers import run_python

pytestmark = [
    pytest.mark.threads,
    pytest.mark.slow,
    pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task"),
]

# Every method on inputs large enough for its parallel steps (10**6 records
# and pairs), through every module and the friendly layer. Prints the names
# of the threads the watcher saw besides itself and the main thread (as they
# are at the end: "(ended)" for one that is gone).
EVERY_METHOD = """
    import copy, os, pickle, sys, threading, time
    import numpy as np
    import merovant
    from merovant import _bridge, parallel
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    if SET is not None:
        merovant.set_num_threads(SET)
    assert merovant.get_num_threads() == THREADS

    seen, stop = set(), threading.Event()

    def watch():
        mine = {str(threading.main_thread().native_id), str(threading.get_native_id())}
        while not stop.is_set():
            seen.update(set(os.listdir("/proc/self/task")) - mine)
            time.sleep(0)

    def name(tid):
        # Read at the end: a thread just started still has its parent's name.
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                return f.read().strip()
        except OSError:
            return "(ended)"

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    G, N = 1_000_000, 2_000_000
    rng = np.random.default_rng(7)
    ids = rng.integers(0, G, N)
    vals = rng.standard_normal(N)
    vals32 = vals.astype(np.float32)
    ids32 = ids.astype(np.int32)

    g = CyGroupedStreamStats(G)
    g.add(ids, vals)
    g.add(ids32, vals)
    g.add(np.sort(ids), vals)
    g.merge(CyGroupedStreamStats(G))
    g.result_arrays()
    _bridge.add(g, ids, vals32, True, False, False)
    _bridge.add(g, ids32, vals, False, False, False)
    _bridge.check_ids(g, ids, 0, False)
    _bridge.add_pairs(g, ids[:100_000].tolist(), vals[:100_000].tolist(), False, False)
    arrays = _bridge.to_numpy(g, 0)
    state = _bridge.dumps(g)
    _bridge.loads(state, CyStreamStats, CyGroupedStreamStats)
    _bridge.reset(g)
    CyGroupedStreamStats(100_000).to_dict()

    s = CyStreamStats()
    s.add_values(vals)
    _bridge.add_values(s, vals32, True)
    _bridge.add_items(s, vals[:100_000].tolist(), False)
    _bridge.spread(s, 1)
    s.merge(s)
    s.result()

    f = merovant.GroupedStreamStats(G)
    f.add(ids, vals)
    f.add(ids, vals32, skipna=True)
    f.to_numpy()
    try:
        import pandas
    except ImportError:
        pass
    else:
        f.to_pandas()
    merovant.loads(merovant.dumps(f))
    pickle.loads(pickle.dumps(f))
    copy.deepcopy(f)
    fs = merovant.StreamStats()
    fs.add_values(vals32)
    merovant.loads(merovant.dumps(fs))

    k = merovant.KeyedStreamStats()
    k.add(ids, vals)
    merovant.KeyedStreamStats().add((ids, ids % 7), vals)
    k.to_numpy()

    parallel.add_values_parallel(CyStreamStats(), vals)
    parallel.add_parallel(CyGroupedStreamStats(1000), ids % 1000, vals, n_groups=1000)

    stop.set()
    watcher.join()
    # pyarrow's own allocator (jemalloc, in its PyPI wheels) starts a purging
    # thread the first time it allocates: pyarrow's, not one of merovant's.
    print(sorted(n for n in map(name, seen) if n != "jemalloc_bg_thd"))
"""


def every_method(threads, by_environment=False):
    """The names EVERY_METHOD prints, run with the pool's count at threads
    (set by MEROVANT_NUM_THREADS or by set_num_threads)."""
    prelude = (
        f"import os\nos.environ['MEROVANT_NUM_THREADS'] = '{threads}'\nSET, THREADS = None, {threads}\n"
        if by_environment
        else f"import os\nos.environ.pop('MEROVANT_NUM_THREADS', None)\nSET, THREADS = {threads}, {threads}\n"
    )
    return eval(run_python(prelude + textwrap.dedent(EVERY_METHOD), timeout=300))


@pytest.mark.parametrize("by_environment", [False, True])
def test_one_thread_starts_no_other(by_environment):
    assert every_method(1, by_environment) == []


def test_more_threads_are_all_the_pool_s():
    # The control: the watcher does see threads, and with 4 they are three
    # pool workers and the parallel helpers' threads (up to three), nothing
    # else.
    names = every_method(4)
    assert names.count("merovant-pool") == 3
    assert set(names) - {"merovant-pool"} <= {f"merovant_{k}" for k in range(3)}


@pytest.mark.skipif(not os.path.exists("/proc/self/schedstat"), reason="needs /proc/self/task/*/schedstat")
def test_thread_count_goes_down_as_well_as_up():
    # Each step runs large threaded adds and counts the workers that spent
    # real time on them (the run time of each, from schedstat); a worker
    # started by an earlier, larger count must stay asleep.
    out = run_python(
        """
        import os
        import numpy as np
        import merovant
        from merovant import CyGroupedStreamStats

        def run_times():
            out = {}
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        if f.read().strip() != "merovant-pool":
                            continue
                    with open(f"/proc/self/task/{tid}/schedstat") as f:
                        out[tid] = int(f.read().split()[0])
                except OSError:
                    pass
            return out

        rng = np.random.default_rng(3)
        ids = rng.integers(0, 1_000_000, 8_000_000)
        vals = rng.standard_normal(ids.size)
        g = CyGroupedStreamStats(1_000_000)
        counts = []
        for k in (2, 4, 16, 3):
            merovant.set_num_threads(k)
            before = run_times()
            for _ in range(3):
                g.add(ids, vals)
            after = run_times()
            spent = [after[t] - before.get(t, 0) for t in after]
            counts.append(sum(s > 0.2 * max(spent) for s in spent) if spent else 0)
        print(counts)
    """,
        timeout=300,
    )
    counts = eval(out)
    # A worker may find every task taken before it wakes (fewer cores than
    # threads, or a loaded machine), so only the upper bound is exact; the
    # measurement sees workers at all where there are cores for them.
    assert all(1 <= ran <= k - 1 for k, ran in zip((2, 4, 16, 3), counts)), counts
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    if cpus >= 4:
        assert counts[2] > 2, counts
