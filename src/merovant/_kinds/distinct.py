"""``DistinctSketch``: the number of distinct values of a column, exact
while it is small and estimated by HyperLogLog after, mergeable across
processes and machines.

The compiled module ``merovant._distinct`` keeps the sorted set of the
values' hashes up to an eighth of the registers' count (512 at the default
precision of 12), then 2**precision registers. The hash is fixed (the same
everywhere, see docs/distinct.md for the canonical bytes of each type of
value), so the sketch's state is a function of the set of values it took:
any order, split, merge tree or thread count gives the same bytes.
"""

import operator
import sys

import numpy as np

from .. import _distinct
from .._inputs import keys as _keys
from .._inputs.values import BUFFER, CHUNKS, take
from .base import Accumulator

__all__ = ["DistinctSketch", "GroupedDistinctSketch"]

# How the compiled side hashes the cells of a key column (its CellDomain).
_TEXT, _BYTES, _SIGNED, _UNSIGNED, _DATETIME, _DURATION = range(6)

# Nanoseconds per tick of the time units a sketch takes.
_UNIT_NS = {
    "W": 7 * 86_400 * 10**9,
    "D": 86_400 * 10**9,
    "h": 3_600 * 10**9,
    "m": 60 * 10**9,
    "s": 10**9,
    "ms": 10**6,
    "us": 10**3,
    "ns": 1,
}


def _module(obj):
    return (type(obj).__module__ or "").partition(".")[0]


def _is_float_dtype(dtype):
    """Whether a pandas, polars or Arrow column of this dtype holds floats,
    taken through the values' conversion (missing values as NaN). Integer
    and bool columns go through the key columns' reader instead, which keeps
    every integer exact, missing ones included."""
    kind = getattr(dtype, "kind", None)
    if isinstance(kind, str) and not hasattr(dtype, "categories"):
        return kind == "f"
    is_float = getattr(dtype, "is_float", None)  # polars
    if callable(is_float):
        return is_float()
    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(dtype, pa.DataType) and pa.types.is_floating(dtype)


def _domain(type_, name):
    """(domain, nanoseconds per tick) of a key column's type."""
    if type_ == "str":
        return _TEXT, 1
    if type_ == "bytes":
        return _BYTES, 1
    if type_ == "bool" or type_.startswith("int"):
        return _SIGNED, 1
    if type_.startswith("uint"):
        return _UNSIGNED, 1
    prefix, _, unit = type_.partition("[")
    unit = unit.rstrip("]")
    if unit not in _UNIT_NS:
        raise TypeError(
            f"{name} has dtype {type_}: a distinct count takes times in units from weeks (W) to nanoseconds (ns); "
            f"convert it first, e.g. {name}.astype('{prefix}[ns]')"
        )
    return (_DATETIME if prefix == "datetime64" else _DURATION), _UNIT_NS[unit]


def _is_number(v):
    return isinstance(v, (int, float, np.number)) and not isinstance(v, (np.datetime64, np.timedelta64))


def _numbers_of(items):
    """Python numbers as a NumPy array: ints kept as ints where NumPy holds
    them, those beyond 64 bits as the doubles nearest them."""
    numbers = np.asarray(items)
    return numbers if numbers.dtype != object else np.asarray(items, dtype=np.float64)


_TAKEN = "numbers, bools, text, bytes, dates, times and durations"


def _key_column(read, obj, name, dtype):
    """A non-numeric column through the key table's reader, its refusals
    worded for a distinct count."""
    try:
        return read(obj, name)
    except TypeError as error:
        if "cannot be a key" not in str(error) and "not accepted as keys" not in str(error):
            raise
        raise TypeError(
            f"{name} has dtype {dtype}, which a distinct count does not take; it takes {_TAKEN} "
            f"(cast the column first, e.g. to str or float64)"
        ) from None


