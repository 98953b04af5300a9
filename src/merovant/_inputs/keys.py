"""How ``KeyedStreamStats`` takes key columns and gives them back.

A key column becomes a key type ("int64", "uint8", "bool",
"datetime64[ns]", "timedelta64[s]", "str" or "bytes") and a list of chunks
in the raw forms the compiled table reads (see src/common/key_batch.hpp):
integers and ticks as they are, Arrow text as offsets and bytes, NumPy text
at its fixed width, dictionary-encoded columns (pandas and polars
categoricals, Arrow dictionaries) as codes over their categories, and object
columns as lists of str or bytes. Nothing is copied that can be read in
place. pandas, polars and pyarrow are recognised by the module of the
object's type and never imported unless the caller has them.
"""

import sys

import numpy as np

from .values import arrow_bits, arrow_numbers, arrow_nulls

__all__ = ["key_columns", "unify_types", "unify_for_merge", "find", "read_keys", "TextKeys"]

_INT_NAMES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
_ACCEPTED = (
    "integers, bool, datetime64, timedelta64, str (NumPy U, StringDType, Arrow string, objects) or "
    "bytes (NumPy S, Arrow binary, objects)"
)


class KeyCol:
    """One key column of a batch: its type, length and chunks; `fixed` the
    integer arrays (with their missing masks) for the checks a widening of
    the type needs."""

    __slots__ = ("type", "length", "chunks", "fixed", "only_missing", "keepalive")

    def __init__(self, type_, length, chunks, fixed=(), only_missing=False, keepalive=None):
        self.type = type_
        self.length = length
        self.chunks = tuple(chunks)
        self.fixed = list(fixed)
        self.only_missing = only_missing  # no key but missing ones: fits a column of any type
        self.keepalive = keepalive  # what owns the memory the chunks point into

    def as_type(self, type_):
        """This column of missing keys only, as keys of type_."""
        if type_ in ("str", "bytes"):
            return KeyCol(type_, self.length, [("object", [None] * self.length)])
        mask = np.ones(self.length, dtype=np.uint8)
        return KeyCol(type_, self.length, [("fixed", np.zeros(self.length, dtype=np.int64), mask)])


def _module(obj):
    return type(obj).__module__ or ""


def _float_refusal(name, dtype):
    return TypeError(
        f"{name} has dtype {dtype}: floats are not accepted as keys, since values that print alike can "
        f"differ in their last bits; round or cast them first, e.g. {name}.round(3).astype('int64') for "
        f"fixed-point keys or {name}.astype(str) for labels"
    )


def _unsupported(name, what):
    return TypeError(f"{name} has {what}, which cannot be a key; accepted: {_ACCEPTED}")


def _fixed(array, mask=None):
    """An integer/bool chunk of a native-order 1-D array."""
    return ("fixed", array, mask)


# --- NumPy ---------------------------------------------------------------------------------------


def _numpy_column(a, name, mask=None):
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional (ndim 1), got ndim {a.ndim}")
    kind = a.dtype.kind
    if kind in "iub" or kind in "Mm":
        if not a.dtype.isnative:
            a = a.astype(a.dtype.newbyteorder("="))
        if kind in "Mm":
            type_ = str(a.dtype)
            if type_ in ("datetime64", "timedelta64"):
                raise TypeError(
                    f"{name} has a {type_} dtype without a unit; give it one, e.g. {name}.astype('{type_}[s]')"
                )
            a = a.view(np.int64)
        else:
            type_ = "bool" if kind == "b" else a.dtype.name
        col = KeyCol(type_, len(a), [_fixed(a, mask)], [(a, mask)] if kind in "iu" else ())
        return col
    if kind in "US":
        if not a.dtype.isnative:
            a = a.astype(a.dtype.newbyteorder("="))
        if a.dtype.itemsize == 0:
            return _object_column(np.full(len(a), "" if kind == "U" else b"", dtype=object), name, mask)
        a = np.ascontiguousarray(a)
        chunk = ("utf32" if kind == "U" else "bytes", a.view(np.uint8), a.dtype.itemsize, mask)
        return KeyCol("str" if kind == "U" else "bytes", len(a), [chunk])
    if kind == "T":
        return _object_column(a.astype(object), name, mask)
    if kind == "O":
        return _object_column(a, name, mask)
    if kind == "f":
        raise _float_refusal(name, a.dtype)
    raise _unsupported(name, f"dtype {a.dtype}")


