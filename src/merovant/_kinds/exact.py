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
from .._common import STATISTICS
from .._exact import Table
from .._inputs.values import bad_id, ddof_of, doubles, pairs
from .base import Accumulator, grouped_frame, restore

__all__ = ["ExactGroupedStreamStats", "ExactStreamStats"]

# ddof at or above every count reads var and std as NaN; larger ones say no more.
_DDOF_CAP = 1 << 62


def checked_n_groups(n_groups):
    """n_groups as an int once it is a size a table may have: the table's
    own refusal otherwise, without making one."""
    n = operator.index(n_groups)
    if not 1 <= n <= _exact.MAX_RECORDS:
        Table(n)  # refuses before it allocates anything
    return n


def _read_out(table, ddof=0):
    n = _exact.size(table)
    out = {"count": np.empty(n, np.int64)}
    out.update((name, np.empty(n)) for name in STATISTICS[1:])
    _exact.summary(table, *out.values(), min(ddof_of(ddof), _DDOF_CAP))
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


# Pickles written before the kinds shared one base name this function.
_restore = restore


class _ExactBase(Accumulator):
    """What both order-free types share: the table they hold, its state with
    a CRC-32 trailer, merging and comparing tables."""

    __slots__ = ("_table", "__weakref__")
    _own_slots = ("_table",)

    def _dumps(self):
        return dumps_exact(self)

    @classmethod
    def _from_state(cls, data):
        return loads_exact(data, cls)

    def _fold(self, other):
        _exact.merge(self._table, other._table)

    def _equal(self, other):
        return _exact.equal(self._table, other._table)

    def _reset(self):
        # A new empty table of the same size: the records are the table's.
        self._table = Table(_exact.size(self._table))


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
    _state_kind = 4
    _kind_name = "ExactStreamStats"

    def __init__(self):
        self._table = Table(1)

    def merge(self, other):
        """Adds another ``ExactStreamStats`` into this one; ``other`` is left
        as it was. Any merge order gives the same bits."""
        Accumulator.merge(self, other)

    def _empty_like(self):
        return ExactStreamStats()

    def add_values(self, values, *, skipna=False):
        """Feeds a batch of values in (their order does not matter).

        values: what ``StreamStats.add_values`` takes (any real dtype and
        stride, read-only arrays, pandas, polars and Arrow columns with
        missing values as NaN, any iterable of numbers, or None), converted
        to float64 as it converts them. skipna: leave NaN values out (they
        are not counted)."""
        _exact.add_values(self._table, doubles(values, "values"), bool(skipna))

    _feed = add_values

    def result(self, *, ddof=0):
        """The statistics as a dict (count, sum, mean, min, max, var, std);
        for an empty accumulator count 0, sum 0.0 and None for the rest. var
        and std are divided by count - ddof (NaN when that is 0 or less),
        each still correctly rounded."""
        r = _read_out(self._table, ddof)
        count = int(r["count"][0])
        if count == 0:
            return {"count": 0, "sum": 0.0, **dict.fromkeys(STATISTICS[2:])}
        return {"count": count, **{name: float(r[name][0]) for name in STATISTICS[1:]}}

    def _repr_fields(self):
        r = self.result()
        if not r["count"]:
            return ["count=0"]
        return [f"count={r['count']}", f"mean={r['mean']!r}", f"std={r['std']!r}"]


class ExactGroupedStreamStats(_ExactBase):
    """The order-free statistics of ``n_groups`` streams addressed by the
    group ids 0 to n_groups - 1 (see ``ExactStreamStats``). A group's record
    takes 128 bytes while its values' bits, from the lowest set bit of any
    of them to the top of the largest, span at most 129 bits (prices,
    delays, counts, sensor readings), and 1,752 beyond (a value near
    1.8e308 with a subnormal); tables whose records would pass 4 GiB
    (33,554,432 groups) are refused."""

    __slots__ = ()
    _state_kind = 5
    _kind_name = "ExactGroupedStreamStats"

    def __init__(self, n_groups):
        self._table = Table(n_groups)

    @property
    def n_groups(self):
        """The number of groups, fixed when the accumulator is made."""
        return _exact.size(self._table)

    def add(self, group_ids, values, *, skipna=False):
        """Feeds paired group ids and values in (their order does not
        matter). group_ids and values: what ``GroupedStreamStats.add`` takes
        (any integer dtype, the codes of a pandas Categorical, pandas, polars
        and Arrow columns, iterables). Every id is checked before any pair is
        added."""
        n = self.n_groups
        ids, vals, codes = pairs(group_ids, values, n)
        at = _exact.add(self._table, ids, vals, bool(skipna))  # every id checked before any pair is added
        if at >= 0:
            raise bad_id(int(ids[at]), at, n, codes)

    _feed = add

    def merge(self, other):
        """Adds another ``ExactGroupedStreamStats`` of the same n_groups into
        this one; ``other`` is left as it was. Any merge order gives the same
        bits."""
        Accumulator.merge(self, other)

    def _fold(self, other):
        if other.n_groups != self.n_groups:
            raise ValueError(
                f"cannot merge a table of {other.n_groups:,} groups into one of {self.n_groups:,} groups: "
                f"both need the same n_groups"
            )
        _ExactBase._fold(self, other)

    def _empty_like(self):
        return ExactGroupedStreamStats(self.n_groups)

    def to_numpy(self, *, ddof=0):
        """The statistics as NumPy arrays: a dict with "count" (int64),
        "sum", "mean", "min", "max", "var" and "std" (float64), one element
        per group; an empty group has sum 0.0 and NaN for the others. var
        and std are divided by count - ddof (NaN where that is 0 or less)."""
        return _read_out(self._table, ddof)

    def to_pandas(self, *, ddof=0, labels=None):
        """The statistics as a pandas DataFrame, one row per group, as
        ``to_numpy(ddof=ddof)`` gives them: indexed by group id (index name
        "group"), or by ``labels``, one label per group (the categories of
        the Categorical whose codes were the ids, say)."""
        return grouped_frame(self.to_numpy(ddof=ddof), labels)

    def _repr_fields(self):
        counts = self.to_numpy()["count"]
        return [f"n_groups={self.n_groups}", f"count={int(counts.sum())}", f"non-empty={int((counts > 0).sum())}"]


# What merges into each kind: its own instances (subclasses included).
ExactStreamStats._kind = ExactStreamStats
ExactGroupedStreamStats._kind = ExactGroupedStreamStats
