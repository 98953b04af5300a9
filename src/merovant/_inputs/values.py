"""How the friendly types take their inputs: each argument is taken apart
once, by ``take``, into one of three forms.

- ``BUFFER``: one buffer, handed whole to the compiled loops of
  ``merovant._bridge``: a NumPy array of any real dtype and stride (read-only
  ones included), the zero-copy view of a pandas, polars or Arrow column, or a
  ``memoryview`` of any other exporter. The exporter is asked for its buffer
  once, here; the check and the loop then read that one view.
- ``CHUNKS``: a ``Chunks`` source, for columns that cannot be read in place
  (pandas nullable and other extension arrays, polars and Arrow columns with
  nulls or in several pieces): NumPy arrays of at most ``CHUNK`` elements made
  one after the other, so that no full copy of the column is ever held.
- ``ITEMS``: anything else, an iterable taken item by item through the
  compiled conversion of the Cy types (``None`` adds nothing).

What is accepted, and the messages of what is not, live in the compiled
bridge (dtypes, lengths, ids out of range, conversions of items); only what
the bridge never sees is refused here (text, frames, Dask collections,
missing ids of columns). pandas, polars and pyarrow objects are recognised by
the module of their type, so none of them is imported here unless the caller
already has it.
"""

import itertools
import math
import operator
import sys

import numpy as np

from .. import _bridge
from .._vorizi import CyGroupedStreamStats, CyStreamStats

# Elements per converted piece: large enough that the per-call cost vanishes,
# small enough (512 KiB of doubles) to stay in cache.
CHUNK = 1 << 16

BUFFER, CHUNKS, ITEMS = "buffer", "chunks", "items"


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

    def items(self):
        """The elements one by one, as Python numbers."""
        for _, piece in self.pieces():
            yield from piece.tolist()


def sliced(buffer):
    """A one-dimensional buffer (a NumPy array or a memoryview) as a Chunks
    source of views of it."""
    return Chunks(len(buffer), lambda lo, hi: buffer[lo:hi])


def missing_id(position):
    return ValueError(f"group id missing at position {position:,}; drop the rows without a group or give them one")


def _refuse_text(obj, name):
    kind = type(obj).__name__
    raise TypeError(
        f"{name} must be numbers, not {kind} (a {kind} would be read character by character); "
        f"pass an array or a list of numbers"
    )


def _refuse_frame(obj, name):
    raise ValueError(f"{name} must be one-dimensional (ndim 1), got a {type(obj).__name__}; pass one of its columns")


def _refuse_dask(name):
    raise TypeError(
        f"{name} is a Dask collection; use merovant.dask.stream_stats or merovant.dask.grouped_stats, "
        f"which run one accumulator per block"
    )


def check_dtype(dtype, ids):
    """Raises the bridge's message unless a one-dimensional buffer of
    ``dtype`` would be taken, for inputs whose data are not at hand (Dask
    collections, columns of times). A NumPy dtype is checked as a buffer of
    it is; any other dtype is refused, by its name."""
    probe = np.empty(0, dtype=dtype) if isinstance(dtype, np.dtype) else str(dtype)
    _bridge.check_dtype(probe, ids)


# --- pandas --------------------------------------------------------------------------------


def _pandas(obj, name, ids):
    if type(obj).__name__ == "DataFrame":
        _refuse_frame(obj, name)
    dtype = getattr(obj, "dtype", None)
    if dtype is None:
        return ITEMS, obj, False
    array = getattr(obj, "array", obj)  # Series and Index hold an array of their own
    if getattr(dtype, "name", None) == "category" and ids:
        return BUFFER, array.codes, True
    kind = getattr(dtype, "kind", "O")
    if kind in "Mm":
        check_dtype(dtype, ids)
    if isinstance(dtype, np.dtype):
        # Backed by a NumPy array: that array, without a copy (read-only
        # under copy-on-write, which the bridge accepts). Objects and text
        # are taken item by item.
        return (ITEMS, obj, False) if kind in "OSU" else (BUFFER, obj.to_numpy(), False)
    base = getattr(dtype, "numpy_dtype", None)
    if base is None or kind not in "fiub":
        return ITEMS, obj, False
    # Extension arrays (nullable integers, floats and booleans, Arrow): read
    # in chunks; a missing id is refused, a missing value becomes NaN
    # (counted, or left out with skipna=True).
    if ids:
        return (
            CHUNKS,
            Chunks(
                len(array),
                lambda lo, hi: array[lo:hi].to_numpy(dtype=base),
                missing=lambda lo, hi: np.asarray(array[lo:hi].isna(), dtype=bool),
            ),
            False,
        )
    return CHUNKS, Chunks(len(array), lambda lo, hi: array[lo:hi].to_numpy(dtype=np.float64, na_value=np.nan)), False


