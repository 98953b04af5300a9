"""Parallel ingestion of one large batch on several threads.

The buffer loops of ``add_values`` and ``add`` release the interpreter lock,
so accumulators fed on different threads work at the same time. The helpers
here split a one-dimensional buffer (and its group ids) into contiguous
chunks, feed each chunk into a fresh accumulator of its own on a pool of
worker threads, merge those parts in chunk order into one more fresh
accumulator, and merge that into the caller's object::

    add_values_parallel(stats, values)
    # leaves stats exactly as
    total = CyStreamStats()
    for lo, hi in chunk_bounds(len(values)):   # CHUNK_SIZE values each
        part = CyStreamStats()
        part.add_values(values[lo:hi])
        total.merge(part)
    stats.merge(total)

Chunking: by default every chunk holds ``CHUNK_SIZE`` values (the last one
fewer), so the chunks, and with them the bits of the result, depend on the
length of the input only: the same input gives the same bits on every
machine, whatever the number of threads and however the threads are
scheduled. ``chunks=k`` asks for ``k`` chunks of ``np.array_split`` sizes
instead, again a function of the length alone. The result is not
bit-identical to one sequential ``add_values`` of the whole batch: merging
partial results rounds differently from feeding every value into one
accumulator, so the last bits of the sum, mean, variance and standard
deviation may differ.

Inputs: everything ``StreamStats.add_values`` and ``GroupedStreamStats.add``
take, through the same conversion (any real dtype of values, any integer
dtype of ids, read-only buffers, pandas, polars and Arrow columns), whatever
the type of the caller's object; float64 values give the bits of the Cy
types' own loops. Buffers are split into views (NumPy slicing for arrays,
``memoryview`` slicing for other exporters, whose buffer is requested once);
inputs that cannot be split as one-dimensional buffers (lists, generators,
None, columns read in chunks) are fed into the caller's object in one go, on
the calling thread, exactly as the friendly types feed them.

Failures: the dtypes, the dimensions, the lengths and every group id are
checked before any chunk is fed, so a refused input changes nothing and
raises the friendly types' message (a bad id with its position in the whole
input). If anything fails later (a merge), nothing is merged into the
caller's object, which is left unchanged, and the exception of the first
failing chunk in chunk order is raised once no worker reads the input any
more.
"""

import itertools
import os
import threading
from concurrent.futures import ThreadPoolExecutor, wait

from . import _bridge
from ._kinds.stream import feed_taken_pairs, feed_taken_values
from ._inputs.values import BUFFER, take
from ._threads import get_num_threads
from ._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["CHUNK_SIZE", "add_parallel", "add_values_parallel", "chunk_bounds"]

# Values per chunk when the caller names no number of chunks. Large enough
# that a chunk's Python overhead (a few microseconds, under the interpreter
# lock) stays a small share of its loop even with every core contending for
# that lock; small enough that 10**7 values make enough chunks to keep 16
# threads evenly busy. A constant, not a function of the machine: changing it
# changes the bits of every default result.
CHUNK_SIZE = 1 << 17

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
    # The pool's count, so that set_num_threads and MEROVANT_NUM_THREADS
    # bound these helpers too.
    return get_num_threads()


def chunk_bounds(n: int, chunks: int | None = None) -> list[tuple[int, int]]:
    """The (start, stop) of each contiguous chunk of ``n`` elements.

    Without ``chunks``: chunks of ``CHUNK_SIZE`` elements, the last one
    shorter. With ``chunks``: that many chunks as ``np.array_split`` sizes
    them (the first ``n % chunks`` are one element longer). Empty chunks are
    left out. Either way a function of ``n`` (and ``chunks``) only."""
    if chunks is None:
        return [(lo, min(lo + CHUNK_SIZE, n)) for lo in range(0, n, CHUNK_SIZE)]
    size, extra = divmod(n, chunks)
    bounds = []
    start = 0
    for k in range(chunks):
        stop = start + size + (1 if k < extra else 0)
        if stop > start:
            bounds.append((start, stop))
        start = stop
    return bounds


class _Fold:
    """Feeds every chunk into a part of its own and merges the parts into
    total in chunk order, on the calling thread and pool workers.

    Each worker takes the next chunk from a shared counter (no task or
    wake-up per chunk: with every core contending for the interpreter lock,
    those cost more than a chunk's Python overhead), and after each chunk
    merges whatever parts are ready in order, unless another worker is at it
    already. ``window`` (grouped parts) bounds the parts alive at once."""

    def __init__(self, total, feed, bounds: list[tuple[int, int]], workers: int, window: int | None):
        self.total, self.feed, self.bounds, self.workers = total, feed, bounds, workers
        self.parts: list = [None] * len(bounds)
        self.merged = 0  # parts merged into total so far
        self.errors: dict[int, BaseException] = {}
        self.stopped = False
        self.taken = itertools.count()  # next() is atomic under the interpreter lock
        self.merging = threading.Lock()
        self.slots = threading.Semaphore(window) if window else None

    def work(self) -> None:
        while not self.stopped:
            if self.slots is not None:
                self.slots.acquire()
            k = next(self.taken)
            if k >= len(self.bounds) or self.stopped:
                if self.slots is not None:
                    self.slots.release()
                return
            try:
                self.parts[k] = self.feed(*self.bounds[k])
            except BaseException as error:  # raised by the calling thread at the end
                self.errors[k] = error
                self.stop()
                return
            self.merge_ready()

    def merge_ready(self) -> None:
        n = len(self.bounds)
        while self.merging.acquire(blocking=False):
            try:
                while self.merged < n and self.parts[self.merged] is not None:
                    part, self.parts[self.merged] = self.parts[self.merged], None
                    try:
                        self.total.merge(part)
                    except BaseException as error:  # counts as that chunk's failure
                        self.errors[self.merged] = error
                        self.stop()
                        return
                    self.merged += 1
                    if self.slots is not None:
                        self.slots.release()
            finally:
                self.merging.release()
            # A part that arrived while this thread held the lock was left
            # to it; look again.
            if self.merged >= n or self.parts[self.merged] is None:
                return

    def stop(self) -> None:
        self.stopped = True
        if self.slots is not None:
            self.slots.release(self.workers)  # wakes every worker waiting for a slot