def _is_missing(v):
    if v is None:
        return True
    if isinstance(v, float):
        return v != v
    name = type(v).__name__
    return name in ("NAType", "NaTType") or (isinstance(v, np.datetime64) and np.isnat(v))


def _object_column(a, name, mask=None):
    """Objects: str or bytes (the missing ones aside) to the table's bytes,
    ints and bools to an integer array; anything else refused."""
    items = a.tolist() if isinstance(a, np.ndarray) else list(a)
    if mask is not None:
        items = [None if m else v for v, m in zip(items, np.asarray(mask, dtype=bool).tolist())]
    types = set(map(type, items))
    missing = {t for t in types if t is type(None) or t.__name__ in ("NAType", "NaTType")}
    present = types - missing
    if float in present or any(issubclass(t, np.floating) for t in present):
        at = next((i for i, v in enumerate(items) if isinstance(v, (float, np.floating)) and v == v), None)
        if at is not None:
            raise TypeError(
                f"{name} holds floats ({items[at]!r} at position {at:,}), which are not accepted as keys since "
                f"values that print alike can differ in their last bits; round or cast them first (to int or str)"
            )
        present = {t for t in present if not (t is float or issubclass(t, np.floating))}
    if not present:
        # Only missing keys (or none): text, as pandas reads an empty object
        # column, unless the table already has a type for the column.
        return KeyCol("str", len(items), [("object", [None] * len(items))], only_missing=True)
    if all(issubclass(t, str) for t in present):
        return KeyCol("str", len(items), [("object", items)])
    if all(issubclass(t, (bytes, np.bytes_)) for t in present):
        return KeyCol("bytes", len(items), [("object", [bytes(v) if isinstance(v, bytes) else v for v in items])])
    if all(issubclass(t, (bool, np.bool_)) for t in present):
        flags = np.array([False if _is_missing(v) else bool(v) for v in items], dtype=bool)
        holes = np.array([_is_missing(v) for v in items], dtype=np.uint8)
        return KeyCol("bool", len(items), [_fixed(flags, holes if holes.any() else None)])
    if all(issubclass(t, (int, np.integer)) and not issubclass(t, (bool, np.bool_)) for t in present):
        holes = np.array([_is_missing(v) for v in items], dtype=bool)
        ints = [0 if h else int(v) for v, h in zip(items, holes.tolist())]
        try:
            array = np.array(ints, dtype=np.int64)
        except OverflowError:
            try:
                array = np.array(ints, dtype=np.uint64)
            except OverflowError:
                raise ValueError(
                    f"{name} holds an integer outside the 64-bit range; such keys are not accepted"
                ) from None
        m = holes.view(np.uint8) if holes.any() else None
        return KeyCol(array.dtype.name, len(items), [_fixed(array, m)], [(array, m)])
    names = sorted(t.__name__ for t in present)
    kinds = [(str,), (bytes, np.bytes_), (bool, np.bool_), (int, np.integer)]
    first = next(v for v in items if type(v) in present)
    family = next((k for k in kinds if isinstance(first, k)), (type(first),))
    at = next(
        (
            i
            for i, v in enumerate(items)
            if type(v) in present
            and not (isinstance(v, family) and (family[0] is not int or not isinstance(v, (bool, np.bool_))))
        ),
        None,
    )
    if at is None:
        if isinstance(first, tuple):
            raise TypeError(
                f"{name} holds tuples; for a composite key pass a tuple of key columns, one per part of the key"
            )
        raise _unsupported(name, f"objects of type {type(first).__name__}")
    raise TypeError(
        f"{name} holds objects of types {', '.join(names)} (type {type(items[at]).__name__} at position {at:,}, after "
        f"keys of type {type(first).__name__}); a key column holds one kind: str, bytes or int (None and NA for missing keys)"
    )


