"""``describe``: the counts and statistics of every numeric column of a table,
optionally grouped by key columns, read batch by batch.

A ``Summary`` holds the accumulators of one describe (a ``StreamStats`` per
column, or one ``KeyedStreamStats`` for all of them) and is what the command
line accumulates per piece of its input and merges. ``describe`` feeds one
``Summary`` with the caller's columns in order, so its bits are those of the
accumulators fed directly.

Missing values (nulls and NaN alike) are left out of the statistics by
default and counted: ``null_count`` is each group's rows less its count.
Without keys the rows are one number; with keys the keyed table carries one
more value column, fed a zero per row (read through a stride of 0), whose
count is each key's rows, so that merging tables by key merges the row
counts too. ``skipna=False`` gives the output of before: NaN propagated,
missing values counted in ``count``, no ``null_count``.

pandas, polars and pyarrow are recognised by the module of their types and
imported only for objects of theirs (pyarrow also for Arrow streams).
"""

import math

import numpy as np

from .._common import STATISTICS, import_pyarrow
from .._inputs.keys import TextKeys
from .._kinds import kind_type

__all__ = ["describe"]

# The statistics of a describe that leaves missing values out and counts them.
COUNTED = ("count", "null_count", "sum", "mean", "min", "max", "var", "std")

# The accumulators a describe computes on, by kind: (one stream per column,
# a keyed table for all of them). The default kind is chosen here alone.
KINDS = {"welford": ("StreamStats", "KeyedStreamStats")}
DEFAULT_KIND = "welford"


def accumulator_type(keyed, kind=DEFAULT_KIND):
    """The accumulator type that a describe of ``kind`` accumulates on:
    the keyed one or the one-stream one."""
    name = KINDS[kind][1 if keyed else 0]
    found = kind_type(name)
    if found is None:
        what = "grouping by keys" if keyed else "describing"
        raise NotImplementedError(f"{what} needs merovant.{name}, which this build lacks")
    return found


def rows_column(columns):
    """The name of the keyed table's row-count column: one that no value
    column has."""
    name = "(rows)"
    while name in columns:
        name = f"({name})"
    return name


def names_argument(value, what):
    """A str or a sequence of str as a tuple of names (None stays None)."""
    if value is None:
        return None
    if isinstance(value, (str, bytes, int)):
        return (value,)  # one name (pandas columns may be named by numbers)
    try:
        names = tuple(value)
    except TypeError:
        raise TypeError(f"{what} must be a column name or a sequence of names, not {type(value).__name__}") from None
    if not names:
        raise ValueError(f"{what} names no column")
    seen = set()
    for name in names:
        if name in seen:
            raise ValueError(f"{what} names column {name!r} twice")
        seen.add(name)
    return names


# --- columns: what there is, and which to take -------------------------------------------


def _listing(names):
    return ", ".join(str(n) for n in names)


def select_columns(kinds, by, columns):
    """The value columns of a describe, checked against ``kinds``: a dict
    from each column name, in table order, to (kind, type name) with kind
    "number", "bool" or "other". Raises ValueError for names not in the
    table (listing those that are) and TypeError for non-numeric columns."""
    for what, names in (("by", by), ("columns", columns)):
        for name in names or ():
            if name not in kinds:
                raise ValueError(f"no column {name!r} (named in {what}); the columns are: {_listing(kinds)}")
    if columns is None:
        keys = set(by or ())
        chosen = tuple(n for n, (kind, _) in kinds.items() if kind == "number" and n not in keys)
        if not chosen:
            raise ValueError(f"no numeric columns to describe; the columns are: {_describe_kinds(kinds)}")
        return chosen
    for name in columns:
        kind, type_name = kinds[name]
        if kind == "other":
            raise TypeError(
                f"column {name!r} is {type_name}, not numeric; describe takes integer, floating-point "
                f"and boolean columns (cast it, or leave it out of columns)"
            )
    return columns


def _describe_kinds(kinds):
    return ", ".join(f"{n} ({t})" for n, (_, t) in kinds.items())


