"""How the friendly types take their inputs.

Every batch ends up in one of three forms:

- a buffer, handed whole to the compiled loops of ``merovant._bridge``
  (NumPy arrays of any real dtype and stride, read-only ones included, and
  the zero-copy views of pandas and polars columns);
- a ``Chunks`` source, for columns that cannot be read in place (pandas
  nullable and other extension arrays, polars columns with nulls or in
  several pieces): NumPy arrays of at most ``CHUNK`` elements made one after
  the other, so that no full copy of the column is ever held;
- anything else, iterated item by item as the Cy types do.

pandas and polars objects are recognised by the module of their type, so
neither library is imported here unless the caller already has it.
"""

import math
import sys

import numpy as np

# Elements per converted piece: large enough that the per-call cost vanishes,
# small enough (512 KiB of doubles) to stay in cache.
CHUNK = 1 << 16

VALUE_DTYPES = ("float16", "float32", "float64", "int8", "int16", "int32", "int64",
                "uint8", "uint16", "uint32", "uint64", "bool")
ID_DTYPES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")

_MISSING_CATEGORY_HINT = (
    "; code -1 marks a missing label of the categorical: drop those rows or add a category for them")


class Chunks:
    """A one-dimensional source read as NumPy arrays of at most CHUNK
    elements: ``get(lo, hi)`` returns elements lo to hi - 1. ``missing(lo,
    hi)``, where given, returns a boolean array marking the missing elements
    (ids only: missing values come out as NaN)."""

    __slots__ = ("length", "get", "missing")

    def __init__(self, length, get, missing=None):
        self.length = length
        self.get = get
        self.missing = missing

    def pieces(self):
        """(start, array) for each chunk in order; at a missing element the
        part before it comes out, then ValueError."""
        for lo in range(0, self.length, CHUNK):
            hi = min(lo + CHUNK, self.length)
            if self.missing is not None:
                missing = self.missing(lo, hi)
                if missing.any():
                    at = lo + int(missing.argmax())
                    if at > lo:
                        yield lo, self.get(lo, at)
                    raise missing_id(at)
            yield lo, self.get(lo, hi)


class Codes:
    """The codes of a categorical, passed as group ids: a buffer whose bad ids
    get a hint about missing labels."""

    __slots__ = ("array",)

    def __init__(self, array):
        self.array = array


def _module(obj):
    return type(obj).__module__ or ""


def _from(obj, package):
    module = _module(obj)
    return module == package or module.startswith(package + ".")


def refuse_text(obj, name):
    if isinstance(obj, (str, bytes, bytearray)):
        raise TypeError(
            f"{name} must be numbers, not {type(obj).__name__} (a {type(obj).__name__} would be read "
            f"character by character); pass an array or a list of numbers")


def _listed(names):
    return ", ".join(names[:-1]) + " or " + names[-1]


def _dtype_error(name, dtype, accepted, fix):
    return ValueError(f"{name} has dtype {dtype}; accepted dtypes: {_listed(accepted)} ({fix})")


def _check_dtype(name, dtype, kinds, accepted, target):
    dtype = np.dtype(dtype)
    if dtype.kind not in kinds or dtype.itemsize > 8 or dtype.fields is not None:
        raise _dtype_error(name, dtype, accepted, f"convert with {name}.astype(numpy.{target})")
    if not dtype.isnative:
        raise ValueError(
            f"{name} has {'big' if dtype.byteorder == '>' else 'little'}-endian dtype {dtype.str}; "
            f"convert it with {name}.astype(numpy.{dtype.newbyteorder('=').name}) first")


def check_values_dtype(dtype):
    _check_dtype("values", dtype, "fiub", VALUE_DTYPES, "float64")


def check_ids_dtype(dtype):
    _check_dtype("group_ids", dtype, "iu", ID_DTYPES, "int64")


def _refuse_frame(obj, name):
    raise ValueError(
        f"{name} must be one-dimensional (ndim 1), got a {type(obj).__name__}; pass one of its columns")


def _refuse_times(name, dtype, ids):
    raise _dtype_error(name, dtype, ID_DTYPES if ids else VALUE_DTYPES,
                       f"convert to integer ticks with {name}.astype('int64')")


def _refuse_dask(name):
    raise TypeError(
        f"{name} is a Dask collection; use merovant.dask.stream_stats or merovant.dask.grouped_stats, "
        f"which run one accumulator per block")


# --- pandas --------------------------------------------------------------------------------