def _times_of(items, name):
    """Date, time and duration objects as a NumPy array of their instants
    (nanoseconds where they fit, else microseconds)."""
    for dtype in ("datetime64[ns]", "datetime64[us]", "timedelta64[ns]", "timedelta64[us]"):
        try:
            return np.asarray(items, dtype=dtype)
        except TypeError, ValueError, OverflowError:
            continue
    raise TypeError(f"{name} holds {type(items[0]).__name__} objects; a distinct count takes {_TAKEN}")


class _Feed:
    """One batch of a column taken apart, as the other kinds take theirs,
    into what the compiled side hashes: numbers (a buffer of a real dtype),
    key chunks (text, bytes, integers and bools of frame libraries, times)
    and NumPy StringDType arrays. Each part goes to the sink with the rows
    of the batch it covers (None: all of them; a slice; an index array), so
    that grouped sketches pair each part with its ids."""

    __slots__ = ("sink", "name", "skipna")

    def __init__(self, sink, name, skipna):
        self.sink, self.name, self.skipna = sink, name, skipna

    def column(self, values):
        name = self.name
        if isinstance(values, (str, bytes, bytearray)):
            raise TypeError(
                f"{name} must be a column, not a single {type(values).__name__}; pass a list or an array of them"
            )
        if isinstance(values, np.ndarray):
            self.array(values, None)
            return
        package = _module(values)
        if package in ("pandas", "polars", "pyarrow"):
            if type(values).__name__ in ("DataFrame", "LazyFrame", "Table", "RecordBatch"):
                raise ValueError(
                    f"{name} must be one-dimensional (ndim 1), got a {type(values).__name__}; pass one of its columns"
                )
            dtype = getattr(values, "dtype", None) if package != "pyarrow" else getattr(values, "type", None)
            if dtype is not None and _is_float_dtype(dtype):
                self.numbers(values)
            elif package == "pandas" and isinstance(dtype, np.dtype) and dtype.kind == "O":
                self.objects(values.tolist())
            else:
                self.cells(_key_column(_keys._key_column, values, name, dtype), None)
            return
        if package in ("dask", "dask_expr"):
            raise TypeError(f"{name} is a Dask collection; use merovant.dask.distinct_sketch")
        if hasattr(values, "__arrow_c_array__") or hasattr(values, "__arrow_c_stream__"):
            self.cells(_keys.capsule_column(values, name), None)
            return
        if hasattr(values, "__array__") or _keys.has_buffer_1d(values):
            self.array(np.asarray(values), None)
            return
        try:
            items = list(values)
        except TypeError:
            raise TypeError(f"{name} must be a column of values, not {type(values).__name__}") from None
        self.objects(items)

    def array(self, a, rows):
        name = self.name
        if a.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional (ndim 1), got ndim {a.ndim}")
        kind = a.dtype.kind
        if kind in "biuf":
            if not a.dtype.isnative:
                a = a.astype(a.dtype.newbyteorder("="))
            self.sink.numbers(a, rows, self.skipna)
        elif kind == "O":
            self.objects(a.tolist(), rows)
        elif kind == "T":
            self.sink.strings(a, rows, self.skipna)
        elif kind == "c":
            raise TypeError(f"{name} has dtype {a.dtype}: complex numbers are not taken; pass .real and .imag apart")
        else:
            self.cells(_key_column(_keys._numpy_column, a, name, a.dtype), rows)

    def objects(self, items, rows=None):
        """Python objects, which may mix types: numbers by value, text and
        bytes as such, times through NumPy; a missing value is one value
        whatever the type around it."""
        kinds = set(map(type, items))
        if all(issubclass(t, str) or t is type(None) for t in kinds) and str in kinds:
            self.cells(_keys._object_column(items, self.name), rows)
            return
        parts = {"numbers": ([], []), "text": ([], []), "bytes": ([], []), "missing": ([], []), "other": ([], [])}
        for i, v in enumerate(items):
            if isinstance(v, str):
                part = "text"
            elif isinstance(v, (bytes, bytearray)):
                part, v = "bytes", bytes(v)
            elif _keys._is_missing(v):
                part = "missing"  # one value, whatever its type
            elif _is_number(v):
                part = "numbers"
            else:
                part = "other"
            parts[part][0].append(v)
            parts[part][1].append(i)

        def at(positions):
            """The positions in the batch of the items at `positions`."""
            positions = np.asarray(positions, dtype=np.int64)
            if rows is None:
                return positions
            return rows.start + positions if isinstance(rows, slice) else np.asarray(rows)[positions]

        for part, (values, positions) in parts.items():
            if not values:
                continue
            if part == "missing":
                self.array(np.full(len(values), np.nan), at(positions))
            elif part == "numbers":
                self.array(_numbers_of(values), at(positions))
            elif part == "other":
                self.array(_times_of(values, self.name), at(positions))
            else:
                self.cells(_keys._object_column(values, self.name), at(positions))

    def numbers(self, values):
        form, source, _ = take(values, self.name, False)
        if form == BUFFER:
            self.array(np.asarray(source) if not isinstance(source, np.ndarray) else source, None)
        elif form == CHUNKS:
            for lo, piece in source.pieces():
                self.array(piece, slice(lo, lo + len(piece)))
        else:
            self.objects(list(source))

    def cells(self, column, rows):
        domain, unit_ns = _domain(column.type, self.name)
        self.sink.cells(column, domain, unit_ns, rows, self.skipna, self.name)


