"""Statistics over Dask collections, bit-identical on every scheduler.

Each block (a chunk of a Dask array, a partition of a Dask Series) goes into
an accumulator of its own, wherever Dask runs it; the block accumulators are
then merged by a fixed tree: consecutive groups of ``FAN_IN`` merged left to
right, level after level, until one is left. The tree depends only on the
number of blocks, so the result is the same to the bit with the
synchronous, threaded or process scheduler or a ``dask.distributed`` cluster,
and equal to ``merge_tree`` of the block accumulators computed locally.
Accumulators travel between processes pickled, through ``merovant.dumps``.
"""

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.core import flatten
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _bridge
from ._kinds.stream import GroupedStreamStats, StreamStats
from ._inputs.values import check_dtype

__all__ = [
    "FAN_IN",
    "distinct_sketch",
    "exact_grouped_stats",
    "exact_stream_stats",
    "grouped_distinct_sketch",
    "grouped_stats",
    "keyed_stats",
    "merge_tree",
    "stream_stats",
]

# Accumulators merged per node of the reduction tree.
FAN_IN = 8


def _in_block(index, feed):
    try:
        feed()
    except (ValueError, TypeError) as error:
        error.add_note(f"in block {index} of the Dask collection (positions count from its start)")
        raise


def _stream_block(index, block, skipna):
    acc = StreamStats()
    _in_block(index, lambda: acc.add_values(block, skipna=skipna))
    return acc


def _grouped_block(index, group_ids, values, n_groups, skipna):
    acc = GroupedStreamStats(n_groups)
    _in_block(index, lambda: acc.add(group_ids, values, skipna=skipna))
    return acc


def _merge(*parts):
    """A fresh accumulator with the parts merged into it in order (the
    first merge copies the first part exactly)."""
    first = parts[0]
    total = GroupedStreamStats(first.n_groups) if isinstance(first, GroupedStreamStats) else StreamStats()
    for part in parts:
        total.merge(part)
    return total


def _tree(leaves, merge):
    level = list(leaves)
    while len(level) > 1:
        level = [merge(*level[i : i + FAN_IN]) for i in range(0, len(level), FAN_IN)]
    return level[0]


def merge_tree(parts):
    """A new accumulator: ``parts`` (StreamStats or GroupedStreamStats, in
    block order) merged by the tree that ``stream_stats`` and
    ``grouped_stats`` use. The parts are left as they were."""
    parts = list(parts)
    if not parts:
        raise ValueError("merge_tree needs at least one accumulator")
    # A single part is copied, so that the result is never one of the parts.
    return _merge(parts[0]) if len(parts) == 1 else _tree(parts, _merge)


def _is_frame_column(obj):
    # Dask Series and Index (both dataframe implementations); not imported
    # here, since dask.dataframe needs pandas.
    return type(obj).__module__.startswith(("dask.dataframe", "dask_expr")) and hasattr(obj, "npartitions")


def _check(x, name, ids):
    """The checks of a one-dimensional Dask collection that need no
    computation."""
    if isinstance(x, da.Array):
        if x.ndim != 1:
            raise ValueError(f"{name} must be a one-dimensional Dask array, got ndim {x.ndim}; use .ravel()")
        check_dtype(x.dtype, ids)
        return
    if _is_frame_column(x):
        if getattr(x, "ndim", 1) != 1:
            raise ValueError(f"{name} must be one column of a Dask DataFrame, not the whole frame")
        dtype = x.dtype
        if ids and getattr(dtype, "name", None) == "category" and not x.cat.known:
            raise ValueError(
                f"{name} is categorical with unknown categories, so partitions would number them "
                f"differently; use .cat.as_known() first"
            )
        # NumPy dtypes (and times of any kind) are decided now; objects, text
        # and extension dtypes block by block, as the friendly types take them.
        numpy_kind = dtype.kind if isinstance(dtype, np.dtype) else None
        if getattr(dtype, "kind", None) in ("M", "m") or (numpy_kind and numpy_kind not in "OSU"):
            check_dtype(dtype, ids)
        return
    raise TypeError(
        f"{name} must be a Dask array or a Dask Series, got {type(x).__name__}; "
        f"for data in memory use StreamStats or GroupedStreamStats directly"
    )


