"""``ExactStreamStats`` and ``ExactGroupedStreamStats``: order-free,
correctly rounded statistics.

Their records hold the count, the extremes and the exact sums of the values
and of their squares (integers, in the compiled module ``merovant._exact``:
inline while the values' bits span few enough, else over the whole double
range), so a record depends only on the multiset of values it took: any order, any split into batches or chunks, any merge tree
and any number of threads give the same bits. Every statistic is rounded
once from the exact values of the input doubles: the sum, the mean (the
exact sum over the count), the population variance ``(n*S2 - S1**2) / n**2``
and the standard deviation (the correctly rounded square root of that exact
rational).
"""

import operator

import numpy as np

from .. import _exact
from .._exact import Table

__all__ = ["ExactGroupedStreamStats", "ExactStreamStats"]

_STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def _module_of(obj):
    return type(obj).__module__.split(".", 1)[0]


def _as_float64(values, name):
    """Any accepted column as a one-dimensional float64 NumPy array: every
    real dtype converted as ``astype(float64)`` does; pandas NA, polars and
    Arrow nulls as NaN."""
    if values is None:
        return np.empty(0)
    if isinstance(values, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be numbers, not {type(values).__name__}")
    lib = _module_of(values)
    if lib == "pandas":
        if getattr(values.dtype, "kind", "O") not in "biuf":
            raise TypeError(f"{name} must be numbers, not a pandas {values.dtype} column")
        values = values.to_numpy(dtype=np.float64, na_value=np.nan)
    elif lib == "polars":
        import polars as pl

        if not values.dtype.is_numeric() and values.dtype != pl.Boolean:
            raise TypeError(f"{name} must be numbers, not a polars {values.dtype} column")
        values = values.cast(pl.Float64).fill_null(float("nan")).to_numpy()
    elif lib == "pyarrow":
        import pyarrow.types as pat

        if not (pat.is_integer(values.type) or pat.is_floating(values.type) or pat.is_boolean(values.type)):
            raise TypeError(f"{name} must be numbers, not an Arrow {values.type} column")
        values = values.cast("float64").fill_null(float("nan")).to_numpy(zero_copy_only=False)
    if not isinstance(values, np.ndarray):
        try:
            if hasattr(values, "__len__") or hasattr(values, "__array__") or hasattr(values, "__buffer__"):
                values = np.asarray(values)
            else:  # an iterator or generator: one pass
                values = np.fromiter(map(float, values), np.float64)
            if values.dtype == object:
                values = np.fromiter(map(float, values.ravel()), np.float64, values.size)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{name} must be a column of numbers: {exc}") from None
    if values.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {values.shape}")
    if values.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be of a real dtype, not {values.dtype}")
    return values.astype(np.float64, copy=False)


def _as_ids(group_ids, n_groups):
    lib = _module_of(group_ids)
    if lib in ("pandas", "polars", "pyarrow"):
        group_ids = group_ids.to_numpy()
    ids = np.asarray(group_ids)
    if ids.ndim != 1:
        raise ValueError(f"group_ids must be one-dimensional, not of shape {ids.shape}")
    if ids.dtype.kind not in "biu":
        raise TypeError(f"group ids are integers 0 to {n_groups - 1}, not {ids.dtype}")
    if ids.dtype == np.uint64 and ids.size and int(ids.max()) > np.iinfo(np.int64).max:
        bad = int(np.argmax(ids > np.iinfo(np.int64).max))
        raise ValueError(f"group id {int(ids[bad])} at position {bad:,} is out of range [0, {n_groups:,})")
    return ids.astype(np.int64, copy=False)


def checked_n_groups(n_groups):
    """n_groups as an int once it is a size a table may have: the table's
    own refusal otherwise, without making one."""
    n = operator.index(n_groups)
    if not 1 <= n <= _exact.MAX_RECORDS:
        Table(n)  # refuses before it allocates anything
    return n


def _read_out(table):
    n = _exact.size(table)
    out = {"count": np.empty(n, np.int64)}
    out.update((name, np.empty(n)) for name in _STATS[1:])
    _exact.summary(table, *out.values())
    return out


def dumps_exact(acc):
    """The state of an order-free accumulator: the header, the records and
    the CRC-32 of both (docs/state-format.md)."""
    return _exact.dumps(acc._table, type(acc)._state_kind)


def loads_exact(data, cls):
    """The order-free accumulator of class ``cls`` (or a subclass) whose
    state ``dumps_exact`` gave; a state of another kind is refused with its
    kind named."""
    return _wrap(cls, _exact.loads(data, cls._state_kind))


def _wrap(cls, table):
    obj = cls.__new__(cls)
    obj._table = table
    return obj


def _restore(cls, data):
    """Unpickling: the state back into an instance of the pickled class."""
    return loads_exact(data, cls)


class _ExactBase:
    __slots__ = ("_table", "__weakref__")

    def merge(self, other):
        """Adds another accumulator of the same kind (and size) into this
        one; ``other`` is left as it was. Any merge order gives the same
        bits."""
        if type(other)._kind is not type(self)._kind:
            raise TypeError(f"cannot merge a {type(other).__name__} into a {type(self).__name__}")
        _exact.merge(self._table, other._table)

    def copy(self):
        """An independent accumulator with the same state."""
        return _restore(type(self), dumps_exact(self))

    def __eq__(self, other):
        if not isinstance(other, _ExactBase) or type(other)._kind is not type(self)._kind:
            return NotImplemented
        return _exact.equal(self._table, other._table)

    __hash__ = None

    def __add__(self, other):
        if not isinstance(other, _ExactBase) or type(other)._kind is not type(self)._kind:
            return NotImplemented
        out = self.copy()
        out.merge(other)
        return out

    def __reduce__(self):
        return (_restore, (type(self), dumps_exact(self)))

    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()


class ExactStreamStats(_ExactBase):
    """Count, sum, mean, min, max, population variance and standard
    deviation of one stream, each correctly rounded from the exact values,
    and the same bits for any order of the values, any split into batches
    and any merge tree.

    ``add_values`` takes what ``StreamStats.add_values`` takes; ``merge``
    folds in another ``ExactStreamStats``; ``result`` reads the statistics
    out. Instances pickle and copy exactly (``merovant.dumps``/``loads``).
    Special values follow ``StreamStats``' rules (NaN makes sum, mean, var
    and std NaN; an infinity makes sum and mean that infinity and var and
    std NaN); min and max order -0.0 below +0.0, so they too do not depend
    on the order; exact zeros read +0.0."""

    __slots__ = ()
    _kind = "stream"
    _state_kind = 4

    def __init__(self):
        self._table = Table(1)

    def add_values(self, values, *, skipna=False):
        """Feeds a batch of values in (their order does not matter).

        values: a one-dimensional array of any real dtype (converted to
        float64 as ``astype`` does), a pandas, polars or pyarrow column
        (missing values count as NaN), any iterable of numbers, or None.
        skipna: leave NaN values out (they are not counted)."""
        _exact.add_values(self._table, _as_float64(values, "values"), bool(skipna))

    def result(self):
        """The statistics as a dict (count, sum, mean, min, max, var, std);
        for an empty accumulator count 0, sum 0.0 and None for the rest."""
        r = _read_out(self._table)
        count = int(r["count"][0])
        if count == 0:
            return {"count": 0, "sum": 0.0, **dict.fromkeys(_STATS[2:])}
        return {"count": count, **{name: float(r[name][0]) for name in _STATS[1:]}}

    def __repr__(self):
        r = self.result()
        if not r["count"]:
            return f"<{type(self).__name__} count=0>"
        return f"<{type(self).__name__} count={r['count']} mean={r['mean']!r} std={r['std']!r}>"


class ExactGroupedStreamStats(_ExactBase):
    """The order-free statistics of ``n_groups`` streams addressed by the
    group ids 0 to n_groups - 1 (see ``ExactStreamStats``). A group's record
    takes 128 bytes while its values' bits, from the lowest set bit of any
    of them to the top of the largest, span at most 129 bits (prices,
    delays, counts, sensor readings), and 1,752 beyond (a value near
    1.8e308 with a subnormal); tables whose records would pass 4 GiB
    (33,554,432 groups) are refused."""

    __slots__ = ()
    _kind = "grouped"
    _state_kind = 5

    def __init__(self, n_groups):
        self._table = Table(n_groups)

    @property
    def n_groups(self):
        """The number of groups, fixed when the accumulator is made."""
        return _exact.size(self._table)

    def add(self, group_ids, values, *, skipna=False):
        """Feeds paired group ids and values in (their order does not
        matter). group_ids: a one-dimensional integer column of ids in
        [0, n_groups); values: as for ``ExactStreamStats.add_values``. Every
        id is checked before any pair is added."""
        n = self.n_groups
        ids = _as_ids(group_ids, n)
        vals = _as_float64(values, "values")
        if len(ids) != len(vals):
            raise ValueError(f"group_ids and values differ in length: {len(ids):,} and {len(vals):,}")
        bad = _exact.add(self._table, ids, vals, bool(skipna))
        if bad >= 0:
            raise ValueError(f"group id {int(ids[bad])} at position {bad:,} is out of range [0, {n:,})")

    def merge(self, other):
        if isinstance(other, ExactGroupedStreamStats) and other.n_groups != self.n_groups:
            raise ValueError(f"cannot merge a table of {other.n_groups:,} groups into one of {self.n_groups:,} groups")
        super().merge(other)

    merge.__doc__ = _ExactBase.merge.__doc__

    def to_numpy(self):
        """The statistics as NumPy arrays: a dict with "count" (int64),
        "sum", "mean", "min", "max", "var" and "std" (float64), one element
        per group; an empty group has sum 0.0 and NaN for the others."""
        return _read_out(self._table)

    def to_pandas(self):
        """The statistics as a pandas DataFrame indexed by group id."""
        import pandas as pd

        arrays = self.to_numpy()
        return pd.DataFrame(arrays, index=pd.RangeIndex(len(arrays["count"]), name="group"))

    def __repr__(self):
        counts = self.to_numpy()["count"]
        return (
            f"<{type(self).__name__} n_groups={self.n_groups} count={int(counts.sum())} "
            f"non-empty={int((counts > 0).sum())}>"
        )