def arrow_kind(pa, dtype):
    # A column of nulls alone (a CSV column empty in its first block) is
    # numbers yet to come.
    if pa.types.is_integer(dtype) or pa.types.is_floating(dtype) or pa.types.is_null(dtype):
        return "number"
    if pa.types.is_boolean(dtype):
        return "bool"
    return "other"


def _arrow_kinds(pa, schema):
    return {f.name: (arrow_kind(pa, f.type), str(f.type)) for f in schema}


def _pandas_kinds(frame):
    kinds = {}
    for name, dtype in frame.dtypes.items():
        kind = getattr(dtype, "kind", "O")
        if getattr(dtype, "name", "") == "category":
            kind = "O"
        kinds[name] = ("number" if kind in "iuf" else "bool" if kind == "b" else "other", str(dtype))
    return kinds


def _polars_kinds(frame):
    import polars as pl

    kinds = {}
    for name, dtype in frame.schema.items():
        number = dtype.is_integer() or dtype.is_float()
        kinds[name] = ("number" if number else "bool" if dtype == pl.Boolean else "other", str(dtype))
    return kinds


# --- the accumulators --------------------------------------------------------------------


class Summary:
    """The accumulators of one describe of ``columns``, grouped by ``by``
    (a tuple of names) or not (None). With ``skipna`` (the default) missing
    values are left out and counted: ``rows`` is the number of rows added
    (without keys), or the keyed table's last column counts each key's rows
    (with keys, under the name ``rows_name``). Without it, missing values
    count as NaN and there is no null count."""

    __slots__ = ("columns", "by", "streams", "keyed", "ddof", "skipna", "rows", "rows_name")

    def __init__(self, columns, by=None, *, streams=None, keyed=None, skipna=True, rows=0):
        self.columns = tuple(columns)
        self.by = tuple(by) if by else None
        self.streams = streams
        self.keyed = keyed
        self.ddof = 0  # the divisor of var and std in the results: count - ddof
        self.skipna = bool(skipna)
        self.rows = rows if self.skipna and not self.by else None
        self.rows_name = rows_column(self.columns) if self.skipna and self.by else None
        if streams is None and keyed is None:
            if self.by:
                table_columns = [*self.columns, self.rows_name] if self.skipna else list(self.columns)
                self.keyed = accumulator_type(True)(columns=table_columns, names=tuple(str(b) for b in self.by))
            else:
                stream = accumulator_type(False)
                self.streams = [stream() for _ in self.columns]

    @property
    def statistics(self):
        """The statistics of the results, in order."""
        return COUNTED if self.skipna else STATISTICS

    def _values(self, column_of, n):
        """The value columns for the keyed table: the named ones, and with
        skipna the row-count column (zeros through a stride of 0)."""
        values = [column_of(name) for name in self.columns]
        if self.skipna:
            values.append(np.broadcast_to(np.float64(0.0), (n,)))
        return values

    def add_arrow(self, pa, batch):
        """A pyarrow RecordBatch or Table holding the key and value columns."""
        if self.keyed is not None:
            keys = tuple(batch.column(name) for name in self.by)
            values = self._values(batch.column, batch.num_rows)
            self.keyed.add(keys[0] if len(keys) == 1 else keys, values, skipna=self.skipna)
            return
        for name, acc in zip(self.columns, self.streams):
            column = batch.column(name)
            if pa.types.is_null(column.type):
                column = column.cast(pa.float64())  # all missing: NaN each
            acc.add_values(column, skipna=self.skipna)
        if self.skipna:
            self.rows += batch.num_rows

    def add_frame(self, frame):
        """A pandas or polars DataFrame: its columns whole."""
        if self.keyed is not None:
            keys = tuple(frame[name] for name in self.by)
            values = self._values(frame.__getitem__, len(frame))
            self.keyed.add(keys[0] if len(keys) == 1 else keys, values, skipna=self.skipna)
            return
        for name, acc in zip(self.columns, self.streams):
            acc.add_values(frame[name], skipna=self.skipna)
        if self.skipna:
            self.rows += len(frame)

    def merge(self, other):
        """Folds in another Summary of the same columns, keys and skipna."""
        if other.skipna != self.skipna:
            raise ValueError("one counts missing values and the other does not")
        if self.keyed is not None:
            self.keyed.merge(other.keyed)
        else:
            for mine, theirs in zip(self.streams, other.streams):
                mine.merge(theirs)
        if self.rows is not None:
            self.rows += other.rows

    def arrays(self, text_keys=False):
        """(keys, stats): keys a tuple of NumPy arrays sorted by key (None
        without by; with text_keys, str keys as TextKeys, the table's bytes),
        stats a dict from statistic to an array of shape
        (rows, columns): one row per key, or a single row without by. With
        skipna, a group without values has NaN for every statistic but its
        counts."""
        k = len(self.columns)
        if self.keyed is not None:
            read_out = getattr(self.keyed, "_read_out", None)
            if text_keys and read_out is not None:
                out = read_out(True, self.ddof, text_keys=True)
            else:
                out = self.keyed.to_numpy(sort=True, ddof=self.ddof)
            keys = out["keys"]
            keys = tuple(keys) if isinstance(keys, tuple) else (keys,)
            width = k + 1 if self.skipna else k
            stats = {s: np.asarray(out[s]).reshape(len(keys[0]), width) for s in STATISTICS}
            if self.skipna:
                rows = stats["count"][:, k:]
                stats = {s: np.ascontiguousarray(a[:, :k]) for s, a in stats.items()}
                stats["null_count"] = rows - stats["count"]
        else:
            keys = None
            results = [acc.result(ddof=self.ddof) for acc in self.streams]
            stats = {"count": np.array([[r["count"] for r in results]], dtype=np.int64)}
            for s in STATISTICS[1:]:
                stats[s] = np.array([[math.nan if r[s] is None else r[s] for r in results]], dtype=np.float64)
            if self.skipna:
                stats["null_count"] = self.rows - stats["count"]
        if self.skipna:
            empty = stats["count"] == 0
            for s in STATISTICS[1:]:
                stats[s][empty] = math.nan
        return keys, {s: stats[s] for s in self.statistics}

    def flat_table(self, text_keys=False):
        """The result as (name, array, missing) triples: without by a
        "column" column and one per statistic, a row per value column; with
        by the key columns and "<column>_<statistic>" for each value column,
        a row per key (str keys as TextKeys with text_keys). missing is None
        or a bool array, True where the statistic has no value (its count is
        0)."""
        keys, stats = self.arrays(text_keys)
        # Before null counts a count of 0 left the sum at 0.0, as the
        # accumulators give it.
        blank = STATISTICS[1:] if self.skipna else STATISTICS[2:]

        def missing(s, empty):
            return empty if s in blank and empty.any() else None

        if keys is None:
            names = np.array([str(c) for c in self.columns], dtype=object)
            empty = stats["count"][0] == 0
            return [("column", names, None)] + [(s, stats[s][0], missing(s, empty)) for s in self.statistics]
        out = [(str(name), key, None) for name, key in zip(self.by, keys)]
        for j, column in enumerate(self.columns):
            empty = stats["count"][:, j] == 0
            out += [(f"{column}_{s}", stats[s][:, j], missing(s, empty)) for s in self.statistics]
        return out

    def flat_columns(self):
        """The result as (name, array) pairs, as ``flat_table`` lays them out."""
        return [(name, array) for name, array, _ in self.flat_table()]

    # Results in the caller's library ------------------------------------------------------

    def to_pandas(self):
        import pandas as pd

        keys, stats = self.arrays()
        if keys is None:
            index = pd.Index(list(self.columns), name="column")
            return pd.DataFrame({s: stats[s][0] for s in self.statistics}, index=index)
        if len(keys) == 1:
            index = pd.Index(_as_list(keys[0]), name=self.by[0])
        else:
            index = pd.MultiIndex.from_arrays([_as_list(k) for k in keys], names=list(self.by))
        data = {(c, s): stats[s][:, j] for j, c in enumerate(self.columns) for s in self.statistics}
        frame = pd.DataFrame(data, index=index)
        frame.columns = pd.MultiIndex.from_tuples(list(data), names=["column", "statistic"])
        return frame

    def to_polars(self):
        import polars as pl

        # Keys held as objects (with missing ones among them) go over as
        # Python values, so that polars gives them their own type; a
        # statistic without a value is null.
        columns = {}
        for name, a, missing in self._nulls(self.flat_table()):
            column = pl.Series(name, a.tolist() if a.dtype.kind in "OT" else a)
            columns[name] = column if missing is None else column.scatter(np.flatnonzero(missing), None)
        return pl.DataFrame(columns)

    def to_arrow(self):
        """The result as a pyarrow Table (a statistic without a value null)."""
        pa = import_pyarrow()
        columns = self._nulls(self.flat_table(text_keys=True))
        return pa.table([arrow_array(pa, a, missing) for _, a, missing in columns], names=[n for n, _, _ in columns])

    def _nulls(self, table):
        # Before null counts these tables had NaN where a count of 0 left no
        # value: so they keep it without skipna.
        return table if self.skipna else [(name, a, None) for name, a, _ in table]