# --- pandas -------------------------------------------------------------------------------------


def _pandas_column(obj, name):
    kind = type(obj).__name__
    if kind == "DataFrame":
        raise TypeError(f"{name} is a DataFrame; pass its key column, or a tuple of columns for a composite key")
    dtype = obj.dtype
    array = obj.array if hasattr(obj, "array") else obj
    if getattr(dtype, "name", None) == "category":
        cats = array.categories
        inner = _key_column(cats, f"{name}.categories", allow_dict=False)
        if len(inner.chunks) != 1:
            raise TypeError(f"{name}.categories came in pieces; pass them as one array")
        codes = np.asarray(array.codes)
        return KeyCol(inner.type, len(codes), [("dict", codes, None, inner.chunks[0])], keepalive=inner.keepalive)
    if isinstance(dtype, np.dtype):
        return _numpy_column(obj.to_numpy(), name)
    if (
        hasattr(array, "__arrow_array__")
        and "pyarrow" in str(getattr(dtype, "storage", "")) + type(array).__name__.lower()
    ):
        return _arrow_column(array.__arrow_array__(), name)
    tz = getattr(dtype, "tz", None)
    if tz is not None:
        # Times with a zone: their instants, as UTC ticks.
        return _numpy_column(np.asarray(array.tz_convert("UTC").tz_localize(None).to_numpy()), name)
    base = getattr(dtype, "numpy_dtype", None)
    kind_char = getattr(dtype, "kind", "O")
    if base is not None and kind_char in "iub":
        mask = np.asarray(array.isna(), dtype=bool)
        fill = False if kind_char == "b" else 0
        values = array.to_numpy(dtype=base, na_value=fill)
        return _numpy_column(values, name, mask.view(np.uint8) if mask.any() else None)
    if base is not None and kind_char in "fc":
        raise _float_refusal(name, dtype)
    if hasattr(array, "__arrow_array__"):
        try:
            return _arrow_column(array.__arrow_array__(), name)
        except ImportError:
            pass
    return _object_column(array.to_numpy(dtype=object), name)


# --- polars -------------------------------------------------------------------------------------


_POLARS_TIMES = {"Date": "datetime64[D]"}


def _polars_column(obj, name):
    kind = type(obj).__name__
    if kind in ("DataFrame", "LazyFrame"):
        raise TypeError(f"{name} is a polars {kind}; pass its key column, or a tuple of columns for a composite key")
    if kind != "Series":
        raise _unsupported(name, f"type {type(obj).__name__}")
    pl = sys.modules["polars"]
    dtype = obj.dtype
    if dtype.is_float():
        raise _float_refusal(name, dtype)
    mask = obj.is_null().to_numpy().view(np.uint8) if obj.null_count() else None
    if dtype.is_integer() or dtype == pl.Boolean:
        filled = obj.fill_null(False if dtype == pl.Boolean else 0) if mask is not None else obj
        return _numpy_column(filled.to_numpy(), name, mask)
    if dtype.is_temporal() and not isinstance(dtype, pl.Time):
        if isinstance(dtype, pl.Date):
            unit = "D"
            prefix = "datetime64"
        else:
            unit = dtype.time_unit
            prefix = "timedelta64" if isinstance(dtype, pl.Duration) else "datetime64"
            if getattr(dtype, "time_zone", None) is not None:
                obj = obj.dt.convert_time_zone("UTC")
        ticks = obj.to_physical().fill_null(0).to_numpy().astype(np.int64)
        col = _numpy_column(ticks.view(f"{prefix}[{unit}]"), name, mask)
        return col
    if isinstance(dtype, (pl.Categorical, pl.Enum)) or dtype == pl.String or dtype == pl.Binary:
        # Polars' own buffers through the Arrow C stream: text as views,
        # categoricals as dictionaries of their categories.
        return capsule_column(obj, name)
    raise _unsupported(name, f"polars dtype {dtype}")