def _keys(x):
    """The keys of the blocks of a one-dimensional collection, in order."""
    return list(flatten(x.__dask_keys__()))


def _leaves(task, columns, *args):
    """One delayed accumulator per block: ``task(index, *blocks, *args)``
    on the blocks of the same index of each collection. The tasks name the
    collections' own keys, so persisted collections (whose keys are already
    computed on a cluster) work like any other."""
    keys = [_keys(c) for c in columns]
    name = f"merovant-{task.__name__.strip('_')}-" + tokenize(*columns, *args)
    graph = {(name, i): (task, i, *blocks, *args) for i, blocks in enumerate(zip(*keys))}
    layers = HighLevelGraph.from_collections(name, graph, dependencies=list(columns))
    return [Delayed((name, i), layers, layer=name) for i in range(len(graph))]


def stream_stats(x, *, skipna=False, **compute_kwargs):
    """The statistics of the one-dimensional Dask array or Dask Series ``x``
    as a ``StreamStats``, computed block by block on the active scheduler
    (``compute_kwargs`` go to ``dask.compute``) and merged by the fixed
    tree. skipna leaves NaN values out."""
    _check(x, "values", False)
    return _reduce(_leaves(_stream_block, [x], skipna), _merge, StreamStats, compute_kwargs)


def grouped_stats(group_ids, values, n_groups, *, skipna=False, **compute_kwargs):
    """The grouped statistics of paired one-dimensional Dask collections as a
    ``GroupedStreamStats(n_groups)``: two Dask arrays (``values`` is
    rechunked to the chunks of ``group_ids`` where they differ) or two
    columns of one Dask DataFrame (paired partition by partition). Every
    block carries a table of ``n_groups`` records to the merge. skipna
    leaves out the pairs whose value is NaN."""
    n_groups = GroupedStreamStats(n_groups).n_groups  # checks n_groups before any work
    leaves = _pair_leaves(_grouped_block, group_ids, values, n_groups, skipna)
    return _reduce(leaves, _merge, lambda: GroupedStreamStats(n_groups), compute_kwargs)


def _pair_leaves(task, group_ids, values, *args):
    """The leaves of a grouped reduction over paired collections, after the
    checks that need no computation."""
    if isinstance(group_ids, da.Array) and isinstance(values, da.Array):
        if group_ids.ndim == values.ndim == 1 and group_ids.chunks != values.chunks:
            _bridge.check_lengths(group_ids.shape[0], values.shape[0])
            values = values.rechunk(group_ids.chunks)
    elif isinstance(group_ids, da.Array) or isinstance(values, da.Array):
        raise TypeError("pass group_ids and values both as Dask arrays or both as Dask Series")
    _check(group_ids, "group_ids", True)
    _check(values, "values", False)
    id_blocks, value_blocks = len(_keys(group_ids)), len(_keys(values))
    if id_blocks != value_blocks:
        raise ValueError(
            f"group_ids and values must have the same number of partitions ({id_blocks:,} and {value_blocks:,})"
        )
    return _leaves(task, [group_ids, values], *args)


def _reduce(leaves, merge, empty, compute_kwargs):
    """The leaves merged by the fixed tree on the active scheduler, or
    empty() when there are none."""
    if not leaves:
        return empty()
    (result,) = dask.compute(_tree(leaves, dask.delayed(merge)), **compute_kwargs)
    return result


# --- per key --------------------------------------------------------------------------------


def _keyed_block(index, columns, keys, values, skipna):
    from ._kinds.keyed import KeyedStreamStats

    acc = KeyedStreamStats(columns)
    _in_block(index, lambda: acc.add(keys, values, skipna=skipna))
    return acc


def _frame_block(index, frame, by, on, columns, skipna):
    keys = tuple(frame[c] for c in by) if isinstance(by, list) else frame[by]
    values = frame if isinstance(on, list) else frame[on]
    return _keyed_block(index, columns, keys, values, skipna)


