"""``StreamStats`` and ``GroupedStreamStats``: the Cy types with the inputs
people have (any real NumPy dtype, read-only arrays, pandas and polars
columns), errors that say what to do, NumPy and pandas read-outs, and
pickling through the exact state format (merovant._bridge's dumps/loads).

The records and their arithmetic are the Cy types' own: the compiled module
``merovant._bridge`` converts every element to a double in its loop and
applies the same update, so float64 input gives the bits of the Cy types and
any other dtype the bits of converting it to float64 first.
"""

import numpy as np

from .. import _bridge
from .._inputs.values import BUFFER, CHUNKS, ITEMS, ddof_of, sliced, take
from .._vorizi import CyGroupedStreamStats, CyStreamStats
from .base import Accumulator, grouped_frame, restore

__all__ = ["GroupedStreamStats", "StreamStats"]

# Above this many groups a repr leaves out the total count, which would need
# a read-out of the whole table.
_REPR_COUNT_LIMIT = 1 << 20

_stream_result = CyStreamStats.result
_SEQUENCES = (list, tuple)

# The range the Cy type takes for n_groups.
_MAX_GROUPS = 2**31 - 1


# Pickles written before the kinds shared one base name this function.
_restore = restore


def _loads_as(cls, data):
    """The state back into an instance of ``cls`` (a friendly type or a
    subclass): ValueError if it is a state of the other kind."""
    stream = cls if issubclass(cls, CyStreamStats) else StreamStats
    grouped = cls if issubclass(cls, CyGroupedStreamStats) else GroupedStreamStats
    obj = _bridge.loads(data, stream, grouped)
    if not isinstance(obj, cls):
        raise ValueError(f"the pickled state is not that of a {cls.__name__}")
    return obj


class _CyKind(Accumulator):
    """What both friendly types share on top of their Cy type: the state
    through merovant._bridge."""

    __slots__ = ()

    def _dumps(self):
        return _bridge.dumps(self)

    @classmethod
    def _from_state(cls, data):
        return _loads_as(cls, data)

    def _reset(self):
        _bridge.reset(self)

    def _equal(self, other):
        return _bridge.dumps(self) == _bridge.dumps(other)  # other may be the Cy type itself

    def _fold(self, other):
        self._kind.merge(self, other)


def feed_values(acc, values, skipna):
    """The values into a stream accumulator (Cy or not), as
    ``StreamStats.add_values`` takes them."""
    feed_taken_values(acc, *take(values, "values", False)[:2], skipna)


def feed_taken_values(acc, form, source, skipna):
    """Values that ``take`` has taken apart, into a stream accumulator."""
    if form is BUFFER:
        _bridge.add_values(acc, source, skipna)
    elif form is CHUNKS:
        for _, piece in source.pieces():
            _bridge.add_values(acc, piece, skipna)
    else:
        _bridge.add_items(acc, source, skipna)


def feed_pairs(acc, group_ids, values, skipna):
    """The pairs into a grouped accumulator (Cy or not), as
    ``GroupedStreamStats.add`` takes them."""
    id_form, ids, codes = take(group_ids, "group_ids", True)
    value_form, vals, _ = take(values, "values", False)
    feed_taken_pairs(acc, id_form, ids, codes, value_form, vals, skipna)


def feed_taken_pairs(acc, id_form, ids, codes, value_form, vals, skipna):
    """Ids and values that ``take`` has taken apart, into a grouped
    accumulator."""
    if id_form is BUFFER and value_form is BUFFER:
        _bridge.add(acc, ids, vals, skipna, codes, False)
    elif ITEMS not in (id_form, value_form):
        _add_chunked(acc, id_form, ids, value_form, vals, skipna, codes)
    else:
        if id_form is CHUNKS:
            # Ids of a column are all checked before any pair is added,
            # whatever the values are.
            for lo, piece in ids.pieces():
                _bridge.check_ids(acc, piece, lo, codes)
            ids = ids.items()
        if value_form is CHUNKS:
            vals = vals.items()
        _bridge.add_pairs(acc, ids, vals, skipna, codes)


def _add_chunked(acc, id_form, ids, value_form, vals, skipna, codes):
    """Columns of which at least one is read in chunks: the buffers' dtypes,
    the lengths and every id checked first, then the chunks added in order
    (their ids not checked again)."""
    if id_form is BUFFER:
        _bridge.check_dtype(ids, True)
        ids = sliced(ids)
    if value_form is BUFFER:
        _bridge.check_dtype(vals, False)
        vals = sliced(vals)
    _bridge.check_lengths(ids.length, vals.length)
    for lo, piece in ids.pieces():
        _bridge.check_ids(acc, piece, lo, codes)
    for (_, id_piece), (_, value_piece) in zip(ids.pieces(), vals.pieces()):
        _bridge.add(acc, id_piece, value_piece, skipna, codes, True)


