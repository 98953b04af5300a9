"""``KeyedStreamStats``: statistics per distinct key of any type, the keys
numbered in order of first appearance, growing as new keys arrive.

The compiled table (``merovant._keyed.KeyTable``) keeps the keys and one
record per (key, value column), updated by the same arithmetic as
``StreamStats``: each key's record holds the very bits a ``StreamStats`` fed
that key's values in order would hold. This module turns the inputs people
have (NumPy, pandas, polars, pyarrow and anything with the Arrow PyCapsule
interface) into the raw forms the table reads, and the table back into NumPy,
pandas, polars and Arrow.
"""

from collections.abc import Mapping
import numbers

import numpy as np

from .._common import STATISTICS
from .._inputs import keys as key_io
from .._inputs.values import BUFFER, CHUNKS, check_dtype, ddof_of, take
from .. import _keyed
from .._keyed import KeyTable
from .base import Accumulator, restore

__all__ = ["KeyedStreamStats"]


def _columns_arg(columns):
    """(number of value columns, their names or None)."""
    if isinstance(columns, bool):
        raise TypeError("columns must be an int >= 1 or a sequence of column names, not bool")
    if isinstance(columns, numbers.Integral):
        k = int(columns)
        if k < 1:
            raise ValueError(f"columns must be at least 1, got {k}")
        if k > 1 << 20:
            raise ValueError(f"columns must be at most {1 << 20:,}, got {k:,}")
        return k, None
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be an int or a sequence of column names; for one named column pass [name]")
    try:
        names = tuple(columns)
    except TypeError:
        raise TypeError(
            f"columns must be an int >= 1 or a sequence of column names, not {type(columns).__name__}"
        ) from None
    if not names:
        raise ValueError("columns must name at least one column")
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"column names must be str, got {type(name).__name__}")
    if len(set(names)) != len(names):
        raise ValueError(f"column names must be distinct, got {list(names)}")
    return len(names), names


# Pickles written before the kinds shared one base name this function.
_restore = restore


def loads(data, cls=None):
    """The KeyedStreamStats (or an instance of the subclass `cls`) whose
    state ``dumps`` gave."""
    cls = KeyedStreamStats if cls is None else cls
    return _keyed.loads(data, lambda n, names: KeyTable.__new__(cls, n, names))


def dumps(table):
    """The exact state of a KeyedStreamStats as bytes."""
    return _keyed.dumps(table)