# --- Arrow --------------------------------------------------------------------------------------


def _validity(chunk):
    """The missing mask of an Arrow array (a byte per row), or None."""
    nulls = arrow_nulls(chunk)
    return None if nulls is None else nulls.view(np.uint8)


def _arrow_type_name(t, pa):
    types = pa.types
    if types.is_boolean(t):
        return "bool"
    if types.is_integer(t):
        return str(t)  # Arrow's names of integer types are NumPy's
    if types.is_timestamp(t):
        return f"datetime64[{t.unit}]"
    if types.is_duration(t):
        return f"timedelta64[{t.unit}]"
    if types.is_date32(t):
        return "datetime64[D]"
    if types.is_date64(t):
        return "datetime64[ms]"
    if types.is_string(t) or types.is_large_string(t) or getattr(types, "is_string_view", lambda _: False)(t):
        return "str"
    if types.is_binary(t) or types.is_large_binary(t) or getattr(types, "is_binary_view", lambda _: False)(t):
        return "bytes"
    if types.is_floating(t) or types.is_decimal(t):
        return None
    return "?"


def _arrow_chunk(chunk, name, pa, keep, allow_dict=True):
    """(key type, chunk tuple) of one pyarrow Array; what owns memory the
    chunk points into is appended to keep."""
    t = chunk.type
    types = pa.types
    if types.is_dictionary(t):
        if not allow_dict:
            raise TypeError(f"{name}: a dictionary of dictionaries cannot be a key")
        dict_type, dict_chunk = _arrow_chunk(chunk.dictionary, name, pa, keep, allow_dict=False)
        indices = chunk.indices
        codes, mask = arrow_numbers(indices), _validity(indices)
        if mask is not None:
            codes = np.where(mask.view(bool), 0, codes)  # a null's slot may hold any code
        return dict_type, ("dict", codes, mask, dict_chunk)
    if types.is_null(t):
        return None, ("object", [None] * len(chunk))
    type_ = _arrow_type_name(t, pa)
    if type_ is None:
        raise _float_refusal(name, t)
    if type_ == "?":
        raise _unsupported(name, f"Arrow type {t}")
    if type_ in ("str", "bytes"):
        # Through the compiled reader, which checks offsets and views before
        # anything reads them: pyarrow's own functions trust them. Views are
        # checked, then made offsets by pyarrow's cast (faster than the
        # reader's copy, in memory pyarrow keeps for reuse).
        where = name if allow_dict else f"the dictionary of {name}"  # allow_dict is False for a dictionary's values
        if not (types.is_string(t) or types.is_binary(t) or types.is_large_string(t) or types.is_large_binary(t)):
            _read_capsule(chunk, where, check_only=True)
            chunk = chunk.cast(pa.large_string() if type_ == "str" else pa.large_binary())
        _, _, (spec,), holder = _read_capsule(chunk, where)
        keep.append(holder)
        return type_, spec
    mask = _validity(chunk)
    if type_ == "bool":
        values = arrow_bits(chunk.buffers()[1], chunk.offset, len(chunk))
        if mask is not None:
            values = values & ~mask.view(bool)
        return type_, ("fixed", values, mask)
    # Integers and ticks: the values buffer as it is (a null's slot holds
    # whatever the producer left there; the mask says it is missing).
    storage = np.int64 if type_.startswith(("datetime", "timedelta")) else np.dtype(type_)
    if types.is_date32(t):
        storage = np.int32
    values = arrow_numbers(chunk, np.dtype(storage))
    if types.is_date32(t):
        values = values.astype(np.int64)
    if types.is_date64(t):
        values = values.view(np.int64)
    return type_, ("fixed", values, mask)