def _merge_keyed(*parts):
    """A fresh table with the parts merged into it in order."""
    from ._kinds.keyed import KeyedStreamStats

    first = parts[0]
    total = KeyedStreamStats(1 if first._names is None and first._n_values == 1 else first.columns)
    for part in parts:
        total.merge(part)
    return total


def _names(arg, what):
    if isinstance(arg, str):
        return arg
    names = list(arg)
    if not names or not all(isinstance(n, str) for n in names):
        raise TypeError(f"{what} must be a column name or a non-empty list of column names")
    return names


def keyed_stats(frame, by, on=None, *, skipna=False, **compute_kwargs):
    """Statistics per distinct key over a Dask DataFrame, as a
    ``KeyedStreamStats``: ``by`` names the key column (a list of names: a
    composite key), ``on`` the value column (a list of names: several value
    columns, named as in the frame). Or ``keyed_stats(keys, values)`` for a
    pair of one-dimensional Dask arrays (``values`` rechunked to the chunks
    of ``keys`` where they differ). One table per partition, wherever Dask
    runs it, merged by the fixed tree of ``merge_tree``: the keys come out
    in order of first appearance over the partitions in order, and the bits
    are the same on every scheduler. skipna leaves NaN values out."""
    from ._kinds.keyed import KeyedStreamStats

    if isinstance(frame, da.Array):
        keys, values = frame, by
        if not isinstance(values, da.Array) or on is not None:
            raise TypeError("keyed_stats(keys, values) takes two Dask arrays; for a DataFrame pass by= and on=")
        if keys.ndim != 1 or values.ndim != 1:
            raise ValueError("keys and values must be one-dimensional Dask arrays")
        if keys.shape != values.shape:
            raise ValueError(f"keys and values must have the same length ({keys.shape[0]} and {values.shape[0]})")
        if keys.chunks != values.chunks:
            values = values.rechunk(keys.chunks)
        check_dtype(values.dtype, False)
        leaves = [
            dask.delayed(_keyed_block)(index, 1, k, v, skipna)
            for index, (k, v) in enumerate(zip(keys.to_delayed().ravel(), values.to_delayed().ravel()))
        ]
        empty = KeyedStreamStats()
    else:
        if not (type(frame).__module__.startswith(("dask.dataframe", "dask_expr")) and hasattr(frame, "columns")):
            raise TypeError(
                f"keyed_stats takes a Dask DataFrame (or two Dask arrays), not {type(frame).__name__}; for data "
                f"in memory use KeyedStreamStats directly"
            )
        if on is None:
            raise TypeError("keyed_stats(frame, by, on) needs on=, the value column(s)")
        by = _names(by, "by")
        on = _names(on, "on")
        present = list(frame.columns)
        for name in ([by] if isinstance(by, str) else by) + ([on] if isinstance(on, str) else on):
            if name not in present:
                raise ValueError(f"the frame has no column {name!r}; its columns: {present}")
        columns = on if isinstance(on, list) else 1
        empty = KeyedStreamStats(columns)
        leaves = [
            dask.delayed(_frame_block)(index, part, by, on, columns, skipna)
            for index, part in enumerate(frame.to_delayed())
        ]
    if not leaves:
        return empty
    (result,) = dask.compute(_tree(leaves, dask.delayed(_merge_keyed)), **compute_kwargs)
    return result


# The order-free types: any partitioning and any merge tree give the same
# bits, so the tree above is only a way to merge, not a promise to keep.
def _exact_stream_block(index, block, skipna):
    from ._kinds.exact import ExactStreamStats

    acc = ExactStreamStats()
    _in_block(index, lambda: acc.add_values(block, skipna=skipna))
    return acc


def _exact_grouped_block(index, group_ids, values, n_groups, skipna):
    from ._kinds.exact import ExactGroupedStreamStats

    acc = ExactGroupedStreamStats(n_groups)
    _in_block(index, lambda: acc.add(group_ids, values, skipna=skipna))
    return acc


def _exact_merge(*parts):
    total = parts[0].copy()
    for part in parts[1:]:
        total.merge(part)
    return total


def exact_stream_stats(x, *, skipna=False, **compute_kwargs):
    """``stream_stats`` with an ``ExactStreamStats``: correctly rounded, and
    the same bits for any chunking of ``x``."""
    from ._kinds.exact import ExactStreamStats

    _check(x, "values", False)
    return _reduce(_leaves(_exact_stream_block, [x], skipna), _exact_merge, ExactStreamStats, compute_kwargs)


