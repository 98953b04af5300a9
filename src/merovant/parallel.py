"""Parallel ingestion of one large batch on several threads.

The buffer loops of ``add_values`` and ``add`` release the interpreter lock,
so accumulators fed on different threads work at the same time. The helpers
here split a one-dimensional buffer (and its group ids) into contiguous
chunks, feed each chunk into a fresh accumulator of its own on a pool of
worker threads, and then merge the partial accumulators, in chunk order, into
the caller's object::

    add_values_parallel(stats, values, chunks=k)
    # leaves stats exactly as
    for chunk in split(values, k):       # contiguous, np.array_split sizes
        part = CyStreamStats()
        part.add_values(chunk)
        stats.merge(part)

The result is deterministic for a given chunking (the number of chunks and
the length of the input), whatever the number of threads and however the
threads are scheduled. It is not bit-identical to one sequential
``add_values`` of the whole batch: merging partial results rounds differently
from feeding every value into one accumulator, so the last bits of the mean,
variance and standard deviation (and of the sum) may differ.

Failures: nothing is checked beyond what the two types check themselves. If
the call on any chunk raises (a bad group id, an unfit buffer), no chunk is
merged, the caller's object is left unchanged, and the exception of the first
failing chunk in chunk order is raised once every chunk has finished. This
differs from ``add``, which keeps the pairs before a bad id. Inputs that
cannot be split as buffers (lists, generators, None, buffers that are not
one-dimensional, id and value buffers of different lengths) are handed to
``add_values`` or ``add`` of the caller's object unchanged, on the calling
thread, with exactly their usual semantics.

NumPy arrays are split with NumPy slicing, so every chunk is a view of the
same array (no copy) and the buffer errors are the ones the whole array
gives; other buffers are split with ``memoryview`` slicing.
"""

import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["add_parallel", "add_values_parallel", "chunk_bounds"]

# Worker pools, kept between calls: starting threads for every call would cost
# a noticeable share of a call on a few million values. Keyed by process too,
# since a forked child has none of its parent's threads.
_pools: dict[tuple[int, int], ThreadPoolExecutor] = {}
_pools_lock = threading.Lock()


def _pool(threads: int) -> ThreadPoolExecutor:
    key = (os.getpid(), threads)
    with _pools_lock:
        pool = _pools.get(key)
        if pool is None:
            pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="merovant")
            _pools[key] = pool
        return pool


def _positive(name: str, value: object, default: int) -> int:
    if value is None:
        return default
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int or None")
    if value < 1:
        raise ValueError(f"{name} must be >= 1")
    return value


def _default_threads() -> int:
    return os.process_cpu_count() or 1


def chunk_bounds(n: int, chunks: int) -> list[tuple[int, int]]:
    """The (start, stop) of each of ``chunks`` contiguous chunks of ``n``
    elements, as ``np.array_split`` sizes them: the first ``n % chunks``
    chunks are one element longer. Empty chunks are left out."""
    size, extra = divmod(n, chunks)
    bounds = []
    start = 0
    for k in range(chunks):
        stop = start + size + (1 if k < extra else 0)
        if stop > start:
            bounds.append((start, stop))
        start = stop
    return bounds


def _splittable(obj: object):
    """obj as something that slices into views, or None when it cannot be
    split as a one-dimensional buffer."""
    if isinstance(obj, np.ndarray):
        return obj if obj.ndim == 1 else None
    try:
        view = memoryview(obj)
    except TypeError:
        return None
    return view if view.ndim == 1 else None


def _run(tasks, threads: int) -> list:
    """Runs the tasks (callables) and returns their results in order, or
    raises the first task's exception once all have finished."""
    if threads == 1 or len(tasks) == 1:
        return [task() for task in tasks]
    futures = [_pool(threads).submit(task) for task in tasks]
    # Wait for every chunk, failed or not, so that no worker still reads the
    # caller's buffers when this returns.
    errors = [f.exception() for f in futures]
    for error in errors:
        if error is not None:
            raise error
    return [f.result() for f in futures]


def add_values_parallel(stats: CyStreamStats, values, *, threads: int | None = None,
                        chunks: int | None = None) -> None:
    """Feeds the one-dimensional float64 buffer ``values`` into ``stats`` on
    ``threads`` worker threads (default: the CPUs this process may use), as
    ``chunks`` contiguous chunks (default: one per thread), each into a fresh
    ``CyStreamStats``, merged into ``stats`` in chunk order.

    Deterministic for a given ``chunks`` and length, but not bit-identical to
    ``stats.add_values(values)``. If any chunk fails, nothing is merged and
    the first chunk's exception is raised. Inputs that are not
    one-dimensional buffers go to ``stats.add_values`` unchanged. See the
    module documentation."""
    threads = _positive("threads", threads, _default_threads())
    chunks = _positive("chunks", chunks, threads)
    buf = _splittable(values)
    if buf is None:
        stats.add_values(values)
        return

    def feed(lo: int, hi: int) -> CyStreamStats:
        part = CyStreamStats()
        part.add_values(buf[lo:hi])
        return part

    parts = _run([lambda lo=lo, hi=hi: feed(lo, hi) for lo, hi in chunk_bounds(len(buf), chunks)], threads)
    for part in parts:
        stats.merge(part)


def add_parallel(grouped: CyGroupedStreamStats, group_ids, values, *, n_groups: int,
                 threads: int | None = None, chunks: int | None = None) -> None:
    """Feeds paired one-dimensional buffers (int32 or int64 ``group_ids``,
    float64 ``values``) into ``grouped`` on ``threads`` worker threads, as
    ``chunks`` contiguous chunks (defaults as for ``add_values_parallel``),
    each into a fresh ``CyGroupedStreamStats(n_groups)``, merged into
    ``grouped`` group by group in chunk order.

    ``n_groups`` must be the number of groups of ``grouped`` (the object does
    not report it); with another number the first merge raises ValueError
    "n_groups mismatch" and nothing is merged. Every chunk holds a table of
    ``n_groups`` records (48 bytes each) until the merge, so for tables about
    as large as the data, a plain ``add`` is the better choice.

    Deterministic for a given ``chunks`` and length, but not bit-identical to
    ``grouped.add(group_ids, values)``. If any chunk fails (a bad id, an unfit
    buffer), nothing is merged and the first chunk's exception is raised,
    whereas ``add`` keeps the pairs before a bad id. Inputs that are not
    one-dimensional buffers of one length go to ``grouped.add`` unchanged. See
    the module documentation."""
    threads = _positive("threads", threads, _default_threads())
    chunks = _positive("chunks", chunks, threads)
    ids = _splittable(group_ids)
    vals = _splittable(values)
    if ids is None or vals is None or len(ids) != len(vals):
        grouped.add(group_ids, values)
        return

    def feed(lo: int, hi: int) -> CyGroupedStreamStats:
        part = CyGroupedStreamStats(n_groups)
        part.add(ids[lo:hi], vals[lo:hi])
        return part

    parts = _run([lambda lo=lo, hi=hi: feed(lo, hi) for lo, hi in chunk_bounds(len(vals), chunks)], threads)
    for part in parts:
        grouped.merge(part)