def _arrow_column(obj, name, allow_dict=True):
    pa = sys.modules["pyarrow"]
    chunks = obj.chunks if isinstance(obj, pa.ChunkedArray) else [obj]
    type_ = None
    out = []
    fixed = []
    length = 0
    nulls = []
    keep = []
    for chunk in chunks:
        t, spec = _arrow_chunk(chunk, name, pa, keep, allow_dict)
        if t is None:  # a chunk of Arrow's null type: missing keys only
            nulls.append(len(out))
            out.append(spec)
            length += len(chunk)
            continue
        if type_ is not None and t != type_:
            raise TypeError(f"{name} has chunks of key types {type_} and {t}")
        type_ = t
        out.append(spec)
        if spec[0] == "fixed" and t in _INT_NAMES:
            fixed.append((spec[1], spec[2]))
        length += len(chunk)
    if type_ is None and (nulls or pa.types.is_null(obj.type)):
        return KeyCol("str", length, [("object", [None] * length)], only_missing=True)
    if type_ is None:
        type_ = _arrow_type_name(obj.type, pa) or "?"
        if type_ == "?":
            raise _unsupported(name, f"Arrow type {obj.type}")
    if nulls and type_ not in ("str", "bytes"):
        # Null chunks among typed ones: missing keys of the column's type.
        for at in nulls:
            n = len(out[at][1])
            out[at] = ("fixed", np.zeros(n, dtype=np.int64), np.ones(n, dtype=np.uint8))
    return KeyCol(type_, length, out, fixed, keepalive=keep)


def _read_capsule(obj, name, check_only=False):
    """The compiled reader's (key type, length, chunks, holder) of an object
    with the Arrow PyCapsule interface (check_only: None once its checks
    pass); its refusals name the column."""
    from .._keyed import arrow_check, arrow_column

    try:
        return (arrow_check if check_only else arrow_column)(obj)
    except TypeError as error:
        raise TypeError(f"{name}: {error}") from None
    except ValueError as error:
        raise ValueError(f"{name}: {error}") from None


def capsule_column(obj, name):
    """A column offered through the Arrow PyCapsule interface, read by the
    compiled module from the producer's buffers (no pyarrow needed)."""
    type_, length, chunks, holder = _read_capsule(obj, name)
    if type_ is None:
        return KeyCol("str", length, [("object", [None] * length)], only_missing=True, keepalive=holder)
    if type_ not in ("str", "bytes"):
        # Chunks of Arrow's null type among typed ones: missing keys.
        chunks = [
            ("fixed", np.zeros(len(c[1]), dtype=np.int64), np.ones(len(c[1]), dtype=np.uint8))
            if c[0] == "object"
            else c
            for c in chunks
        ]
    fixed = [
        (np.asarray(c[1]), None if c[2] is None else np.asarray(c[2]))
        for c in chunks
        if c[0] == "fixed" and type_ in _INT_NAMES
    ]
    return KeyCol(type_, length, chunks, fixed, keepalive=holder)


# --- entry points -------------------------------------------------------------------------------