def _fold(total, feed, bounds: list[tuple[int, int]], threads: int, window: int | None = None) -> None:
    """Merges feed(lo, hi) of every chunk into total, in chunk order, on
    ``threads`` threads (the calling one included). The first failing
    chunk's exception is raised once no worker reads the input any more."""
    if threads == 1 or len(bounds) <= 1:
        for lo, hi in bounds:
            total.merge(feed(lo, hi))
        return
    workers = min(threads, len(bounds))
    fold = _Fold(total, feed, bounds, workers, window and window * workers)
    futures = [_pool(threads).submit(fold.work) for _ in range(workers - 1)]
    try:
        fold.work()
    finally:
        if fold.merged < len(bounds):
            fold.stop()
        wait(futures)
    for f in futures:
        f.result()  # a failure of the machinery itself, never expected
    if fold.errors:
        raise fold.errors[min(fold.errors)]
    fold.merge_ready()


def add_values_parallel(stats: CyStreamStats, values, *, threads: int | None = None, chunks: int | None = None) -> None:
    """Feeds the one-dimensional buffer or column ``values`` (anything
    ``StreamStats.add_values`` takes) into ``stats`` on ``threads`` worker
    threads (default: ``merovant.get_num_threads()``).

    The buffer is cut into chunks of ``CHUNK_SIZE`` values (or, with
    ``chunks=k``, into ``k`` chunks of ``np.array_split`` sizes); each chunk
    goes into a fresh ``CyStreamStats``, those are merged in chunk order into
    a fresh one, and that is merged into ``stats``. The chunking depends on
    the length of ``values`` only, so the same input gives the same bits on
    every machine and for every ``threads``; they are not the bits of
    ``stats.add_values(values)``. If any chunk fails, nothing is merged and
    the first chunk's exception is raised. Inputs that are not
    one-dimensional buffers go to ``stats.add_values`` unchanged. See the
    module documentation."""
    threads = _positive("threads", threads, _default_threads())
    chunks = _positive("chunks", chunks, None)
    form, buf, _ = take(values, "values", False)
    if form is not BUFFER:
        feed_taken_values(stats, form, buf, False)
        return
    _bridge.check_dtype(buf, False)

    def feed(lo: int, hi: int) -> CyStreamStats:
        part = CyStreamStats()
        _bridge.add_values(part, buf[lo:hi], False)
        return part

    total = CyStreamStats()
    _fold(total, feed, chunk_bounds(len(buf), chunks), threads)
    stats.merge(total)


def add_parallel(
    grouped: CyGroupedStreamStats,
    group_ids,
    values,
    *,
    n_groups: int,
    threads: int | None = None,
    chunks: int | None = None,
) -> None:
    """Feeds paired one-dimensional buffers or columns (anything
    ``GroupedStreamStats.add`` takes) into ``grouped`` on ``threads`` worker threads, in
    chunks as for ``add_values_parallel`` (``CHUNK_SIZE`` pairs each, or
    ``chunks=k`` of ``np.array_split`` sizes), each into a fresh
    ``CyGroupedStreamStats(n_groups)``, merged group by group in chunk order
    into a fresh one, which is then merged into ``grouped``.

    ``n_groups`` must be the number of groups of ``grouped``; with another
    number ValueError is raised before any work. Up to two chunk tables per
    thread of ``n_groups`` records (48 bytes each) exist at once, and every
    chunk's table is reset and merged, so for tables about as large as a
    chunk a plain ``add`` is the better choice.

    The chunking depends on the length of the input only, so the same input
    gives the same bits on every machine and for every ``threads``; they are
    not the bits of ``grouped.add(group_ids, values)``. Dtypes, lengths and
    every id are checked before any chunk is fed (a bad id raises with its
    position and nothing is added); if a chunk fails later, nothing is
    merged and the first chunk's exception is raised. Inputs that are not
    one-dimensional buffers are fed in one go, as ``GroupedStreamStats.add``
    feeds them. See the module documentation."""
    threads = _positive("threads", threads, _default_threads())
    chunks = _positive("chunks", chunks, None)
    id_form, ids, codes = take(group_ids, "group_ids", True)
    value_form, vals, _ = take(values, "values", False)
    if id_form is not BUFFER or value_form is not BUFFER:
        feed_taken_pairs(grouped, id_form, ids, codes, value_form, vals, False)
        return
    _bridge.check_dtype(ids, True)
    _bridge.check_dtype(vals, False)
    _bridge.check_lengths(len(ids), len(vals))
    table = _bridge.n_groups(grouped)
    if n_groups != table:
        raise ValueError(f"n_groups is {n_groups:,}, but the table has {table:,} groups")
    # Every id once, here, with its position in the whole input: the chunks
    # then skip the check.
    _bridge.check_ids(grouped, ids, 0, codes)

    def feed(lo: int, hi: int) -> CyGroupedStreamStats:
        part = CyGroupedStreamStats(n_groups)
        _bridge.add(part, ids[lo:hi], vals[lo:hi], False, codes, True)
        return part

    total = CyGroupedStreamStats(n_groups)
    _fold(total, feed, chunk_bounds(len(vals), chunks), threads, window=2)
    grouped.merge(total)