class StreamStats(_CyKind, CyStreamStats):
    """Count, sum, mean, min, max, population variance and standard
    deviation of one stream of numbers, exact to the bit.

    ``add_values`` takes arrays of any real NumPy dtype and stride (read-only
    ones too), pandas, polars and Arrow columns, and any iterable of numbers;
    ``merge`` folds in another accumulator (Cy or not); ``result`` reads the
    statistics out. ``a == b`` compares the exact state, ``a + b`` (and
    ``sum(parts, StreamStats())``) merges into a new accumulator; ``copy``
    and ``reset``. Instances pickle and copy exactly."""

    __slots__ = ()
    _kind = CyStreamStats
    _kind_name = "StreamStats"

    def add_values(self, values, *, skipna=False):
        """Feeds a batch of values in, in order.

        values: a one-dimensional array or buffer of float16/32/64, a signed
        or unsigned integer type or bool, of any stride, read in place and
        never written (float64 gives the bits of ``CyStreamStats``; other
        dtypes the bits of converting to float64 first); a pandas Series or
        Index (nullable ones: missing values count as NaN), a polars Series
        or a pyarrow Array or ChunkedArray (nulls count as NaN); any other
        iterable of numbers, item by item as ``float()`` converts them; or
        None, which adds nothing. A str or bytes is refused.

        skipna: leave NaN values out (they are not counted).
        """
        # Plain arrays and lists go straight to the bridge: small batches
        # then cost little more than with the Cy type.
        kind = type(values)
        if kind is np.ndarray:
            _bridge.add_values(self, values, skipna)
        elif kind is list or kind is tuple:
            _bridge.add_items(self, values, skipna)
        else:
            feed_values(self, values, skipna)

    _feed = add_values

    def result(self, *, ddof=0):
        """The statistics as a new dict (see ``CyStreamStats.result``); var
        and std divided by count - ddof (NaN when that is 0 or less). The
        records do not change."""
        r = _stream_result(self)
        if type(ddof) is not int or ddof != 0:
            ddof = ddof_of(ddof)
            if ddof and r["count"]:
                _, r["var"], r["std"] = _bridge.spread(self, ddof)
        return r

    def _empty_like(self):
        return StreamStats()

    def _repr_fields(self):
        r = _stream_result(self)
        if not r["count"]:
            return ["count=0"]
        return [f"count={r['count']}", f"mean={r['mean']!r}", f"std={r['std']!r}"]


class GroupedStreamStats(_CyKind, CyGroupedStreamStats):
    """The statistics of ``n_groups`` streams at once, addressed by the
    group ids 0 to n_groups - 1, each exact to the bit.

    ``add`` takes paired ids and values (arrays of any integer dtype for
    the ids, any real dtype for the values, pandas, polars and Arrow
    columns, categoricals by their codes, or iterables); ``merge`` folds in
    another grouped accumulator of the same size; ``to_numpy``,
    ``to_pandas``, ``to_dict`` and ``result_arrays`` read the statistics
    out. ``==``, ``+``, ``copy`` and ``reset`` as for ``StreamStats``.
    Instances pickle and copy exactly."""

    __slots__ = ()
    _kind = CyGroupedStreamStats
    _kind_name = "GroupedStreamStats"

    def __new__(cls, n_groups):
        try:
            return CyGroupedStreamStats.__new__(cls, n_groups)
        except (OverflowError, ValueError) as error:
            raise type(error)(f"n_groups must be from 1 to {_MAX_GROUPS:,} (2**31 - 1), got {n_groups!r}") from None

    @property
    def n_groups(self):
        """The number of groups, fixed at creation."""
        return _bridge.n_groups(self)

    def add(self, group_ids, values, *, skipna=False):
        """Feeds pairs in: the k-th value goes to the group of the k-th id.

        group_ids: a one-dimensional array of any integer dtype (int8 to
        uint64) or the codes of a pandas Categorical (a categorical Series or
        Index counts as its codes), a pandas, polars or Arrow integer column
        (an Arrow dictionary column counts as its indices), or an iterable of
        ints. values: as for ``StreamStats.add_values``. Both must have the
        same length.

        For arrays and columns every id is checked against [0, n_groups)
        before any pair is added: a bad one raises ValueError with its
        position and nothing is added. Iterables are taken pair by pair: a
        bad id among them raises ValueError with its position, a bad value
        the error of its conversion, and the pairs before it stay added.

        skipna: leave out the pairs whose value is NaN.
        """
        id_kind, value_kind = type(group_ids), type(values)
        if id_kind is np.ndarray and value_kind is np.ndarray:
            _bridge.add(self, group_ids, values, skipna, False, False)
        elif id_kind in _SEQUENCES and value_kind in _SEQUENCES:
            _bridge.add_pairs(self, group_ids, values, skipna, False)
        else:
            feed_pairs(self, group_ids, values, skipna)

    _feed = add

    def merge(self, other):
        """Folds another grouped accumulator (friendly or Cy) of the same
        n_groups in, group by group; ``other`` is only read."""
        Accumulator.merge(self, other)

    def _fold(self, other):
        mine, theirs = _bridge.n_groups(self), _bridge.n_groups(other)
        if mine != theirs:
            raise ValueError(
                f"cannot merge a table of {theirs:,} groups into one of {mine:,} groups: both need the same n_groups"
            )
        CyGroupedStreamStats.merge(self, other)

    def _empty_like(self):
        return GroupedStreamStats(self.n_groups)

    def to_numpy(self, *, ddof=0):
        """The statistics as NumPy arrays, filled from the table in one
        compiled pass: a dict with the keys "count" (int64), "sum", "mean",
        "min", "max", "var" and "std" (float64), one element per group; an
        empty group has sum 0.0 and NaN for the others. var and std are
        divided by count - ddof (NaN where that is 0 or less); the records do
        not change."""
        return _bridge.to_numpy(self, ddof_of(ddof))

    def to_pandas(self, *, ddof=0, labels=None):
        """The statistics as a pandas DataFrame, one row per group and one
        column per statistic, as ``to_numpy(ddof=ddof)`` gives them. Indexed
        by group id (index name "group"), or by ``labels``: one label per
        group, group i named labels[i] (the categories of the Categorical
        whose codes were the ids, say)."""
        return grouped_frame(self.to_numpy(ddof=ddof), labels)

    def _repr_fields(self):
        n = self.n_groups
        if n > _REPR_COUNT_LIMIT:
            return [f"n_groups={n}"]
        counts = _bridge.to_numpy(self, 0)["count"]
        return [f"n_groups={n}", f"count={int(counts.sum())}", f"non-empty={int((counts > 0).sum())}"]