def _key_column(obj, name, allow_dict=True):
    if isinstance(obj, np.ndarray):
        return _numpy_column(obj, name)
    module = _module(obj)
    if module.startswith("pandas"):
        return _pandas_column(obj, name)
    if module.startswith("polars"):
        return _polars_column(obj, name)
    if module.startswith("pyarrow"):
        if type(obj).__name__ in ("Table", "RecordBatch"):
            raise TypeError(f"{name} is a pyarrow {type(obj).__name__}; pass its key column")
        return _arrow_column(obj, name, allow_dict)
    if module.startswith(("dask", "dask_expr")):
        raise TypeError(f"{name} is a Dask collection; use merovant.dask.keyed_stats")
    if hasattr(obj, "__arrow_c_array__") or hasattr(obj, "__arrow_c_stream__"):
        return capsule_column(obj, name)
    if isinstance(obj, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a column of keys, not a single {type(obj).__name__}")
    if hasattr(obj, "__array__") or has_buffer_1d(obj):
        return _numpy_column(np.asarray(obj), name)
    try:
        items = list(obj)
    except TypeError:
        raise TypeError(f"{name} must be a column of keys, not {type(obj).__name__}") from None
    return _object_column(items, name)


def has_buffer_1d(obj):
    try:
        memoryview(obj).release()
    except TypeError:
        return False
    return True


def key_columns(keys):
    """The key columns of a batch: a tuple of columns is a composite key."""
    if isinstance(keys, tuple):
        if not keys:
            raise ValueError("keys is an empty tuple; pass a column, or a tuple of columns for a composite key")
        return [_key_column(c, f"key column {i}") for i, c in enumerate(keys)]
    return [_key_column(keys, "keys")]


# --- key types across batches -------------------------------------------------------------------


def _fits_signed(col):
    """Whether every non-missing uint64 key of the column is below 2**63."""
    for values, mask in col.fixed:
        v = values if mask is None else values[np.asarray(mask) == 0]
        if v.size and int(v.max()) >= 1 << 63:
            return False
    return True


def _non_negative(col):
    for values, mask in col.fixed:
        v = values if mask is None else values[np.asarray(mask) == 0]
        if v.size and int(v.min()) < 0:
            return False
    return True


def _mismatch(column, theirs, ours, what="keys"):
    where = "" if column is None else f" in key column {column}"
    return TypeError(
        f"{what} of type {theirs}{where} do not match the table's keys of type {ours}; "
        f"a key column keeps one type from batch to batch (convert the new {what} first)"
    )


def _widen(ours, theirs, fits_signed, non_negative, column):
    """The type of a column that held `ours` and now takes `theirs`."""
    if ours == theirs:
        return ours
    if ours in _INT_NAMES and theirs in _INT_NAMES:
        wide = np.promote_types(ours, theirs)
        if wide.kind in "iu":
            return wide.name
        # uint64 with a signed type: one of them must fit the other.
        if theirs == "uint64" and fits_signed():
            return "int64"
        if ours == "uint64" and non_negative():
            return "uint64"
        raise TypeError(
            f"keys of type {theirs}{'' if column is None else f' in key column {column}'} cannot join keys of "
            f"type {ours}: uint64 keys of 2**63 and more and negative keys have no common integer type"
        )
    raise _mismatch(column, theirs, ours)


def unify_types(table, cols):
    """The key types of the batch for the table, the table's widened first
    where integers need it."""
    ours = table._key_types
    if ours is not None and len(ours) == len(cols):
        cols[:] = [c.as_type(t) if c.only_missing and c.type != t else c for c, t in zip(cols, ours)]
    theirs = tuple(c.type for c in cols)
    if ours is None:
        return theirs
    if len(ours) != len(theirs):
        raise ValueError(
            f"the table's keys have {len(ours)} column(s), these {len(theirs)}; pass the same key columns each time"
        )
    label = (lambda j: None) if len(ours) == 1 else (lambda j: j)
    wide = tuple(
        _widen(o, t, (lambda c=c: _fits_signed(c)), (lambda c=c: _non_negative(c)), label(j))
        for j, (o, t, c) in enumerate(zip(ours, theirs, cols))
    )
    if wide != ours:
        table._retag(wide)
    return wide


def unify_for_merge(table, other):
    ours = table._key_types
    theirs = other._key_types
    if ours is None or theirs is None:
        return
    if len(ours) != len(theirs):
        raise TypeError(f"cannot merge a table with keys of types {theirs} into one with keys of types {ours}")
    words = [None] * len(ours)

    def column_words(j):
        if words[j] is None:
            w, m = other._keys(j)
            words[j] = (w.view(np.int64) if theirs[j] != "uint64" else w, m)
        return words[j]

    def fits(j):
        w, m = column_words(j)
        v = w[m == 0]
        return not v.size or int(v.max()) < 1 << 63

    def non_negative(j):
        w, m = column_words(j)
        v = w[m == 0]
        return not v.size or int(v.min()) >= 0

    wide = []
    for j, (o, t) in enumerate(zip(ours, theirs)):
        try:
            wide.append(_widen(o, t, lambda j=j: fits(j), lambda j=j: non_negative(j), None if len(ours) == 1 else j))
        except TypeError:
            raise TypeError(
                f"cannot merge a table with keys of types {theirs} into one with keys of types {ours}"
            ) from None
    wide = tuple(wide)
    if wide != ours:
        table._retag(wide)


# --- look-ups -----------------------------------------------------------------------------------


def _scalar_chunk(value, type_):
    """A one-row chunk of `value` as a key of `type_`, or None when it cannot
    be one."""
    if _is_missing(value):
        if type_ in ("str", "bytes"):
            return ("object", [None])
        return ("fixed", np.zeros(1, dtype=np.int64), np.ones(1, dtype=np.uint8))  # NaT for times
    if type_ == "str":
        return ("object", [value]) if isinstance(value, str) else None
    if type_ == "bytes":
        return ("object", [bytes(value)]) if isinstance(value, (bytes, np.bytes_)) else None
    if type_ == "bool":
        return ("fixed", np.array([bool(value)]), None) if isinstance(value, (bool, np.bool_)) else None
    if type_ in _INT_NAMES:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            return None
        v = int(value)
        if -(1 << 63) <= v < 0:
            return ("fixed", np.array([v], dtype=np.int64), None)
        if 0 <= v < 1 << 64:
            return ("fixed", np.array([v], dtype=np.uint64), None)
        return None
    # Times: as ticks of the table's unit, when exact.
    try:
        ticks = np.array([value]).astype(type_)
    except TypeError, ValueError:
        return None
    if ticks.dtype.kind not in "Mm":
        return None
    return ("fixed", ticks.view(np.int64), None)


def _is_nat(value):
    return type(value).__name__ == "NaTType" or (isinstance(value, (np.datetime64, np.timedelta64)) and np.isnat(value))


def find(table, key):
    """The index of one key, or None."""
    types = table._key_types
    if types is None:
        return None
    parts = key if len(types) > 1 else (key,)
    if not isinstance(parts, tuple) or len(parts) != len(types):
        return None
    chunks = []
    for value, type_ in zip(parts, types):
        try:
            chunk = _scalar_chunk(value, type_)
        except TypeError, ValueError, OverflowError:
            chunk = None
        if chunk is None:
            return None
        chunks.append((chunk,))
    (index,) = table._find(types, tuple(chunks))
    return None if index < 0 else index


# --- read-outs ----------------------------------------------------------------------------------


def _string_dtype(has_missing):
    return np.dtypes.StringDType(na_object=None) if has_missing else np.dtypes.StringDType()


class TextKeys:
    """A str key column as Arrow lays it out, from the table's own bytes:
    int64 offsets (one more than the keys), the UTF-8 bytes, and a uint8
    flag per key, 1 for the missing key."""

    __slots__ = ("offsets", "data", "missing")

    def __init__(self, offsets, data, missing):
        self.offsets, self.data, self.missing = offsets, data, missing

    def __len__(self):
        return len(self.missing)

    def __getitem__(self, part):
        # The first keys (a read-out cut to the records read).
        n = len(range(len(self))[part])
        return TextKeys(self.offsets[: n + 1], self.data[: self.offsets[n]], self.missing[:n])

    def tolist(self):
        text = self.data.tobytes()
        ends = self.offsets.tolist()
        return [
            None if gap else text[a:b].decode("utf-8", "surrogatepass")
            for a, b, gap in zip(ends, ends[1:], self.missing.tolist())
        ]

    def to_arrow(self, pa):
        n = len(self)
        valid = None
        if self.missing.any():
            valid = pa.py_buffer(np.packbits(self.missing == 0, bitorder="little"))
        buffers = [valid, pa.py_buffer(self.offsets), pa.py_buffer(self.data)]
        return pa.Array.from_buffers(pa.large_string(), n, buffers).cast(pa.string())


def key_array(table, j, order=None, text_keys=False):
    """Key column j as a NumPy array: the column's dtype; with a missing
    key, an object array (None there) for integers and bools; StringDType
    for str (na_object None when a key is missing), or TextKeys with
    text_keys; objects for bytes."""
    type_ = table._key_types[j]
    if type_ == "str" and text_keys:
        return TextKeys(*table._text_keys(j, order))
    if type_ in ("str", "bytes"):
        items = table._keys(j)
        if order is not None:
            items = [items[i] for i in order.tolist()]
        if type_ == "bytes":
            out = np.empty(len(items), dtype=object)
            out[:] = items
            return out
        return np.array(items, dtype=_string_dtype(None in items))
    words, missing = table._keys(j)
    if order is not None:
        words = words[order]
        missing = missing[order]
    if type_.startswith(("datetime", "timedelta")):
        return words.view(np.int64).view(type_)
    if type_ == "bool":
        values = words.astype(bool)
    elif type_ == "uint64":
        values = words
    else:
        values = words.view(np.int64).astype(type_)
    if missing.any():
        out = values.astype(object)
        out[missing.astype(bool)] = None
        return out
    return values


def read_keys(table, order=None, text_keys=False):
    types = table._key_types
    if types is None:
        return np.empty(0, dtype=np.int64)
    arrays = tuple(key_array(table, j, order, text_keys) for j in range(len(types)))
    return arrays[0] if len(arrays) == 1 else arrays


def default_key_names(m):
    """The names of m unnamed key columns: "key" for one, "key_0", "key_1",
    ... for a composite key (the one rule of every read-out)."""
    return ("key",) if m == 1 else tuple(f"key_{j}" for j in range(m))


def key_names(table):
    """The key columns' names: the table's own, else the rule's."""
    names = table._key_names
    if names is not None:
        return names
    types = table._key_types
    return default_key_names(1 if types is None else len(types))


def names_of_keys(keys):
    """The names a batch's key columns carry (named pandas or polars Series,
    a tuple of them), or None when any is unnamed."""
    columns = keys if isinstance(keys, tuple) else (keys,)
    names = []
    for column in columns:
        module = _module(column).split(".", 1)[0]
        name = getattr(column, "name", None) if module in ("pandas", "polars") else None
        if name is None or name == "":  # polars names an unnamed Series ""
            return None
        names.append(name if isinstance(name, str) else str(name))
    return tuple(names)


def key_items(table, keys):
    """(name, array) of each key column as the frames name them."""
    names = key_names(table)
    if len(names) == 1:
        return [(names[0], keys)]
    if table._key_types is None:  # no keys yet: an empty column each
        return [(name, keys) for name in names]
    return list(zip(names, keys))


def _pandas_key(pd, type_, a):
    if a.dtype == object and type_ in _INT_NAMES + ("bool",):
        return pd.array(a, dtype="boolean" if type_ == "bool" else type_.capitalize().replace("Uint", "UInt"))
    if type_ == "str":
        return pd.Index(a.tolist(), dtype=object)
    return a


def pandas_index(table, keys):
    import pandas as pd

    types = table._key_types
    names = key_names(table)
    if types is None:
        if len(names) == 1:
            return pd.Index([], name=names[0])
        return pd.MultiIndex.from_arrays([[]] * len(names), names=list(names))
    if len(types) == 1:
        return pd.Index(_pandas_key(pd, types[0], keys), name=names[0])
    arrays = [_pandas_key(pd, t, a) for t, a in zip(types, keys)]
    return pd.MultiIndex.from_arrays(arrays, names=list(names))


def polars_keys(table, j, a):
    import polars as pl

    types = table._key_types
    if types is None:
        return pl.Series([], dtype=pl.Int64)
    type_ = types[j]
    if type_ in ("str", "bytes") or a.dtype == object:
        return pl.Series(a.tolist(), dtype=pl.String if type_ == "str" else None)
    return pl.Series(a)


def arrow_keys(table, j, a):
    import pyarrow as pa

    types = table._key_types
    if types is None:
        return pa.array([], type=pa.int64())
    type_ = types[j]
    if type_ in ("str", "bytes") or a.dtype == object:
        kind = {"str": pa.string(), "bytes": pa.binary(), "bool": pa.bool_()}.get(type_)
        if kind is None:
            kind = pa.from_numpy_dtype(np.dtype(type_))
        return pa.array(a.tolist(), type=kind)
    return pa.array(a)
