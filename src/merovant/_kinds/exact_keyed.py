"""``ExactKeyedStreamStats``: order-free, correctly rounded statistics per
distinct key of any type.

The key table of ``KeyedStreamStats`` (the same keys, look-up, growth, merge
by key value, names and read-outs of keys) with the records of
``ExactStreamStats``: each key's record holds the count, the extremes and
the exact sums of its values and of their squares, so it depends only on the
multiset of that key's values. Any order of the rows, any split into batches,
any merge tree and any number of threads give the same bytes, and each key's
statistics are those an ``ExactStreamStats`` fed that key's values gives, to
the bit.
"""

import numpy as np

from .keyed import KeyedStreamStats

__all__ = ["ExactKeyedStreamStats"]


class ExactKeyedStreamStats(KeyedStreamStats):
    """Count, sum, mean, min, max, population variance and standard
    deviation per distinct key, each correctly rounded from the exact values
    of the input, and the same bits for any order of the rows.

    ``ExactKeyedStreamStats(columns=1, *, names=None)`` takes what
    ``KeyedStreamStats`` takes, and so do ``add``, ``merge``, the read-outs,
    ``dumps``/``loads`` and pickling. Values are taken as float64 (as
    ``ExactStreamStats.add_values`` takes them: integers above 2**53 are
    rounded to the nearest double first). ``ddof`` divides var and std by
    count - ddof, the quotient rounded once. Merges take another
    ``ExactKeyedStreamStats``.
    """

    __slots__ = ()
    _kind_name = "ExactKeyedStreamStats"
    _ORDER_FREE = True

    def _table_values(self, vals):
        return [np.asarray(v).astype(np.float64, copy=False) for v in vals]


# What merges into the kind: its own instances (subclasses included).
ExactKeyedStreamStats._kind = ExactKeyedStreamStats
