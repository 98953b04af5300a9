"""``StreamStats`` and ``GroupedStreamStats``: the Cy types with the inputs
people have (any real NumPy dtype, read-only arrays, pandas and polars
columns), errors that say what to do, NumPy and pandas read-outs, and
pickling through the exact state format of ``dumps``/``loads``.

The records and their arithmetic are the Cy types' own: the compiled module
``merovant._bridge`` converts every element to a double in its loop and
applies the same update, so float64 input gives the bits of the Cy types and
any other dtype the bits of converting it to float64 first.
"""

import sys
from itertools import islice

import numpy as np

from . import _bridge
from ._inputs import (CHUNK, Chunks, Codes, adapt_ids, adapt_values, as_array, has_buffer,
                      missing_category_hint, out_of_range, to_float)
from ._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["GroupedStreamStats", "StreamStats", "dumps", "loads"]

# Above this many groups a repr leaves out the total count, which would need
# a read-out of the whole table.
_REPR_COUNT_LIMIT = 1 << 20


def dumps(acc):
    """The exact state of a ``StreamStats`` or ``GroupedStreamStats`` (or of
    a Cy type) as bytes: a versioned little-endian format that ``loads``
    turns back into an accumulator with the very same records, on any
    machine. See docs/state-format.md."""
    keyed = sys.modules.get("merovant._keyed")   # loaded once a keyed table exists
    if keyed is not None and isinstance(acc, keyed.KeyTable):
        return keyed.dumps(acc)
    return _bridge.dumps(acc)


def loads(data):
    """The accumulator whose state ``dumps`` gave: a ``StreamStats`` or a
    ``GroupedStreamStats``. ``data`` is any bytes-like object; anything that
    is not such a state (truncated, altered, of an unknown version) raises
    ValueError."""
    if _is_keyed_state(data):
        from ._keyed_stats import loads as keyed_loads

        return keyed_loads(data)
    return _bridge.loads(data, StreamStats, GroupedStreamStats)


def _is_keyed_state(data):
    """Whether data starts like a state of a KeyedStreamStats (kind 3)."""
    try:
        with memoryview(data) as view:
            head = bytes(view[:8]) if view.ndim == 1 and view.itemsize == 1 else b""
    except TypeError:
        return False
    return head[:4] == b"MRVS" and head[6:8] == b"\x03\x00"


def _restore(cls, data):
    """Unpickling: the state back into an instance of the pickled class."""
    stream = cls if issubclass(cls, CyStreamStats) else StreamStats
    grouped = cls if issubclass(cls, CyGroupedStreamStats) else GroupedStreamStats
    obj = _bridge.loads(data, stream, grouped)
    if not isinstance(obj, cls):
        raise ValueError(f"the pickled state is not that of a {cls.__name__}")
    return obj


class _Pickled:
    """Pickling and copying through dumps/loads, for both types. The
    attributes of Python subclasses travel as usual."""

    __slots__ = ()

    def __reduce__(self):
        state = object.__getstate__(self)
        args = (type(self), _bridge.dumps(self))
        return (_restore, args) if state is None else (_restore, args, state)

    def __setstate__(self, state):
        slots = None
        if isinstance(state, tuple) and len(state) == 2:
            state, slots = state
        if state:
            self.__dict__.update(state)
        if slots:
            for name, value in slots.items():
                setattr(self, name, value)


def _fill_stream(acc, values):
    """The non-buffer path of add_values with skipna: NaN left out, the rest
    handed to the Cy type in lists; values before a failing item stay
    added."""
    batch = []
    try:
        for item in values:
            x = to_float(item)
            if x == x:
                batch.append(x)
                if len(batch) == CHUNK:
                    CyStreamStats.add_values(acc, batch)
                    batch.clear()
    finally:
        CyStreamStats.add_values(acc, batch)