def _dictionary_error(name, position):
    return ValueError(f"{name}: the dictionary code at position {position:,} is past the end of its dictionary")


class _OneSketch:
    """Where a single sketch's parts go."""

    __slots__ = ("sketch",)

    def __init__(self, sketch):
        self.sketch = sketch

    def numbers(self, a, rows, skipna):
        _distinct.add_numbers(self.sketch, a, skipna)

    def strings(self, a, rows, skipna):
        # NumPy's own strings, read in place by the compiled side.
        _distinct.add_strings(self.sketch, a, skipna)

    def cells(self, column, domain, unit_ns, rows, skipna, name):
        bad = _distinct.add_cells(self.sketch, column.chunks, domain, unit_ns, skipna)
        if bad >= 0:
            raise _dictionary_error(name, bad)


class _GroupSketches:
    """Where grouped sketches' parts go: each with the ids of its rows
    (every id checked before any part is added)."""

    __slots__ = ("sketches", "ids")

    def __init__(self, sketches, ids):
        self.sketches, self.ids = sketches, ids

    def _ids(self, rows):
        return self.ids if rows is None else np.ascontiguousarray(self.ids[rows])

    def numbers(self, a, rows, skipna):
        _distinct.add_grouped_numbers(self.sketches, self._ids(rows), a, skipna)

    def strings(self, a, rows, skipna):
        # NumPy's own strings, read in place by the compiled side.
        _distinct.add_grouped_strings(self.sketches, self._ids(rows), a, skipna)

    def cells(self, column, domain, unit_ns, rows, skipna, name):
        _, bad_code = _distinct.add_grouped_cells(
            self.sketches, self._ids(rows), column.chunks, domain, unit_ns, skipna
        )
        if bad_code >= 0:
            raise _dictionary_error(name, bad_code)