class KeyedStreamStats(Accumulator, KeyTable):
    """Count, sum, mean, min, max, population variance and standard
    deviation per distinct key, exact to the bit, the keys of any type.

    ``KeyedStreamStats(columns=1, *, names=None)``: ``columns`` is the
    number of value columns (an int), or the names of the columns to take
    from a DataFrame or Arrow table; ``names`` the names of the key columns
    (a str, or a sequence of str for a composite key). Without names, the
    first named keys added (pandas or polars Series, a DataFrame of key
    columns) or merged in name them; unnamed keys read out as ``key``, or
    ``key_0``, ``key_1``, ... for a composite key. Keys are added as they
    appear and numbered in order of first appearance.
    """

    __slots__ = ()
    _kind = KeyTable
    _kind_name = "KeyedStreamStats"

    def __new__(cls, columns=1, *, names=None):
        k, value_names = _columns_arg(columns)
        table = super().__new__(cls, k, value_names)
        if names is not None:
            table._key_names = _key_names_arg(names)
        return table

    def __init__(self, columns=1, *, names=None):
        pass

    @property
    def names(self):
        """The key columns' names: those given or taken from named keys,
        else ``("key",)``, or ``("key_0", "key_1", ...)`` for a composite
        key."""
        return key_io.key_names(self)

    @property
    def columns(self):
        """The value columns: their names, or 0 ... k - 1 when an int was given."""
        names = self._names
        return tuple(range(self._n_values)) if names is None else names

    # --- add ----------------------------------------------------------------------------------

    def add(self, keys, values, *, skipna=False):
        """Feeds rows in: the i-th row's values go to the records of the i-th
        key.

        keys: one key column, or a tuple of columns for a composite key. A
        column is a 1-D NumPy array of any integer or bool dtype,
        datetime64/timedelta64, fixed-width str or bytes, StringDType, or
        objects (str, bytes or int); a pandas Series, Index or Categorical; a
        polars Series; a pyarrow Array or ChunkedArray; or anything with the
        Arrow PyCapsule interface. A missing key (None, NA, null, NaT) is a
        key of its own. Float keys are refused.

        values: one column for a table of one value column (anything
        ``StreamStats.add_values`` takes); for several, a 2-D array of shape
        (n, k), a sequence of k columns, or a pandas/polars DataFrame or
        pyarrow Table holding the named columns.

        skipna: leave NaN values out (their keys still count as seen).

        Lengths and types are checked first: on any error nothing is added.
        """
        keys, named = _frame_keys(keys)
        key_cols = key_io.key_columns(keys)
        named = named if named is not None else key_io.names_of_keys(keys)
        n = key_cols[0].length
        for position, col in enumerate(key_cols[1:], 1):
            if col.length != n:
                raise ValueError(
                    f"the key columns must have the same length (column 0 has {n:,}, column {position} {col.length:,})"
                )
        self._check_key_names(named, len(key_cols))
        vals = _value_columns(values, self._n_values, self._names)
        for j, v in enumerate(vals):
            if len(v) != n:
                which = "values" if len(vals) == 1 else f"value column {self.columns[j]!r}"
                raise ValueError(f"keys and {which} must have the same length ({n:,} and {len(v):,})")
        before = self._key_types
        if n == 0 and before is None:
            return  # an empty first batch adds nothing, not even the key types
        types = key_io.unify_types(self, key_cols)  # may widen the table's types, and fit columns of missing keys
        try:
            self._add(types, tuple(col.chunks for col in key_cols), tuple(vals), bool(skipna))
        except BaseException:
            if before is not None and self._key_types != before:
                self._retag(before)  # the keys stay as they were: so do their types
            raise
        if named is not None and self._key_names is None:
            self._key_names = named  # an unnamed table takes the names of the first named keys

    _feed = add

    # --- merge --------------------------------------------------------------------------------

    def merge(self, other):
        """Folds another KeyedStreamStats in, in place: its keys are aligned
        with these by value, the new ones appended in its order, and the
        records combined pairwise. ``other`` is only read."""
        Accumulator.merge(self, other)

    def _fold(self, other):
        if other._n_values != self._n_values:
            raise ValueError(f"cannot merge a table of {other._n_values} value column(s) into one of {self._n_values}")
        if other._names != self._names:
            raise ValueError(
                f"cannot merge tables of different value columns ({_describe_columns(other)} into "
                f"{_describe_columns(self)})"
            )
        self._check_key_names(other._key_names, None)
        key_io.unify_for_merge(self, other)
        KeyTable._merge(self, other)
        if self._key_names is None and other._key_names is not None:
            self._key_names = other._key_names  # an unnamed table takes the other's names

    def _check_key_names(self, names, m):
        """Refuses key names other than the table's (unnamed keys fit any),
        or a batch of another number of key columns than m (None: a merge,
        whose column counts the table checks)."""
        mine = self._key_names
        if names is not None and mine is not None and names != mine:
            if m is None:
                raise ValueError(
                    f"cannot merge a table whose keys are named {list(names)} into one whose keys are named "
                    f"{list(mine)}; rename them, or leave one side unnamed"
                )
            raise ValueError(f"keys named {list(names)} do not match the table's key names {list(mine)}")
        if m is not None and mine is not None and m != len(mine):
            raise ValueError(f"the table's keys are named {list(mine)}, but the keys have {m} column(s)")

    # --- read-outs -----------------------------------------------------------------------------

    def __len__(self):
        return KeyTable.__len__(self)

    def __sizeof__(self):
        # The keys, the hash table and the records, which live outside the object.
        return self._memory()

    def __contains__(self, key):
        return self._index_of(key) >= 0

    def _index_of(self, key):
        found = key_io.find(self, key)
        return -1 if found is None else found

    def keys(self, sort=False):
        """The keys: a NumPy array (one key column) or a tuple of arrays
        (composite keys), in order of first appearance, or sorted by key
        (missing keys last) with sort=True."""
        order = self._order() if sort else None
        return key_io.read_keys(self, order)

    def _one_d(self):
        return self._names is None and self._n_values == 1

    def to_numpy(self, sort=False, *, ddof=0):
        """The keys and the statistics as NumPy arrays: a dict with "keys"
        (as ``keys()`` gives them; their names are ``names``), "count" (int64) and "sum", "mean", "min",
        "max", "var", "std" (float64), one row per key (shape (n_keys,) for a
        table of ``columns=1``, else (n_keys, k), column j the j-th value
        column); NaN where a record is empty. var and std are divided by
        count - ddof (NaN where that is 0 or less)."""
        return self._read_out(sort, ddof)

    def _read_out(self, sort, ddof, text_keys=False):
        # to_numpy's dict; with text_keys, str key columns as TextKeys (the
        # table's bytes as Arrow lays them out) rather than NumPy strings.
        order = self._order() if sort else None
        stats = self._stats(ddof_of(ddof), order)  # rows already in key order
        keys = key_io.read_keys(self, order, text_keys)
        if order is None:
            # Read after the records, the keys may hold more that another
            # thread has added since; the first ones never change.
            n = len(stats["count"])
            if isinstance(keys, np.ndarray):
                keys = keys[:n] if len(keys) > n else keys
            else:
                keys = tuple(k[:n] if len(k) > n else k for k in keys)
        out = {"keys": keys}
        one_d = self._one_d()
        for name in STATISTICS:
            a = stats[name]
            out[name] = a[:, 0] if one_d else a
        if one_d:
            for name in STATISTICS:
                out[name] = np.ascontiguousarray(out[name])
        return out

    def result(self, key, *, ddof=0):
        """The statistics of one key: a dict as ``StreamStats.result()``
        gives it (for several value columns, one such dict per column, by
        column). KeyError if the key was never added."""
        ddof = ddof_of(ddof)
        index = self._index_of(key)
        if index < 0:
            raise KeyError(key)
        stats = self._stats(ddof)
        per_column = {}
        for j, column in enumerate(self.columns):
            count = int(stats["count"][index, j])
            r = {"count": count, "sum": float(stats["sum"][index, j])}
            for name in STATISTICS[2:]:
                r[name] = None if count == 0 else float(stats[name][index, j])
            per_column[column] = r
        return per_column[0] if self._one_d() else per_column

    def to_pandas(self, sort=False, *, ddof=0):
        """The statistics as a pandas DataFrame indexed by key (a MultiIndex
        for composite keys); the columns are the statistics, or (column,
        statistic) pairs for several value columns."""
        import pandas as pd

        table = self.to_numpy(sort, ddof=ddof)
        index = key_io.pandas_index(self, table["keys"])
        if self._one_d():
            return pd.DataFrame({name: table[name] for name in STATISTICS}, index=index)
        columns = pd.MultiIndex.from_product([list(self.columns), list(STATISTICS)], names=["column", "statistic"])
        data = {}
        for j, column in enumerate(self.columns):
            for name in STATISTICS:
                data[(column, name)] = table[name][:, j]
        return pd.DataFrame(data, index=index, columns=columns)

    def _flat_columns(self, table):
        """(name, array) of the statistics, flat: "count" … for one column,
        "{column}_{statistic}" for several."""
        if self._one_d():
            return [(name, table[name]) for name in STATISTICS]
        return [(f"{column}_{name}", table[name][:, j]) for j, column in enumerate(self.columns) for name in STATISTICS]

    def to_polars(self, sort=False, *, ddof=0):
        """The keys and the statistics as a polars DataFrame: the key
        column(s) first ("key", or "key_0", "key_1", … for composite keys),
        then the statistics ("count" …, or "{column}_{statistic}" for several
        value columns)."""
        import polars as pl

        table = self.to_numpy(sort, ddof=ddof)
        data = {
            name: key_io.polars_keys(self, j, arr)
            for j, (name, arr) in enumerate(key_io.key_items(self, table["keys"]))
        }
        data.update(self._flat_columns(table))
        return pl.DataFrame(data)

    def to_arrow(self, sort=False, *, ddof=0):
        """The keys and the statistics as a pyarrow Table, named as
        ``to_polars`` names them."""
        import pyarrow as pa

        table = self.to_numpy(sort, ddof=ddof)
        data = {
            name: key_io.arrow_keys(self, j, arr) for j, (name, arr) in enumerate(key_io.key_items(self, table["keys"]))
        }
        data.update(self._flat_columns(table))
        return pa.table(data)

    # --- what the shape asks of a kind (merovant._kinds.base) ------------------------------------

    def reset(self):
        """Empties the table in place: no keys (and no key types) are left;
        the value columns stay."""
        KeyTable._reset(self)  # the compiled table's own

    def _empty_like(self):
        return KeyTable.__new__(type(self), self._n_values, self._names)

    def _dumps(self):
        # The exact state: the same keys in the same order, the same records
        # to the bit.
        return _keyed.dumps(self)

    @classmethod
    def _from_state(cls, data):
        return loads(data, cls)

    def _equal(self, other):
        return _keyed.dumps(self) == _keyed.dumps(other)  # other may be the compiled table itself

    def _repr_fields(self):
        types = self._key_types
        shown = "none yet" if types is None else (types[0] if len(types) == 1 else "(" + ", ".join(types) + ")")
        return [f"keys={len(self)}", f"key_type={shown}", f"columns={self._n_values}"]


