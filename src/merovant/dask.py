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

import functools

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
    "grouped_quantile_sketch",
    "grouped_stats",
    "keyed_stats",
    "merge_tree",
    "quantile_sketch",
    "stream_stats",
]

# Accumulators merged per node of the reduction tree.
FAN_IN = 8


def _block(index, make, select, skipna, *blocks):
    """The one task of every block: a new accumulator from ``make()`` fed
    the block's columns (``select(*blocks)`` where a DataFrame partition
    holds them) by the kind's own feed."""
    acc = make()
    columns = blocks if select is None else select(*blocks)
    try:
        acc._feed(*columns, skipna=skipna)
    except (ValueError, TypeError) as error:
        error.add_note(f"in block {index} of the Dask collection (positions count from its start)")
        raise
    return acc


def _merge(*parts):
    """The one merge of every reduction: a fresh accumulator of the parts'
    kind and shape with the parts merged into it in order."""
    total = parts[0]._empty_like()
    for part in parts:
        total.merge(part)
    return total


def _tree(leaves, merge):
    level = list(leaves)
    while len(level) > 1:
        level = [merge(*level[i : i + FAN_IN]) for i in range(0, len(level), FAN_IN)]
    return level[0]


def merge_tree(parts):
    """A new accumulator: ``parts`` (accumulators of one kind, in block
    order) merged by the tree that the reductions here use. The parts are
    left as they were."""
    parts = list(parts)
    if not parts:
        raise ValueError("merge_tree needs at least one accumulator")
    # A single part is merged into a new one, so that the result is never one of the parts.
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


def _leaves(make, columns, skipna, select=None):
    """One delayed accumulator per block: ``_block`` on the blocks of the
    same index of each collection. The tasks name the collections' own
    keys, so persisted collections (whose keys are already computed on a
    cluster) work like any other."""
    keys = [_keys(c) for c in columns]
    name = "merovant-block-" + tokenize(*columns, make, select, skipna)
    graph = {(name, i): (_block, i, make, select, skipna, *blocks) for i, blocks in enumerate(zip(*keys))}
    layers = HighLevelGraph.from_collections(name, graph, dependencies=list(columns))
    return [Delayed((name, i), layers, layer=name) for i in range(len(graph))]


def _reduce(make, leaves, compute_kwargs):
    """The leaves merged by the fixed tree on the active scheduler, or an
    empty ``make()`` when there are none."""
    if not leaves:
        return make()
    (result,) = dask.compute(_tree(leaves, dask.delayed(_merge)), **compute_kwargs)
    return result


def stream_stats(x, *, skipna=False, **compute_kwargs):
    """The statistics of the one-dimensional Dask array or Dask Series ``x``
    as a ``StreamStats``, computed block by block on the active scheduler
    (``compute_kwargs`` go to ``dask.compute``) and merged by the fixed
    tree. skipna leaves NaN values out."""
    _check(x, "values", False)
    return _reduce(StreamStats, _leaves(StreamStats, [x], skipna), compute_kwargs)


def grouped_stats(group_ids, values, n_groups, *, skipna=False, **compute_kwargs):
    """The grouped statistics of paired one-dimensional Dask collections as a
    ``GroupedStreamStats(n_groups)``: two Dask arrays (``values`` is
    rechunked to the chunks of ``group_ids`` where they differ) or two
    columns of one Dask DataFrame (paired partition by partition). Every
    block carries a table of ``n_groups`` records to the merge. skipna
    leaves out the pairs whose value is NaN."""
    make = functools.partial(GroupedStreamStats, GroupedStreamStats(n_groups).n_groups)  # n_groups checked now
    return _reduce(make, _pair_leaves(make, group_ids, values, skipna), compute_kwargs)


def _pair_leaves(make, group_ids, values, skipna, any_values=False):
    """The leaves of a grouped reduction over paired collections, after the
    checks that need no computation (of the values' dtype too, unless the
    kind takes values of any type)."""
    if isinstance(group_ids, da.Array) and isinstance(values, da.Array):
        if group_ids.ndim == values.ndim == 1 and group_ids.chunks != values.chunks:
            _bridge.check_lengths(group_ids.shape[0], values.shape[0])
            values = values.rechunk(group_ids.chunks)
    elif isinstance(group_ids, da.Array) or isinstance(values, da.Array):
        raise TypeError("pass group_ids and values both as Dask arrays or both as Dask Series")
    _check(group_ids, "group_ids", True)
    if any_values:
        _one_column(values, "values")
    else:
        _check(values, "values", False)
    id_blocks, value_blocks = len(_keys(group_ids)), len(_keys(values))
    if id_blocks != value_blocks:
        raise ValueError(
            f"group_ids and values must have the same number of partitions ({id_blocks:,} and {value_blocks:,})"
        )
    return _leaves(make, [group_ids, values], skipna)


