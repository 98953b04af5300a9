"""``QuantileSketch``: quantiles of a stream within a relative error alpha,
mergeable and order-free.

Every value is counted in a bucket named by its bits (a fixed polynomial
inside each binade, integer arithmetic only: the same bucket on every
platform); a bucket's values are within alpha of its representative. The
state is a function of the multiset of values alone: any order, split,
merge tree and thread count give the same bytes.
"""

import numbers
import operator

import numpy as np

from .. import _sketch
from .._inputs.values import bad_id, doubles, pairs
from .base import Accumulator

__all__ = ["GroupedQuantileSketch", "QuantileSketch"]


def _alpha_of(alpha):
    if isinstance(alpha, bool) or not isinstance(alpha, numbers.Real):
        raise TypeError(f"alpha must be a number, not {type(alpha).__name__}")
    alpha = float(alpha)
    if not 1e-05 <= alpha <= 0.5:
        raise ValueError(f"alpha must be 1e-05 to 0.5 (the relative error of a quantile), not {alpha!r}")
    return alpha


def _qs_of(qs):
    q = np.asarray(qs, dtype=np.float64)
    if q.ndim > 1:
        raise ValueError(f"qs must be one number or a sequence of numbers, not of shape {q.shape}")
    bad = ~((q >= 0) & (q <= 1))
    if bad.any():
        raise ValueError(f"quantiles must be 0 to 1, got {float(q[bad][0])!r}")
    return q


def loads_quantile(data, cls=None):
    """The QuantileSketch or GroupedQuantileSketch (or an instance of the
    subclass ``cls``) whose state ``dumps`` gave."""
    sketch = _sketch.loads(data)
    if cls is None:
        cls = GroupedQuantileSketch if _sketch.info(sketch)[2] else QuantileSketch
    obj = cls.__new__(cls)
    obj._sketch = sketch
    return obj


class _Sketch(Accumulator):
    """What both sketch kinds share: the compiled sketches they hold, their
    state, merging and resetting; the rest of the shape is Accumulator's."""

    __slots__ = ("_sketch", "__weakref__")
    _own_slots = ("_sketch",)

    def _dumps(self):
        return _sketch.dumps(self._sketch)

    @classmethod
    def _from_state(cls, data):
        return loads_quantile(data, cls)

    def _fold(self, other):
        _sketch.merge(self._sketch, other._sketch)

    def _reset(self):
        _sketch.reset(self._sketch)

    def dumps(self):
        """The exact state as bytes (checked, with a CRC-32): the same bytes
        for the same multiset of values, whatever the order."""
        return self._dumps()


class QuantileSketch(_Sketch):
    """Quantiles of one stream of numbers within a relative error ``alpha``
    (default 0.01): ``quantile(q)`` is within ``alpha * |x|`` of the value
    x that ``numpy.quantile(values, q, method="inverted_cdf")`` gives, for
    every q; count, min and max are exact.

    NaN values are counted apart (``nan_count``) and left out of the
    quantiles, as ``numpy.nanquantile`` leaves them; zeros (of either sign)
    and the infinities are counted exactly and returned exactly. Memory
    grows with the buckets the data fills: a few dozen bytes for a handful
    of values, some 13 KiB for values over ten decades at alpha = 0.01.
    """

    __slots__ = ()

    def __init__(self, alpha=0.01):
        self._sketch = _sketch.Sketch(_alpha_of(alpha))

    def _empty_like(self):
        return QuantileSketch(self.alpha)

    # --- add ----------------------------------------------------------------------------------

    def _feed(self, values, skipna=False):
        # NaN never enters the quantiles; it is counted apart either way.
        self.add_values(values)

    def add_values(self, values):
        """Counts a batch of values in (their order does not matter).

        values: a one-dimensional array of any real dtype (converted to
        float64 as ``astype`` does), a pandas, polars or pyarrow column
        (missing values count as NaN), any iterable of numbers, or None."""
        _sketch.add(self._sketch, doubles(values, "values"))

    # --- read-outs ----------------------------------------------------------------------------

    def _summary(self):
        counts, nans, lo, hi = _sketch.summary(self._sketch)
        return int.from_bytes(counts, "little"), int.from_bytes(nans, "little"), _double(lo), _double(hi)

    @property
    def alpha(self):
        """The relative error bound chosen at creation."""
        return _sketch.info(self._sketch)[0]

    @property
    def count(self):
        """The number of values counted, NaN left out."""
        return self._summary()[0]

    @property
    def nan_count(self):
        """The number of NaN values seen."""
        return self._summary()[1]

    @property
    def min(self):
        """The exact minimum (-0.0 below 0.0), None if empty."""
        count, _, lo, _ = self._summary()
        return lo if count else None

    @property
    def max(self):
        """The exact maximum, None if empty."""
        count, _, _, hi = self._summary()
        return hi if count else None

    @property
    def nbytes(self):
        """The bytes the sketch holds in memory (its stores and its record)."""
        return _sketch.info(self._sketch)[3]

    def quantile(self, q):
        """The q-quantile (0 <= q <= 1) within a relative error alpha; NaN if
        the sketch is empty. q = 0 and q = 1 give the exact min and max."""
        return float(self.quantiles([q])[0])

    def quantiles(self, qs):
        """The quantiles of a sequence of qs, as a float64 array."""
        q = np.ascontiguousarray(_qs_of(qs).reshape(-1))
        return np.frombuffer(_sketch.quantiles(self._sketch, q), dtype=np.float64).copy()

    def rank(self, x):
        """The share of the values at or below x: 0 below the minimum, 1 from
        the maximum on, and otherwise at least the true share and above it by
        at most the share of the values in x's bucket."""
        return _double(_sketch.rank(self._sketch, float(x)))

    def histogram(self):
        """The nonzero buckets in value order as three NumPy arrays: lower
        edges, upper edges (a bucket holds the values in [lower, upper); the
        negative ones in (lower, upper]) and counts. The zeros are one
        bucket from 0 to 0, an infinity one from inf to inf. For a plot:
        ``plt.bar(lower, counts, width=upper - lower, align="edge")``."""
        return _histogram(self._sketch, 0)

    def _repr_fields(self):
        count, nans, lo, hi = self._summary()
        fields = [f"alpha={self.alpha!r}", f"count={count}"]
        if count:
            fields += [f"min={lo!r}", f"median={self.quantile(0.5)!r}", f"max={hi!r}"]
        if nans:
            fields.append(f"nan_count={nans}")
        return fields