def _key_names_arg(names):
    """The key names given to the constructor, as a tuple of str."""
    names = (names,) if isinstance(names, str) else names
    try:
        names = tuple(names)
    except TypeError:
        raise TypeError(f"names must be a str or a sequence of str, not {type(names).__name__}") from None
    if not names:
        raise ValueError("names must name at least one key column")
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"key names must be str, got {type(name).__name__}")
    if len(set(names)) != len(names):
        raise ValueError(f"key names must be distinct, got {list(names)}")
    return names


def _frame_keys(keys):
    """A DataFrame or Arrow table of key columns as a tuple of its columns
    and their names; anything else as it came, with no names."""
    module = (type(keys).__module__ or "").split(".", 1)[0]
    kind = type(keys).__name__
    if module in ("pandas", "polars") and kind == "DataFrame":
        names = tuple(c if isinstance(c, str) else str(c) for c in keys.columns)
        columns = (
            tuple(keys.iloc[:, j] for j in range(keys.shape[1])) if module == "pandas" else tuple(keys.get_columns())
        )
    elif module == "pyarrow" and kind in ("Table", "RecordBatch"):
        names = tuple(keys.column_names)
        columns = tuple(keys.columns)
    else:
        return keys, None
    if not columns:
        raise ValueError(f"keys is a {kind} without columns; pass at least one key column")
    return (columns[0] if len(columns) == 1 else columns), names