def _group_ids(group_ids, n_groups, length):
    """Group ids as an int64 NumPy array of the values' length, every one in
    [0, n_groups)."""
    if _module(group_ids) in ("pandas", "polars", "pyarrow"):
        group_ids = group_ids.to_numpy()
    ids = np.asarray(group_ids)
    if ids.ndim != 1:
        raise ValueError(f"group_ids must be one-dimensional (ndim 1), got ndim {ids.ndim}")
    if ids.dtype.kind not in "iu" and not (ids.dtype.kind == "f" and ids.size == 0):
        raise TypeError(f"group ids are integers 0 to {n_groups - 1}, not {ids.dtype}")
    if len(ids) != length:
        raise ValueError(f"group_ids and values differ in length: {len(ids):,} and {length:,}")
    if ids.size:
        outside = (ids < 0) | (ids >= n_groups)
        if outside.any():
            bad = int(np.argmax(outside))
            raise ValueError(f"group id {int(ids[bad])} at position {bad:,} is out of range [0, {n_groups:,})")
    return np.ascontiguousarray(ids, dtype=np.int64)


class _SketchBase(Accumulator):
    """What both sketch kinds share: the compiled sketches they hold, their
    state, merging and comparing them."""

    __slots__ = ("_sketch", "__weakref__")

    @property
    def precision(self):
        """log2 of the registers' count, fixed when the sketch is made."""
        return _distinct.info(self._sketch)[0]

    @property
    def nbytes(self):
        """The bytes the sketches hold: 8 per value while exact, then one
        per register."""
        return _distinct.info(self._sketch)[2]

    # --- the accumulator shape: what is this kind's own ----------------------------------------

    _own_slots = ("_sketch",)

    def _dumps(self):
        return _distinct.dumps(self._sketch)

    @classmethod
    def _from_state(cls, data):
        obj = cls.__new__(cls)
        obj._sketch = _distinct.loads(data, cls._grouped)
        return obj

    def _fold(self, other):
        _distinct.merge(self._sketch, other._sketch)

    def _equal(self, other):
        return _distinct.equal(self._sketch, other._sketch)

    def _reset(self):
        _distinct.reset(self._sketch)


class DistinctSketch(_SketchBase):
    """The number of distinct values of a stream, of any column type:
    numbers (by value: -0.0 and 0.0, every NaN, 3 and 3.0 are one value
    each), text, bytes, dates and times (by instant), booleans (as 0 and 1).

    Exact up to 2**precision / 8 distinct values (512 at precision 12), up
    to collisions of 64-bit hashes (about n**2 / 2**65); past it, a
    HyperLogLog estimate with relative standard error 1.04 / sqrt(2**precision)
    (1.6 % at the default precision 12, 4 KiB of registers). ``precision``
    is 4 to 18. The state depends only on the set of values taken, so any
    order, split into batches, merge tree or thread count gives the same
    bytes, and sketches made in other processes or on other machines merge.
    Missing values (NaN, NaT, None, nulls) count as one value unless
    ``skipna=True``."""

    __slots__ = ()
    _state_kind = 9
    _grouped = False
    _kind_name = "DistinctSketch"

    def __init__(self, precision=_distinct.DEFAULT_PRECISION):
        self._sketch = _distinct.Sketch(precision)

    @property
    def exact(self):
        """Whether the sketch still holds the exact set (its count is exact)."""
        return _distinct.info(self._sketch)[1]

    @property
    def standard_error(self):
        """The estimate's relative standard error: 0.0 while exact, then
        1.04 / sqrt(2**precision)."""
        return 0.0 if self.exact else 1.04 / (1 << self.precision) ** 0.5

    # --- feeding ------------------------------------------------------------------------------

    def add_values(self, values, *, skipna=False):
        """Feeds a column in (order and repeats do not matter).

        values: a NumPy array of any real, bool, datetime64, timedelta64 or
        text dtype (U, S, StringDType, objects), a pandas, polars or Arrow
        column, an object offering the Arrow PyCapsule interface, any
        iterable, or None. skipna: leave missing values out."""
        if values is not None:
            _Feed(_OneSketch(self._sketch), "values", bool(skipna)).column(values)

    _feed = add_values

    # --- read-out -----------------------------------------------------------------------------

    def estimate(self):
        """The number of distinct values: exact (a float of an integer)
        while the sketch is exact, else the registers' estimate."""
        return _distinct.estimate(self._sketch)

    def result(self):
        """A dict: "distinct" (the estimate rounded to an int), "exact"
        (whether it is the exact count) and "standard_error" (relative;
        0.0 while exact)."""
        return {"distinct": round(self.estimate()), "exact": self.exact, "standard_error": self.standard_error}

    def _empty_like(self):
        return DistinctSketch(self.precision)

    def _repr_fields(self):
        r = self.result()
        how = "exact" if r["exact"] else f"±{r['standard_error']:.1%}"
        return [f"distinct={r['distinct']}", f"({how})", f"precision={self.precision}"]