def _as_list(array):
    """Keys as a list or array that pandas and polars take (NumPy's
    variable-width strings go over as Python str)."""
    if isinstance(array, np.ndarray) and array.dtype.kind == "T":
        return array.astype(object).tolist()
    return array


def arrow_array(pa, array, missing=None):
    """A result column (a NumPy array) as a pyarrow Array, made from its
    buffers (null where ``missing``, a bool array, is True): pyarrow's own
    conversions import pandas, when it is installed, on their first call."""
    if isinstance(array, TextKeys):
        return array.to_arrow(pa)
    array = np.asarray(array)
    kind, n = array.dtype.kind, len(array)
    if kind in "iuf":
        return _from_buffers(pa, pa.from_numpy_dtype(array.dtype), n, None if missing is None else ~missing, array)
    if kind == "b":
        return _from_buffers(pa, pa.bool_(), n, None, np.packbits(array, bitorder="little"))
    if kind in "Mm":
        dtype = pa.from_numpy_dtype(array.dtype)  # days as date32, as pyarrow makes them
        ticks = array.view(np.int64).astype(np.int32) if pa.types.is_date32(dtype) else array.view(np.int64)
        return _from_buffers(pa, dtype, n, ~np.isnat(array), ticks)
    items = array.astype(object).tolist() if kind == "T" else list(array)
    valid = np.array([v is not None for v in items], dtype=bool)
    present = [v for v in items if v is not None]
    if not present:
        return pa.nulls(n)
    if all(isinstance(v, str) for v in present) or all(isinstance(v, bytes) for v in present):
        text = isinstance(present[0], str)
        encoded = [b"" if v is None else v.encode() if text else v for v in items]
        offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum([len(b) for b in encoded], out=offsets[1:])
        kind_type = pa.large_string() if text else pa.large_binary()
        data = np.frombuffer(b"".join(encoded), dtype=np.uint8)
        column = _from_buffers(pa, kind_type, n, valid, offsets, data)
        return column.cast(pa.string() if text else pa.binary())
    if all(isinstance(v, (bool, np.bool_)) for v in present):
        values = np.array([bool(v) if v is not None else False for v in items], dtype=bool)
        return _from_buffers(pa, pa.bool_(), n, valid, np.packbits(values, bitorder="little"))
    # Integers (a key column with a missing key).
    ints = [0 if v is None else int(v) for v in items]
    values = np.array(ints, dtype=np.int64 if all(v < 1 << 63 for v in ints) else np.uint64)
    return _from_buffers(pa, pa.from_numpy_dtype(values.dtype), n, valid, values)