# --- per key --------------------------------------------------------------------------------


class _FrameColumns:
    """The key and value columns of a DataFrame partition, as
    ``KeyedStreamStats.add`` takes them."""

    def __init__(self, by, on):
        self.by, self.on = by, on

    def __call__(self, frame):
        keys = tuple(frame[c] for c in self.by) if isinstance(self.by, list) else frame[self.by]
        return keys, (frame if isinstance(self.on, list) else frame[self.on])

    def __dask_tokenize__(self):
        return ("merovant-frame-columns", self.by, self.on)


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
        make = KeyedStreamStats
        leaves = _leaves(make, [keys, values], skipna)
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
        make = functools.partial(KeyedStreamStats, on if isinstance(on, list) else 1)
        leaves = _leaves(make, [frame], skipna, _FrameColumns(by, on))
    return _reduce(make, leaves, compute_kwargs)


# The order-free types: any partitioning and any merge tree give the same
# bits, so the tree above is only a way to merge, not a promise to keep.
def exact_stream_stats(x, *, skipna=False, **compute_kwargs):
    """``stream_stats`` with an ``ExactStreamStats``: correctly rounded, and
    the same bits for any chunking of ``x``."""
    from ._kinds.exact import ExactStreamStats

    _check(x, "values", False)
    return _reduce(ExactStreamStats, _leaves(ExactStreamStats, [x], skipna), compute_kwargs)


def exact_grouped_stats(group_ids, values, n_groups, *, skipna=False, **compute_kwargs):
    """``grouped_stats`` with an ``ExactGroupedStreamStats(n_groups)``: the
    same bits for any partitioning of the pairs."""
    from ._kinds.exact import ExactGroupedStreamStats, checked_n_groups

    make = functools.partial(ExactGroupedStreamStats, checked_n_groups(n_groups))  # before any work, without a table
    return _reduce(make, _pair_leaves(make, group_ids, values, skipna), compute_kwargs)


def quantile_sketch(x, *, alpha=0.01, **compute_kwargs):
    """A ``QuantileSketch(alpha)`` of a Dask array or Series: the same bytes
    for any chunking of ``x``."""
    from ._kinds.quantile import QuantileSketch

    make = functools.partial(QuantileSketch, alpha)
    make()  # alpha refused before any work
    _check(x, "values", False)
    return _reduce(make, _leaves(make, [x], False), compute_kwargs)


def grouped_quantile_sketch(group_ids, values, n_groups, *, alpha=0.01, **compute_kwargs):
    """A ``GroupedQuantileSketch(n_groups, alpha)`` of paired Dask arrays or
    Series: the same bytes for any partitioning of the pairs."""
    from ._kinds.quantile import GroupedQuantileSketch

    make = functools.partial(GroupedQuantileSketch, n_groups, alpha)
    make()  # n_groups and alpha refused before any work
    return _reduce(make, _pair_leaves(make, group_ids, values, False), compute_kwargs)


# The distinct-count sketches: a sketch's state is a function of the set of
# values, so, like the order-free types, any partitioning and merge tree give
# the same bytes. Values of any column type: their dtype is checked block by
# block, as the sketches take them.
def _one_column(x, name):
    if isinstance(x, da.Array):
        if x.ndim != 1:
            raise ValueError(f"{name} must be a one-dimensional Dask array, got ndim {x.ndim}; use .ravel()")
    elif not _is_frame_column(x) or getattr(x, "ndim", 1) != 1:
        raise TypeError(
            f"{name} must be a Dask array or a Dask Series, got {type(x).__name__}; "
            f"for data in memory use the sketches directly"
        )


def distinct_sketch(x, *, precision=12, skipna=False, **compute_kwargs):
    """The distinct values of the one-dimensional Dask array or Dask Series
    ``x`` (numbers, text, times, bools) as a ``DistinctSketch(precision)``,
    one per block, merged by the fixed tree. skipna leaves missing values
    out."""
    from ._kinds.distinct import DistinctSketch

    make = functools.partial(DistinctSketch, DistinctSketch(precision).precision)  # checked now
    _one_column(x, "values")
    return _reduce(make, _leaves(make, [x], skipna), compute_kwargs)


def grouped_distinct_sketch(group_ids, values, n_groups, *, precision=12, skipna=False, **compute_kwargs):
    """The distinct values of each group of paired one-dimensional Dask
    collections (as for ``grouped_stats``) as a
    ``GroupedDistinctSketch(n_groups, precision)``, one per block, merged by
    the fixed tree. skipna leaves missing values out."""
    from ._kinds.distinct import GroupedDistinctSketch

    made = GroupedDistinctSketch(n_groups, precision)  # both checked now
    make = functools.partial(GroupedDistinctSketch, made.n_groups, made.precision)
    return _reduce(make, _pair_leaves(make, group_ids, values, skipna, any_values=True), compute_kwargs)