# --- polars --------------------------------------------------------------------------------


def _polars(obj, name, ids):
    kind = type(obj).__name__
    if kind in ("DataFrame", "LazyFrame"):
        _refuse_frame(obj, name)
    if kind != "Series":
        return ITEMS, obj, False
    pl = sys.modules["polars"]
    if ids and isinstance(obj.dtype, pl.Enum):
        obj = obj.to_physical()  # positions in the Enum's categories; a missing label is a null
    elif ids and isinstance(obj.dtype, pl.Categorical):
        raise TypeError(
            f"{name} is a polars Categorical, whose codes are shared by every Categorical column "
            f"and so not numbered from 0; cast it to an Enum of its labels first: "
            f"{name}.cast(pl.Enum(sorted(set({name}))))"
        )
    dtype = obj.dtype
    if dtype.is_temporal():
        check_dtype(dtype, ids)
    if not (dtype.is_integer() or dtype.is_float() or dtype == pl.Boolean):
        return ITEMS, obj, False
    if obj.null_count() == 0 and dtype != pl.Boolean:
        try:
            # One piece without nulls: a view of polars' own memory.
            return BUFFER, obj.to_numpy(allow_copy=False), False
        except RuntimeError, ValueError, TypeError:
            pass  # several pieces: read them in chunks below
    if ids:
        if not dtype.is_integer():
            return BUFFER, obj.to_numpy(), False  # refused by the bridge with its dtype
        return (
            CHUNKS,
            Chunks(
                len(obj),
                lambda lo, hi: obj.slice(lo, hi - lo).to_numpy(),
                missing=lambda lo, hi: obj.slice(lo, hi - lo).is_null().to_numpy(),
            ),
            False,
        )
    # Nulls become NaN: counted, or left out with skipna=True.
    floats = pl.Float64
    return (
        CHUNKS,
        Chunks(len(obj), lambda lo, hi: obj.slice(lo, hi - lo).cast(floats).fill_null(math.nan).to_numpy()),
        False,
    )


# --- pyarrow -------------------------------------------------------------------------------