def _from_buffers(pa, dtype, n, valid, *buffers):
    bitmap = None
    if valid is not None and not valid.all():
        bitmap = pa.py_buffer(np.packbits(valid, bitorder="little"))
    return pa.Array.from_buffers(dtype, n, [bitmap, *(pa.py_buffer(np.ascontiguousarray(b)) for b in buffers)])


# --- describe ------------------------------------------------------------------------------


def _library(data):
    module = type(data).__module__ or ""
    return module.partition(".")[0]


def describe(data, by=None, columns=None, *, skipna=True, ddof=0):
    """The count, null count, sum, mean, min, max, population variance and
    standard deviation of every numeric column of ``data`` (or of the
    ``columns`` named), exact to the bit, over all rows or grouped by the
    ``by`` column(s).

    data: a pandas or polars DataFrame, a pyarrow Table, RecordBatch or
    RecordBatchReader, or any object with the Arrow stream interface
    (``__arrow_c_stream__``: DuckDB relations, ...), read batch by batch,
    never concatenated.

    by: a column name or a sequence of names; the groups are the keys
    ``KeyedStreamStats`` takes (missing keys are a group of their own).
    columns: a column name or a sequence of names (integer, floating-point
    or boolean); by default every integer and floating-point column that is
    not a key. skipna (the default): leave out missing values (nulls, NA and
    NaN alike, as pandas' ``isna`` counts them) and count them in
    "null_count", right after "count" (the values that are there); a group
    without values has count 0 and no other statistic (null; NaN in
    pandas). skipna=False: the output of merovant before null counts, a
    missing value counted as NaN in "count" and the statistics, and no
    "null_count". ddof: var and std divide by count - ddof (0: the
    population's, as the accumulators' own; 1: the sample's, as pandas).

    Returns a table of the caller's library (pandas for pandas, polars for
    polars, pyarrow otherwise). Without ``by``: one row per column, with
    the columns "count", "null_count" ... "std" (pandas: indexed by column name). With
    ``by``: one row per key, sorted by key (missing keys last); pandas
    indexes the rows by key and labels the columns (column, statistic),
    polars and pyarrow have the key columns and "<column>_<statistic>".
    The statistics are the bits of ``StreamStats`` (``KeyedStreamStats``
    with ``by``) fed the same columns in the same order.
    """
    from .._inputs.values import ddof_of

    by = names_argument(by, "by")
    columns = names_argument(columns, "columns")
    skipna = bool(skipna)
    ddof = ddof_of(ddof)
    library = _library(data)
    if library in ("pandas", "polars") and type(data).__name__ == "DataFrame":
        kinds = _pandas_kinds(data) if library == "pandas" else _polars_kinds(data)
        summary = Summary(select_columns(kinds, by, columns), by, skipna=skipna)
        summary.add_frame(data)
        summary.ddof = ddof
        return summary.to_pandas() if library == "pandas" else summary.to_polars()
    if library == "polars" and type(data).__name__ == "LazyFrame":
        raise TypeError(
            "data is a polars LazyFrame; collect it first, or pass lazy_frame.collect_batches() "
            "results as a pyarrow RecordBatchReader"
        )
    if library == "pandas" or library == "polars" or hasattr(data, "__arrow_c_stream__") or library == "pyarrow":
        summary = _describe_arrow(data, by, columns, skipna)
        summary.ddof = ddof
        return summary.to_arrow()
    raise TypeError(
        f"data must be a pandas or polars DataFrame, a pyarrow Table, RecordBatch or RecordBatchReader, "
        f"or an object with __arrow_c_stream__, not {type(data).__name__}"
    )


def _describe_arrow(data, by, columns, skipna):
    pa = import_pyarrow()
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        batches, schema = (data.to_batches() if isinstance(data, pa.Table) else [data]), data.schema
    elif isinstance(data, pa.RecordBatchReader):
        batches, schema = data, data.schema
    elif hasattr(data, "__arrow_c_stream__"):
        reader = pa.RecordBatchReader.from_stream(data)
        batches, schema = reader, reader.schema
    else:
        raise TypeError(f"data must be a pyarrow Table, RecordBatch or RecordBatchReader, not {type(data).__name__}")
    summary = Summary(select_columns(_arrow_kinds(pa, schema), by, columns), by, skipna=skipna)
    for batch in batches:
        summary.add_arrow(pa, batch)
    return summary