def _describe_columns(t):
    return f"{t._n_values} unnamed" if t._names is None else repr(list(t._names))


# --- values ----------------------------------------------------------------------------------


def _value_array(col, name):
    """One value column as a 1-D NumPy array (or buffer) of a real dtype,
    taken as ``StreamStats.add_values`` takes it: buffers in place, columns
    with nulls as NaN, anything else item by item as ``float()`` converts."""
    if col is None:
        raise TypeError(f"{name} is None; pass a column of numbers")
    form, source, _ = take(col, name, False)
    if form == CHUNKS:
        pieces = [piece for _, piece in source.pieces()]
        return np.concatenate(pieces) if pieces else np.empty(0)
    if form == BUFFER:
        array = source if isinstance(source, np.ndarray) else np.asarray(source)
        if array.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional (ndim 1), got ndim {array.ndim}")
        if array.dtype.kind != "O":
            check_dtype(array.dtype, False)
            return array
        source = array
    return np.fromiter(map(float, source), dtype=np.float64)


def _frame_columns(values):
    """The column names of a pandas/polars DataFrame or pyarrow Table or
    RecordBatch, or None for anything else."""
    module = type(values).__module__ or ""
    kind = type(values).__name__
    if module.startswith(("pandas", "polars")) and kind == "DataFrame":
        return [str(c) if not isinstance(c, str) else c for c in values.columns]
    if module.startswith("pyarrow") and kind in ("Table", "RecordBatch"):
        return list(values.column_names)
    return None


def _value_columns(values, k, names):
    """The value columns of a batch, in order."""
    frame = _frame_columns(values)
    if frame is not None:
        if names is None:
            if len(frame) != k:
                raise ValueError(
                    f"values is a {type(values).__name__} of {len(frame)} columns, but the table has {k} value "
                    f"column(s); name the columns to take with KeyedStreamStats(columns=[...])"
                )
            chosen = list(values.columns) if not hasattr(values, "column_names") else frame
        else:
            absent = [n for n in names if n not in frame]
            if absent:
                raise ValueError(f"values has no column {absent[0]!r}; its columns: {frame}")
            chosen = list(names)
        return [_value_array(values[c], f"value column {c!r}") for c in chosen]
    if k == 1 and names is None:
        return [_value_array(values, "values")]
    if isinstance(values, np.ndarray) and values.ndim == 2:
        if values.shape[1] != k:
            raise ValueError(f"values has {values.shape[1]} columns, but the table has {k} value columns")
        check_dtype(values.dtype, False)
        return [values[:, j] for j in range(k)]
    if isinstance(values, np.ndarray) and values.ndim == 1 and k == 1:
        return [_value_array(values, "values")]
    if isinstance(values, np.ndarray):
        raise ValueError(f"values must be a 2-D array of shape (n, {k}), got ndim {values.ndim}")
    if isinstance(values, (str, bytes, bytearray)):
        take(values, "values", False)  # refused there, with the message of the other types
    if isinstance(values, Mapping):
        if names is None:
            raise TypeError(
                "values is a mapping, but the table's value columns have no names; make it with "
                "KeyedStreamStats(columns=[...]) to take columns by name"
            )
        absent = [n for n in names if n not in values]
        if absent:
            raise ValueError(f"values has no column {absent[0]!r}; its columns: {list(values)}")
        return [_value_array(values[n], f"value column {n!r}") for n in names]
    try:
        cols = list(values)
    except TypeError:
        raise TypeError(
            f"values must be a 2-D array, a sequence of {k} columns or a DataFrame, not {type(values).__name__}"
        ) from None
    if len(cols) != k:
        raise ValueError(f"values has {len(cols)} columns, but the table has {k} value columns")
    label = names if names is not None else range(k)
    return [_value_array(c, f"value column {n!r}") for c, n in zip(cols, label)]