def _double(b):
    return float(np.frombuffer(b, dtype=np.float64)[0])


def _histogram(sketch, group):
    lower, upper, counts = _sketch.histogram(sketch, group)
    return (
        np.frombuffer(lower, dtype=np.float64).copy(),
        np.frombuffer(upper, dtype=np.float64).copy(),
        np.frombuffer(counts, dtype=np.uint64).copy(),
    )


class GroupedQuantileSketch(_Sketch):
    """A ``QuantileSketch`` per group, for ``n_groups`` streams addressed by
    the group ids 0 to n_groups - 1, all of one ``alpha`` (default 0.01):
    each group's quantiles within a relative error alpha of
    ``numpy.quantile(method="inverted_cdf")`` of its values, its count, min
    and max exact, and the state a function of each group's multiset of
    values. A group holds a few hundred bytes and grows with the buckets its
    values fill."""

    __slots__ = ()

    def __init__(self, n_groups, alpha=0.01):
        n = operator.index(n_groups)
        if not 1 <= n <= 2**31 - 1:
            raise ValueError(f"n_groups must be 1 to 2,147,483,647, got {n:,}")
        self._sketch = _sketch.Sketch(_alpha_of(alpha), n)

    def _empty_like(self):
        return GroupedQuantileSketch(self.n_groups, self.alpha)

    def _feed(self, group_ids, values, skipna=False):
        self.add(group_ids, values)

    def add(self, group_ids, values):
        """Counts row i's value into group ``group_ids[i]``.

        group_ids: integers 0 to n_groups - 1 (a NumPy array of an integer
        dtype, a pandas, polars or pyarrow column, or a sequence); values:
        as for ``QuantileSketch.add_values``, as many as ids. An id out of range
        raises ValueError and adds nothing."""
        n = self.n_groups
        ids, vals, codes = pairs(group_ids, values, n)
        at = _sketch.add_grouped(self._sketch, ids, vals)  # every id checked before any value is added
        if at >= 0:
            raise bad_id(int(ids[at]), at, n, codes)

    @property
    def n_groups(self):
        return _sketch.info(self._sketch)[1]

    @property
    def alpha(self):
        """The relative error bound chosen at creation."""
        return _sketch.info(self._sketch)[0]

    @property
    def nbytes(self):
        """The bytes the sketches hold in memory."""
        return _sketch.info(self._sketch)[3]

    def summary(self):
        """count, nan_count (int64 arrays), min and max (float64 arrays, NaN
        for an empty group) by group, as a dict."""
        counts, nans, lo, hi = _sketch.summary(self._sketch)
        return {
            "count": np.frombuffer(counts, dtype=np.uint64).astype(np.int64),
            "nan_count": np.frombuffer(nans, dtype=np.uint64).astype(np.int64),
            "min": np.frombuffer(lo, dtype=np.float64).copy(),
            "max": np.frombuffer(hi, dtype=np.float64).copy(),
        }

    def quantile(self, q):
        """Each group's q-quantile, a float64 array (NaN for an empty group)."""
        return self.quantiles([q])[:, 0]

    def quantiles(self, qs):
        """Each group's quantiles of a sequence of qs: an array of shape
        (n_groups, len(qs))."""
        q = np.ascontiguousarray(_qs_of(qs).reshape(-1))
        out = np.frombuffer(_sketch.quantiles(self._sketch, q), dtype=np.float64)
        return out.reshape(self.n_groups, len(q)).copy()

    def rank(self, x):
        """Each group's share of its values at or below x (see
        ``QuantileSketch.rank``), a float64 array."""
        return np.frombuffer(_sketch.rank(self._sketch, float(x)), dtype=np.float64).copy()

    def histogram(self, group):
        """Group ``group``'s buckets, as ``QuantileSketch.histogram`` gives them."""
        return _histogram(self._sketch, operator.index(group))

    def group(self, group):
        """A ``QuantileSketch`` holding group ``group``'s state (a copy)."""
        obj = QuantileSketch.__new__(QuantileSketch)
        obj._sketch = _sketch.group(self._sketch, operator.index(group))
        return obj

    def _repr_fields(self):
        return [f"n_groups={self.n_groups:,}", f"alpha={self.alpha!r}"]


QuantileSketch._kind = QuantileSketch
QuantileSketch._kind_name = "QuantileSketch"
GroupedQuantileSketch._kind = GroupedQuantileSketch
GroupedQuantileSketch._kind_name = "GroupedQuantileSketch"