def exact_grouped_stats(group_ids, values, n_groups, *, skipna=False, **compute_kwargs):
    """``grouped_stats`` with an ``ExactGroupedStreamStats(n_groups)``: the
    same bits for any partitioning of the pairs."""
    from ._kinds.exact import ExactGroupedStreamStats, checked_n_groups

    n_groups = checked_n_groups(n_groups)  # before any work, without a table
    leaves = _pair_leaves(_exact_grouped_block, group_ids, values, n_groups, skipna)
    return _reduce(leaves, _exact_merge, lambda: ExactGroupedStreamStats(n_groups), compute_kwargs)


# The distinct-count sketch: its state is a function of the set of values,
# so, like the order-free types, any partitioning and merge tree give the
# same bytes.
def _distinct_block(index, block, precision, skipna):
    from ._kinds.distinct import DistinctSketch

    acc = DistinctSketch(precision)
    _in_block(index, lambda: acc.add_values(block, skipna=skipna))
    return acc


def distinct_sketch(x, *, precision=12, skipna=False, **compute_kwargs):
    """The distinct values of the one-dimensional Dask array or Dask Series
    ``x`` (numbers, text, times, bools) as a ``DistinctSketch(precision)``,
    one per block, merged by the fixed tree. skipna leaves missing values
    out."""
    from ._kinds.distinct import DistinctSketch

    DistinctSketch(precision)  # checks precision before any work
    if isinstance(x, da.Array):
        if x.ndim != 1:
            raise ValueError(f"values must be a one-dimensional Dask array, got ndim {x.ndim}; use .ravel()")
    elif not _is_frame_column(x) or getattr(x, "ndim", 1) != 1:
        raise TypeError(
            f"values must be a Dask array or a Dask Series, got {type(x).__name__}; "
            f"for data in memory use DistinctSketch directly"
        )
    leaves = _leaves(_distinct_block, [x], precision, skipna)
    return _reduce(leaves, _exact_merge, lambda: DistinctSketch(precision), compute_kwargs)


def _grouped_distinct_block(index, group_ids, values, n_groups, precision, skipna):
    from ._kinds.distinct import GroupedDistinctSketch

    acc = GroupedDistinctSketch(n_groups, precision)
    _in_block(index, lambda: acc.add(group_ids, values, skipna=skipna))
    return acc


def grouped_distinct_sketch(group_ids, values, n_groups, *, precision=12, skipna=False, **compute_kwargs):
    """The distinct values of each group of paired one-dimensional Dask
    collections (as for ``grouped_stats``) as a
    ``GroupedDistinctSketch(n_groups, precision)``, one per block, merged by
    the fixed tree. skipna leaves missing values out."""
    from ._kinds.distinct import GroupedDistinctSketch

    n_groups = GroupedDistinctSketch(n_groups, precision).n_groups  # checks both before any work
    if isinstance(group_ids, da.Array) and isinstance(values, da.Array):
        if group_ids.ndim == values.ndim == 1 and group_ids.chunks != values.chunks:
            _bridge.check_lengths(group_ids.shape[0], values.shape[0])
            values = values.rechunk(group_ids.chunks)
    elif isinstance(group_ids, da.Array) or isinstance(values, da.Array):
        raise TypeError("pass group_ids and values both as Dask arrays or both as Dask Series")
    for x, name in ((group_ids, "group_ids"), (values, "values")):
        if isinstance(x, da.Array) and x.ndim != 1:
            raise ValueError(f"{name} must be a one-dimensional Dask array, got ndim {x.ndim}; use .ravel()")
        if not isinstance(x, da.Array) and not _is_frame_column(x):
            raise TypeError(f"{name} must be a Dask array or a Dask Series, got {type(x).__name__}")
    leaves = _leaves(_grouped_distinct_block, [group_ids, values], n_groups, precision, skipna)
    return _reduce(leaves, _exact_merge, lambda: GroupedDistinctSketch(n_groups, precision), compute_kwargs)