class StreamStats(_Pickled, CyStreamStats):
    """Count, sum, mean, min, max, population variance and standard
    deviation of one stream of numbers, exact to the bit.

    ``add_values`` takes arrays of any real NumPy dtype and stride (read-only
    ones too), pandas and polars columns, and any iterable of numbers;
    ``merge`` folds in another accumulator (Cy or not); ``result`` reads the
    statistics out. Instances pickle and copy exactly."""

    __slots__ = ()

    def add_values(self, values, *, skipna=False):
        """Feeds a batch of values in, in order.

        values: a one-dimensional array or buffer of float16/32/64, a signed
        or unsigned integer type or bool, of any stride, read in place and
        never written (float64 gives the bits of ``CyStreamStats``; other
        dtypes the bits of converting to float64 first); a pandas Series or
        Index (nullable ones: missing values count as NaN), a polars Series
        (nulls count as NaN); any other iterable of numbers, item by item;
        or None, which adds nothing. A str or bytes is refused.

        skipna: leave NaN values out (they are not counted).
        """
        # Plain arrays skip the look at pandas and polars: small batches
        # then cost little more than with the Cy type.
        plain = type(values) is np.ndarray and values.dtype.kind not in "Mm"
        source = values if plain else adapt_values(values)
        skipna = bool(skipna)
        if isinstance(source, Chunks):
            for _, piece in source.pieces():
                _bridge.add_values(self, piece, skipna)
        elif not _bridge.add_values(self, source, skipna):
            if skipna and source is not None:
                _fill_stream(self, source)
            else:
                CyStreamStats.add_values(self, source)

    def __repr__(self):
        r = self.result()
        if not r["count"]:
            return f"<{type(self).__name__} count=0>"
        return f"<{type(self).__name__} count={r['count']} mean={r['mean']!r} std={r['std']!r}>"


class GroupedStreamStats(_Pickled, CyGroupedStreamStats):
    """The statistics of ``n_groups`` streams at once, addressed by the
    group ids 0 to n_groups - 1, each exact to the bit.

    ``add`` takes paired ids and values (arrays of any integer dtype for
    the ids, any real dtype for the values, pandas and polars columns,
    categoricals by their codes, or iterables); ``merge`` folds in another
    grouped accumulator of the same size; ``to_numpy``, ``to_pandas``,
    ``to_dict`` and ``result_arrays`` read the statistics out. Instances
    pickle and copy exactly."""

    __slots__ = ()

    @property
    def n_groups(self):
        """The number of groups, fixed at creation."""
        return _bridge.n_groups(self)

    def add(self, group_ids, values, *, skipna=False):
        """Feeds pairs in: the k-th value goes to the group of the k-th id.

        group_ids: a one-dimensional array of any integer dtype (int8 to
        uint64) or the codes of a pandas Categorical (a categorical Series or
        Index counts as its codes), a pandas or polars integer column, or an
        iterable of ints. values: as for ``StreamStats.add_values``. Both
        must have the same length.

        For arrays and columns every id is checked against [0, n_groups)
        before any pair is added: a bad one raises ValueError with its
        position and nothing is added. Iterables are taken pair by pair: a
        bad id among them raises ValueError with its position, a bad value
        the error of its conversion, and the pairs before it stay added.

        skipna: leave out the pairs whose value is NaN.
        """
        ids = adapt_ids(group_ids)
        vals = adapt_values(values)
        skipna = bool(skipna)
        codes = isinstance(ids, Codes)
        if codes:
            ids = ids.array
        if isinstance(ids, Chunks) or isinstance(vals, Chunks):
            if _is_array_like(ids) and _is_array_like(vals):
                return self._add_chunked(ids, vals, skipna, codes)
        else:
            try:
                if _bridge.add(self, ids, vals, skipna):
                    return None
            except ValueError as error:
                hint = missing_category_hint(str(error)) if codes else None
                if hint is None:
                    raise
                raise ValueError(hint) from None
        return self._add_pairs(ids, vals, skipna, codes)

    def _add_chunked(self, ids, vals, skipna, codes):
        """Columns read in chunks: lengths and every id checked first, then
        the chunks added in order."""
        n = self.n_groups
        ids_src = _as_chunks(ids, "group_ids", True)
        vals_src = _as_chunks(vals, "values", False)
        if ids_src.length != vals_src.length:
            raise ValueError(
                f"group_ids and values must have the same length ({ids_src.length} and {vals_src.length})")
        for lo, piece in ids_src.pieces():
            _check_ids(lo, piece, n, codes)
        for (_, id_piece), (_, value_piece) in zip(ids_src.pieces(), vals_src.pieces()):
            _bridge.add(self, id_piece, value_piece, skipna)

    def _add_pairs(self, ids, vals, skipna, codes):
        """The path for inputs of which at least one is no buffer: both are
        read in chunks of CHUNK pairs, each chunk handed to the Cy type's
        own pair-by-pair path as two lists. The pairs before a failing one
        stay added, as with the Cy types; a bad id is reported with its
        position."""
        n = self.n_groups
        if _is_array_like(ids):
            # Ids of an array or column are all checked before any pair is
            # added, whatever the values are.
            for lo, piece in _as_chunks(ids, "group_ids", True).pieces():
                _check_ids(lo, piece, n, codes)
        feed = _feed_without_nan if skipna else _feed
        if type(ids) in (list, tuple) and type(vals) in (list, tuple):
            # Lists whole, without copies; NaN filtered in chunks.
            paired = min(len(ids), len(vals))
            if skipna:
                for lo in range(0, paired, CHUNK):
                    feed(self, ids[lo:lo + CHUNK], vals[lo:lo + CHUNK], lo, n, codes)
            else:
                feed(self, ids[:paired] if len(ids) > paired else ids,
                     vals[:paired] if len(vals) > paired else vals, 0, n, codes)
            if len(ids) != len(vals):
                raise _length_error("values" if len(vals) < len(ids) else "group_ids", paired)
            return None
        id_items = iter(_items(ids, "group_ids", True))
        value_items = iter(_items(vals, "values", False))
        end = object()
        position = 0
        while True:
            gids, xs = [], []
            try:
                # extend() keeps what it took before an iterable raised.
                gids.extend(islice(id_items, CHUNK))
                xs.extend(islice(value_items, len(gids)))
                values_ended = len(xs) < len(gids)
                ids_ended = len(gids) < CHUNK and not values_ended and next(value_items, end) is not end
            except BaseException:
                paired = min(len(gids), len(xs))
                feed(self, gids[:paired], xs[:paired], position, n, codes)
                raise
            feed(self, gids[:len(xs)], xs, position, n, codes)
            position += len(xs)
            if values_ended or ids_ended:
                raise _length_error("values" if values_ended else "group_ids", position)
            if len(gids) < CHUNK:
                return None

    def to_numpy(self):
        """The statistics as NumPy arrays, filled from the table in one
        compiled pass: a dict with the keys "count" (int64), "sum", "mean",
        "min", "max", "var" and "std" (float64), one element per group; an
        empty group has sum 0.0 and NaN for the others."""
        return _bridge.to_numpy(self)

    def to_pandas(self):
        """The statistics as a pandas DataFrame indexed by group id (index
        name "group"), one column per statistic, as ``to_numpy`` gives
        them."""
        import pandas as pd

        arrays = self.to_numpy()
        return pd.DataFrame(arrays, index=pd.RangeIndex(len(arrays["count"]), name="group"))

    def __repr__(self):
        n = self.n_groups
        name = type(self).__name__
        if n > _REPR_COUNT_LIMIT:
            return f"<{name} n_groups={n}>"
        counts = self.to_numpy()["count"]
        return f"<{name} n_groups={n} count={int(counts.sum())} non-empty={int((counts > 0).sum())}>"


