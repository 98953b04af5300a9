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

import copy as _copy
import sys

import numpy as np

from .. import _distinct
from .._inputs import keys as _keys
from .._inputs.values import BUFFER, CHUNKS, take
from .pickling import set_pickled_attributes

__all__ = ["DistinctSketch"]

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


class DistinctSketch:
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

    __slots__ = ("_sketch", "__weakref__")
    _state_kind = 9

    def __init__(self, precision=_distinct.DEFAULT_PRECISION):
        self._sketch = _distinct.Sketch(precision)

    @property
    def precision(self):
        """log2 of the registers' count, fixed when the sketch is made."""
        return _distinct.info(self._sketch)[0]

    @property
    def exact(self):
        """Whether the sketch still holds the exact set (its count is exact)."""
        return _distinct.info(self._sketch)[1]

    @property
    def nbytes(self):
        """The bytes the sketch holds: 8 per value while exact, then one per
        register."""
        return _distinct.info(self._sketch)[2]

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
        self._add(values, "values", bool(skipna))

    _feed = add_values

    def _add(self, values, name, skipna):
        if values is None:
            return
        if isinstance(values, (str, bytes, bytearray)):
            raise TypeError(
                f"{name} must be a column, not a single {type(values).__name__}; pass a list or an array of them"
            )
        if isinstance(values, np.ndarray):
            self._add_array(values, name, skipna)
            return
        package = _module(values)
        if package in ("pandas", "polars", "pyarrow"):
            if type(values).__name__ in ("DataFrame", "LazyFrame", "Table", "RecordBatch"):
                raise ValueError(
                    f"{name} must be one-dimensional (ndim 1), got a {type(values).__name__}; pass one of its columns"
                )
            dtype = getattr(values, "dtype", None) if package != "pyarrow" else getattr(values, "type", None)
            if dtype is not None and _is_float_dtype(dtype):
                self._add_numbers(values, name, skipna)
            elif package == "pandas" and isinstance(dtype, np.dtype) and dtype.kind == "O":
                self._add_objects(values.tolist(), name, skipna)
            else:
                self._add_column(_key_column(_keys._key_column, values, name, dtype), name, skipna)
            return
        if package in ("dask", "dask_expr"):
            raise TypeError(f"{name} is a Dask collection; use merovant.dask.distinct_sketch")
        if hasattr(values, "__arrow_c_array__") or hasattr(values, "__arrow_c_stream__"):
            self._add_column(_keys.capsule_column(values, name), name, skipna)
            return
        if hasattr(values, "__array__") or _keys.has_buffer_1d(values):
            self._add_array(np.asarray(values), name, skipna)
            return
        try:
            items = list(values)
        except TypeError:
            raise TypeError(f"{name} must be a column of values, not {type(values).__name__}") from None
        self._add_objects(items, name, skipna)

    def _add_array(self, a, name, skipna):
        if a.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional (ndim 1), got ndim {a.ndim}")
        kind = a.dtype.kind
        if kind in "biuf":
            self._add_numbers(a, name, skipna)
        elif kind == "O":
            self._add_objects(a.tolist(), name, skipna)
        elif kind == "T":
            # NumPy's own strings, read in place by the compiled side.
            _distinct.add_strings(self._sketch, a, skipna)
        elif kind == "c":
            raise TypeError(f"{name} has dtype {a.dtype}: complex numbers are not taken; pass .real and .imag apart")
        else:
            self._add_column(_key_column(_keys._numpy_column, a, name, a.dtype), name, skipna)

    def _add_objects(self, items, name, skipna):
        """Python objects, which may mix types: numbers by value, text and
        bytes as such, times through NumPy; a missing value is one value
        whatever the type around it."""
        kinds = set(map(type, items))
        if all(issubclass(t, str) or t is type(None) for t in kinds) and str in kinds:
            self._add_column(_keys._object_column(items, name), name, skipna)
            return
        numbers, text, blobs, other = [], [], [], []
        missing = False
        for v in items:
            if isinstance(v, str):
                text.append(v)
            elif isinstance(v, (bytes, bytearray)):
                blobs.append(bytes(v))
            elif _keys._is_missing(v):
                missing = True  # one value, whatever its type: added once, below
            elif _is_number(v):
                numbers.append(v)
            else:
                other.append(v)
        if missing:
            self._add_array(np.array([np.nan]), name, skipna)
        if numbers:
            self._add_array(_numbers_of(numbers), name, skipna)
        for group in (text, blobs):
            if group:
                self._add_column(_keys._object_column(group, name), name, skipna)
        if other:
            self._add_array(_times_of(other, name), name, skipna)

    def _add_numbers(self, values, name, skipna):
        form, source, _ = take(values, name, False)
        if form == BUFFER:
            buffer = source
            if isinstance(buffer, np.ndarray) and not buffer.dtype.isnative:
                buffer = buffer.astype(buffer.dtype.newbyteorder("="))
            _distinct.add_numbers(self._sketch, buffer, skipna)
        elif form == CHUNKS:
            for _, piece in source.pieces():
                _distinct.add_numbers(self._sketch, piece, skipna)
        else:
            self._add(list(source), name, skipna)

    def _add_column(self, column, name, skipna):
        domain, unit_ns = _domain(column.type, name)
        bad = _distinct.add_cells(self._sketch, column.chunks, domain, unit_ns, skipna)
        if bad >= 0:
            raise ValueError(f"{name}: the dictionary code at position {bad:,} is past the end of its dictionary")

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

    # --- the accumulator shape ----------------------------------------------------------------
    # The hooks the shape every kind shares calls (_dumps, _from_state,
    # _fold, _empty_like, _reset, _repr_fields), and the shape itself.

    _kind_name = "DistinctSketch"
    _own_slots = ("_sketch",)

    def _dumps(self):
        return _distinct.dumps(self._sketch)

    @classmethod
    def _from_state(cls, data):
        obj = cls.__new__(cls)
        obj._sketch = _distinct.loads(data)
        return obj

    def _fold(self, other):
        _distinct.merge(self._sketch, other._sketch)

    def _empty_like(self):
        return DistinctSketch(self.precision)

    def _reset(self):
        _distinct.reset(self._sketch)

    def _repr_fields(self):
        r = self.result()
        how = "exact" if r["exact"] else f"±{r['standard_error']:.1%}"
        return [f"distinct={r['distinct']}", f"({how})", f"precision={self.precision}"]

    def merge(self, other):
        """Takes another ``DistinctSketch`` of the same precision in, in
        place; ``other`` is only read. Any merge order gives the same
        bytes."""
        if not isinstance(other, DistinctSketch):
            raise TypeError(
                f"cannot merge {_a(type(other).__name__)} into {_a(type(self).__name__)}: merge() takes a DistinctSketch"
            )
        self._fold(other)

    def copy(self):
        """A new sketch of the same type with the very same state (and the
        attributes of a subclass)."""
        return _copy.copy(self)

    def reset(self):
        """Empties the sketch in place; its precision stays."""
        self._reset()

    def __eq__(self, other):
        if not isinstance(other, DistinctSketch):
            return NotImplemented
        return _distinct.equal(self._sketch, other._sketch)

    __hash__ = None  # changed by every add: no hash

    def __add__(self, other):
        if not isinstance(other, DistinctSketch):
            return NotImplemented
        total = self.copy()
        total.merge(other)
        return total

    def __radd__(self, other):
        # sum(parts) starts from 0; a sketch on the left goes first.
        if type(other) is int and other == 0:
            return self.copy()
        if not isinstance(other, DistinctSketch):
            return NotImplemented
        total = self._empty_like()
        total.merge(other)
        total.merge(self)
        return total

    def __reduce__(self):
        state = self._attributes()
        args = (type(self), self._dumps())
        return (_restore, args) if state is None else (_restore, args, state)

    def __setstate__(self, state):
        set_pickled_attributes(self, state)

    def _attributes(self):
        """The attributes of a Python subclass, without the slot that holds
        the sketch."""
        state = object.__getstate__(self)
        if isinstance(state, tuple):
            attributes, slots = state
            slots = {name: value for name, value in slots.items() if name not in self._own_slots}
            state = (attributes, slots) if slots else attributes
        return state or None

    def __repr__(self):
        return f"<{type(self).__name__} {' '.join(self._repr_fields())}>"


def _a(name):
    return ("an " if name[:1] in "AEIOU" else "a ") + name


def loads_distinct(data):
    """The ``DistinctSketch`` of a state from ``merovant.dumps``."""
    return DistinctSketch._from_state(data)


def _restore(cls, data):
    """Unpickling: the state back into an instance of the pickled class."""
    return cls._from_state(data)