# NumPy's dtype of each Arrow fixed-width number type, by Arrow's name.
_ARROW_NUMBERS = {
    **{t: np.dtype(t) for t in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")},
    "halffloat": np.dtype(np.float16),
    "float": np.dtype(np.float32),
    "double": np.dtype(np.float64),
}


def arrow_dtype(pa_type):
    """The NumPy dtype of an Arrow integer or floating-point type, or None."""
    return _ARROW_NUMBERS.get(str(pa_type))


def arrow_numbers(chunk, dtype=None):
    """An Arrow array of integers or floats as a NumPy view of its values
    buffer (a null's slot holds whatever the producer left there).

    Read from the buffer itself: pyarrow's own conversions to NumPy import
    pandas, when it is installed, on their first call."""
    dtype = arrow_dtype(chunk.type) if dtype is None else dtype
    data = chunk.buffers()[1]
    if data is None:
        return np.zeros(len(chunk), dtype=dtype)
    return np.frombuffer(data, dtype=dtype, count=chunk.offset + len(chunk))[chunk.offset :]


def arrow_bits(buffer, offset, length):
    """A bitmap of an Arrow array (validity or bool values) as a bool
    array of ``length`` entries from bit ``offset``; no buffer: every bit
    set, as a validity bitmap that is left out means."""
    if buffer is None:
        return np.ones(length, dtype=bool)
    nbytes = (offset + length + 7) // 8
    bits = np.unpackbits(np.frombuffer(buffer, dtype=np.uint8, count=nbytes), bitorder="little")
    return bits[offset : offset + length].view(bool)


def arrow_nulls(chunk):
    """Which entries of an Arrow array are null: a bool array (None if none
    is), from its validity bitmap."""
    if chunk.null_count == 0:
        return None
    return ~arrow_bits(chunk.buffers()[0], chunk.offset, len(chunk))


def _arrow(obj, name, ids):
    pa = sys.modules["pyarrow"]
    if isinstance(obj, (pa.Table, pa.RecordBatch)):
        _refuse_frame(obj, name)
    if isinstance(obj, pa.Array):
        column = pa.chunked_array([obj], type=obj.type)
    elif isinstance(obj, pa.ChunkedArray):
        column = obj
    else:
        return ITEMS, obj, False
    kind = column.type
    codes = False
    if ids and pa.types.is_dictionary(kind):
        # A dictionary column's indices are its codes: group i is dictionary[i].
        column = pa.chunked_array([c.indices for c in column.chunks], type=kind.index_type)
        kind, codes = column.type, True
    if pa.types.is_temporal(kind):
        check_dtype(kind, ids)
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
        return ITEMS, obj, codes
    if column.null_count == 0 and column.num_chunks == 1 and arrow_dtype(kind) is not None:
        # One piece without nulls: a view of Arrow's own memory.
        return BUFFER, arrow_numbers(column.chunk(0)), codes
    n = len(column)
    if ids:
        if not pa.types.is_integer(kind):
            return BUFFER, column.to_numpy(), codes  # refused by the bridge with its dtype
        dtype = arrow_dtype(kind)
        return (
            CHUNKS,
            Chunks(
                n,
                lambda lo, hi: _joined(column.slice(lo, hi - lo), dtype, arrow_numbers),
                missing=lambda lo, hi: _joined(column.slice(lo, hi - lo), bool, _nulls_or_none),
            ),
            codes,
        )
    # Nulls become NaN, as pandas NA does: counted, or left out with skipna.
    floats = pa.float64()
    return (
        CHUNKS,
        Chunks(n, lambda lo, hi: _joined(column.slice(lo, hi - lo).cast(floats, safe=False), None, _doubles)),
        codes,
    )


def _doubles(chunk, _):
    values = arrow_numbers(chunk)
    nulls = arrow_nulls(chunk)
    if nulls is not None:
        values = values.copy()
        values[nulls] = math.nan
    return values


def _nulls_or_none(chunk, dtype):
    nulls = arrow_nulls(chunk)
    return np.zeros(len(chunk), dtype=bool) if nulls is None else nulls


def _joined(column, dtype, convert):
    """The chunks of an Arrow ChunkedArray converted and joined."""
    parts = [convert(c, dtype) for c in column.chunks]
    if not parts:
        return np.empty(0, dtype=dtype or np.float64)
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


# --- the one entry point -------------------------------------------------------------------


# The libraries whose objects are taken apart by what they are, by the top
# package of their type's module.
_BY_PACKAGE = {"pandas": _pandas, "polars": _polars, "pyarrow": _arrow}


def take(obj, name, ids):
    """``obj`` (the argument called ``name``; group ids if ``ids``) as
    (form, source, codes): form BUFFER with a buffer, CHUNKS with a Chunks
    source or ITEMS with an iterable or None; codes tells that the ids are
    the codes of a categorical, whose -1 marks a missing label."""
    kind = type(obj)
    if kind is np.ndarray:
        return BUFFER, obj, False
    if obj is None or kind is list or kind is tuple:
        return ITEMS, obj, False
    if kind is str or kind is bytes or kind is bytearray or isinstance(obj, (str, bytes, bytearray)):
        _refuse_text(obj, name)
    package = (kind.__module__ or "").partition(".")[0]
    by_package = _BY_PACKAGE.get(package)
    if by_package is not None:
        return by_package(obj, name, ids)
    if package in ("dask", "dask_expr"):
        _refuse_dask(name)
    if isinstance(obj, np.ndarray):
        return BUFFER, obj, False
    if hasattr(kind, "__buffer__"):
        # The one request of this call for the exporter's buffer: everything
        # after reads this view.
        return BUFFER, memoryview(obj), False
    return ITEMS, obj, False


def ddof_of(ddof):
    """ddof as a non-negative int."""
    try:
        value = operator.index(ddof)
    except TypeError:
        raise TypeError(f"ddof must be an int, not {type(ddof).__name__}") from None
    if value < 0:
        raise ValueError(f"ddof must be 0 or more, got {value}")
    return value


# --- whole columns, for the tables that read one float64 and one int64 buffer -------------------

_INT64_MAX = np.iinfo(np.int64).max


def doubles(obj, name):
    """``obj`` as ``take`` takes values, as a one-dimensional float64 array:
    the same dtypes, conversions and messages as the compiled loops (a
    buffer of float64 as it is, strides included)."""
    if type(obj) is np.ndarray and obj.dtype == np.float64 and obj.ndim == 1:
        return obj  # what the table reads: nothing to convert or check
    return _taken_doubles(*take(obj, name, False)[:2], name)


def _taken_doubles(form, source, name):
    if form is BUFFER:
        _bridge.check_dtype(source, False)
        return np.asarray(source).astype(np.float64, copy=False)
    if form is CHUNKS:
        return _joined_pieces(source, np.float64)
    return _converted_items(source, float, np.float64, _name_value)


def pairs(ids, values, n_groups):
    """Group ids and values as ``take`` takes them, as int64 and float64
    arrays of one length, with the compiled loops' messages, and whether
    the ids are a categorical's codes (whose -1 marks a missing label).
    Ids are checked against [0, n_groups) where they are converted from
    items; the table checks those of arrays."""
    id_form, id_source, codes = take(ids, "group_ids", True)
    value_form, value_source, _ = take(values, "values", False)
    ids, values = _group_ids(id_form, id_source, codes, n_groups), _taken_doubles(value_form, value_source, "values")
    if len(ids) != len(values):
        if ITEMS in (id_form, value_form):  # read pair by pair: one side ends first
            shorter = "group_ids" if len(ids) < len(values) else "values"
            detail = f"{shorter} ended at position {min(len(ids), len(values)):,}"
        else:
            detail = f"{len(ids):,} and {len(values):,}"
        raise ValueError(f"group_ids and values must have the same length ({detail})")
    return ids, values, codes


def _group_ids(form, source, codes, n_groups):
    if form is BUFFER:
        _bridge.check_dtype(source, True)
        ids = _as_int64(np.asarray(source), n_groups, codes)
    elif form is CHUNKS:
        ids = _as_int64(_joined_pieces(source, np.int64), n_groups, codes)
    else:
        ids = _converted_items(source, int, np.int64, lambda done, item: _name_id(done, item, n_groups, codes))
        # Pair by pair, an id out of range is found before a later length
        # mismatch or bad value.
        bad = (ids < 0) | (ids >= n_groups)
        if bad.any():
            at = int(bad.argmax())
            raise bad_id(int(ids[at]), at, n_groups, codes)
    return ids


def bad_id(group_id, position, n_groups, codes):
    """The compiled loops' refusal of an id out of range."""
    text = f"group id {group_id} at position {position:,} is out of range [0, {n_groups})"
    if codes and group_id == -1:
        text += "; code -1 marks a missing label of the categorical: drop those rows or add a category for them"
    return ValueError(text)


def _as_int64(ids, n_groups, codes):
    if ids.dtype == np.uint64 and ids.size and int(ids.max()) > _INT64_MAX:
        at = int(np.argmax(ids > _INT64_MAX))
        raise bad_id(int(ids[at]), at, n_groups, codes)
    return ids.astype(np.int64, copy=False)


def _joined_pieces(source, dtype):
    pieces = [piece for _, piece in source.pieces()]
    return np.concatenate(pieces) if pieces else np.empty(0, dtype)


def _converted_items(items, convert, dtype, name_failure):
    """The items of an iterable through ``convert`` into an array, CHUNK at
    a time; a failing item is named by ``name_failure(position, item)``."""
    if items is None:
        return np.empty(0, dtype)
    it = iter(items)
    parts, done = [], 0
    while chunk := list(itertools.islice(it, CHUNK)):
        try:
            parts.append(np.fromiter(map(convert, chunk), dtype, len(chunk)))
        except (TypeError, ValueError, OverflowError) as error:
            for position, item in enumerate(chunk, done):
                try:
                    np.array(convert(item), dtype)
                except TypeError, ValueError, OverflowError:
                    name_failure(position, item)
                    break
            raise error
        done += len(chunk)
    return np.concatenate(parts) if parts else np.empty(0, dtype)


def _name_value(position, item):
    # The compiled conversion raises its message, naming the position.
    try:
        _bridge.add_items(CyStreamStats(), itertools.chain(itertools.repeat(0.0, position), [item]), False)
    except (TypeError, ValueError, OverflowError) as error:
        raise error from None


def _name_id(position, item, n_groups, codes):
    if isinstance(item, int) or hasattr(type(item), "__index__"):
        raise bad_id(operator.index(item), position, n_groups, codes) from None  # too wide for int64
    try:
        ids = itertools.chain(itertools.repeat(0, position), [item])
        _bridge.add_pairs(CyGroupedStreamStats(1), ids, itertools.repeat(0.0, position + 1), False, codes)
    except (TypeError, ValueError, OverflowError) as error:
        raise error from None