def _pandas(obj, name, ids):
    if type(obj).__name__ == "DataFrame":
        _refuse_frame(obj, name)
    dtype = getattr(obj, "dtype", None)
    if dtype is None:
        return obj
    array = getattr(obj, "array", obj)   # Series and Index hold an array of their own
    if getattr(dtype, "name", None) == "category" and ids:
        return Codes(array.codes)
    kind = getattr(dtype, "kind", "O")
    if kind in "Mm":
        _refuse_times(name, dtype, ids)
    if isinstance(dtype, np.dtype):
        # Backed by a NumPy array: that array, without a copy (read-only
        # under copy-on-write, which the bridge accepts). Objects and text
        # are iterated, as the Cy types do.
        return obj if kind in "OSU" else obj.to_numpy()
    base = getattr(dtype, "numpy_dtype", None)
    if base is None or kind not in "fiub":
        return obj
    # Extension arrays (nullable integers, floats and booleans, Arrow): read
    # in chunks; a missing id is refused, a missing value becomes NaN
    # (counted, or left out with skipna=True).
    if ids:
        return Chunks(len(array), lambda lo, hi: array[lo:hi].to_numpy(dtype=base),
                      missing=lambda lo, hi: np.asarray(array[lo:hi].isna(), dtype=bool))
    return Chunks(len(array),
                  lambda lo, hi: array[lo:hi].to_numpy(dtype=np.float64, na_value=np.nan))


# --- polars --------------------------------------------------------------------------------


def _polars(obj, name, ids):
    kind = type(obj).__name__
    if kind in ("DataFrame", "LazyFrame"):
        _refuse_frame(obj, name)
    if kind != "Series":
        return obj
    pl = sys.modules["polars"]
    if ids and isinstance(obj.dtype, pl.Enum):
        obj = obj.to_physical()   # positions in the Enum's categories; a missing label is a null
    elif ids and isinstance(obj.dtype, pl.Categorical):
        raise TypeError(
            f"{name} is a polars Categorical, whose codes are shared by every Categorical column "
            f"and so not numbered from 0; cast it to an Enum of its labels first: "
            f"{name}.cast(pl.Enum(sorted(set({name}))))")
    dtype = obj.dtype
    if dtype.is_temporal():
        _refuse_times(name, dtype, ids)
    if not (dtype.is_integer() or dtype.is_float() or dtype == pl.Boolean):
        return obj   # iterated, as the Cy types do
    if obj.null_count() == 0 and dtype != pl.Boolean:
        try:
            # One piece without nulls: a view of polars' own memory.
            return obj.to_numpy(allow_copy=False)
        except (RuntimeError, ValueError, TypeError):
            pass   # several pieces: read them in chunks below
    if ids:
        if not dtype.is_integer():
            return obj.to_numpy()   # refused by the bridge with its dtype
        return Chunks(len(obj), lambda lo, hi: obj.slice(lo, hi - lo).to_numpy(),
                      missing=lambda lo, hi: obj.slice(lo, hi - lo).is_null().to_numpy())
    # Nulls become NaN: counted, or left out with skipna=True.
    floats = pl.Float64
    return Chunks(len(obj),
                  lambda lo, hi: obj.slice(lo, hi - lo).cast(floats).fill_null(math.nan).to_numpy())


# --- entry points ------------------------------------------------------------------------


def _adapt(obj, name, ids):
    refuse_text(obj, name)
    if isinstance(obj, np.ndarray):
        if obj.dtype.kind in "Mm":
            # NumPy exports no buffer for these; say so instead of iterating.
            _refuse_times(name, obj.dtype, ids)
        return obj
    if _from(obj, "pandas"):
        return _pandas(obj, name, ids)
    if _from(obj, "polars"):
        return _polars(obj, name, ids)
    if _from(obj, "dask"):
        _refuse_dask(name)
    return obj


def adapt_values(obj):
    """values as a buffer, a Chunks source or the object itself."""
    return _adapt(obj, "values", ids=False)


def adapt_ids(obj):
    """group_ids as a buffer, Codes, a Chunks source or the object itself."""
    return _adapt(obj, "group_ids", ids=True)


def has_buffer(obj):
    try:
        memoryview(obj).release()
    except TypeError:
        return False
    return True


def as_array(obj, name, ids):
    """A buffer as a one-dimensional NumPy array (a view, never a copy), its
    dtype checked."""
    array = np.asarray(memoryview(obj))
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional (ndim 1), got ndim {array.ndim}")
    (check_ids_dtype if ids else check_values_dtype)(array.dtype)
    return array


def out_of_range(gid, position, n_groups, categorical=False):
    hint = _MISSING_CATEGORY_HINT if categorical and gid == -1 else ""
    return ValueError(f"group id {gid} at position {position:,} is out of range [0, {n_groups}){hint}")


def missing_category_hint(message):
    """The bridge's message for a bad categorical code, with the hint when
    the code is the -1 of a missing label; None for any other message."""
    if message.startswith("group id -1 at position"):
        return message + _MISSING_CATEGORY_HINT
    return None


def missing_id(position):
    return ValueError(
        f"group id missing at position {position:,}; drop the rows without a group or give them one")


def to_float(value):
    """value as a double, as the Cy types convert items, so that NaN can be
    seen before the value is passed on."""
    kind = type(value)
    if kind is float:
        return value
    if kind in (int, str, bytes, bytearray):
        return float(value)
    convert = getattr(kind, "__float__", None)
    if convert is None:
        return float(value)
    result = convert(value)
    if not isinstance(result, float):
        raise TypeError(f"__float__ returned non-float (type {type(result).__name__:.200})")
    return float.__float__(result)