def _is_array_like(source):
    return source is not None and (isinstance(source, Chunks) or has_buffer(source))


def _as_chunks(source, name, ids):
    if isinstance(source, Chunks):
        return source
    array = as_array(source, name, ids)
    return Chunks(len(array), lambda lo, hi: array[lo:hi])


def _check_ids(lo, piece, n_groups, codes):
    bad = (piece < 0) | (piece >= n_groups)
    if bad.any():
        at = int(bad.argmax())
        raise out_of_range(int(piece[at]), lo + at, n_groups, codes)


def _items(source, name, ids):
    """A source as an iterable of items for the pair-by-pair path: columns
    and buffers in chunks of Python numbers, anything else as it is."""
    if source is None:
        return ()
    if isinstance(source, Chunks) or has_buffer(source):
        return _chunk_items(_as_chunks(source, name, ids))
    return source


def _chunk_items(source):
    for _, piece in source.pieces():
        yield from piece.tolist()


def _length_error(shorter, position):
    return ValueError(f"group_ids and values must have the same length ({shorter} ended at position {position:,})")


def _feed(acc, gids, xs, position, n_groups, codes):
    """One chunk of pairs through the Cy type; if it stops at a bad id, the
    same error again with the id's position."""
    try:
        CyGroupedStreamStats.add(acc, gids, xs)
    except (ValueError, OverflowError) as error:
        # The Cy type stopped at the first pair that failed: find it again.
        for at, (g, v) in enumerate(zip(gids, xs)):
            try:
                gid = int(g)
            except Exception:
                raise error from None
            if not 0 <= gid < n_groups:
                raise out_of_range(gid, position + at, n_groups, codes) from None
            try:
                to_float(v)
            except Exception:
                raise error from None
        raise


def _feed_without_nan(acc, gids, xs, position, n_groups, codes):
    """One chunk of pairs with the pairs of NaN values left out: ids through
    int() and checked here, values converted here; the pairs before a
    failing one are added."""
    kept_ids, kept_values = [], []
    try:
        for at, (g, v) in enumerate(zip(gids, xs)):
            gid = int(g)
            if not 0 <= gid < n_groups:
                raise out_of_range(gid, position + at, n_groups, codes)
            x = to_float(v)
            if x == x:
                kept_ids.append(gid)
                kept_values.append(x)
    finally:
        CyGroupedStreamStats.add(acc, kept_ids, kept_values)