DistinctSketch._kind = DistinctSketch


class GroupedDistinctSketch(_SketchBase):
    """A ``DistinctSketch`` per group id 0 to n_groups - 1: the distinct
    values of each group, from paired group ids and values of any column
    type (as ``DistinctSketch.add_values`` takes them). Each group's state
    is that of a ``DistinctSketch`` fed its own values, so it too depends
    only on the set of values: any order, split, merge tree or thread count
    gives the same bytes. A group holds about 60 bytes, plus 8 per distinct
    value while exact, then 2**precision."""

    __slots__ = ()
    _state_kind = 10
    _grouped = True
    _kind_name = "GroupedDistinctSketch"

    def __init__(self, n_groups, precision=_distinct.DEFAULT_PRECISION):
        self._sketch = _distinct.Sketch(precision, operator.index(n_groups))

    @property
    def n_groups(self):
        """The number of groups, fixed when the sketches are made."""
        return _distinct.info(self._sketch)[3]

    def add(self, group_ids, values, *, skipna=False):
        """Feeds paired group ids and values in (their order does not
        matter). group_ids: a one-dimensional integer column of ids in
        [0, n_groups); values: what ``DistinctSketch.add_values`` takes.
        Every id is checked before any pair is added."""
        if values is None:
            values = []
        elif isinstance(values, (str, bytes, bytearray)):
            raise TypeError(
                f"values must be a column, not a single {type(values).__name__}; pass a list or an array of them"
            )
        elif not hasattr(values, "__len__"):
            values = list(values)  # an iterator: one pass
        ids = _group_ids(group_ids, self.n_groups, len(values))
        _Feed(_GroupSketches(self._sketch, ids), "values", bool(skipna)).column(values)

    def _feed(self, group_ids, values, *, skipna=False):
        self.add(group_ids, values, skipna=skipna)

    def estimates(self):
        """Every group's count as a float64 array: exact while its sketch
        is, else the registers' estimate."""
        return self.to_numpy()["distinct"]

    def to_numpy(self):
        """A dict of arrays, one element per group: "distinct" (float64,
        the estimates) and "exact" (bool, whether each count is exact)."""
        n = self.n_groups
        out = {"distinct": np.empty(n), "exact": np.empty(n, dtype=bool)}
        _distinct.estimates(self._sketch, out["distinct"], out["exact"])
        return out

    def to_pandas(self):
        """The counts as a pandas DataFrame indexed by group id."""
        import pandas as pd

        arrays = self.to_numpy()
        return pd.DataFrame(arrays, index=pd.RangeIndex(self.n_groups, name="group"))

    def _empty_like(self):
        return GroupedDistinctSketch(self.n_groups, self.precision)

    def _repr_fields(self):
        arrays = self.to_numpy()
        return [
            f"n_groups={self.n_groups}",
            f"exact={int(arrays['exact'].sum())}",
            f"precision={self.precision}",
        ]


GroupedDistinctSketch._kind = GroupedDistinctSketch


def loads_distinct(data):
    """The ``DistinctSketch`` of a state from ``merovant.dumps``."""
    return DistinctSketch._from_state(data)


def loads_grouped_distinct(data):
    """The ``GroupedDistinctSketch`` of a state from ``merovant.dumps``."""
    return GroupedDistinctSketch._from_state(data)
