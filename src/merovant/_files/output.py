"""The command line's results: an aligned table for reading, CSV, JSON or
Parquet for programs. CSV and JSON write every double as the shortest text
that reads back to the same bits; JSON writes NaN and infinities as null.
A statistic without a value (of a group without values) is an empty field
in CSV, null in JSON and Parquet and a dash in the table.
"""

import json
import os
import re

import numpy as np

from .. import _bridge
from .._common import import_pyarrow
from .._inputs.keys import TextKeys

OUTPUT_FORMATS = ("table", "csv", "json", "parquet")
_SUFFIXES = {".csv": "csv", ".json": "json", ".parquet": "parquet", ".pq": "parquet", ".txt": "table"}


def format_for(path, chosen):
    """The output format: the one chosen, else the output file's suffix;
    the table on standard output, a terminal, a device or a pipe; None for
    a file whose suffix says none."""
    if chosen:
        return chosen
    if not path or (os.path.exists(path) and not os.path.isfile(path)):
        return "table"
    return _SUFFIXES.get(os.path.splitext(path.lower())[1])


def _python(array):
    """A result column as a list of Python values: numbers, str (dates in
    ISO form, bytes decoded), None for a missing key."""
    if isinstance(array, TextKeys):
        return array.tolist()
    array = np.asarray(array)
    if array.dtype.kind in "iuf":
        return array.tolist()  # Python ints and floats, the same doubles
    if array.dtype.kind == "M":
        return [None if np.isnat(v) else str(v) for v in array]
    values = array.tolist()
    return [v.decode("utf-8", "backslashreplace") if isinstance(v, bytes) else v for v in values]


def _text(value, missing=""):
    if value is None:
        return missing
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _text_column(items, *flag):
    """Text cells (None for null) as offsets, bytes and null flags."""
    encoded = [b"" if v is None else v.encode("utf-8", "surrogatepass") for v in items]
    offsets = np.zeros(len(items) + 1, dtype=np.int64)
    np.cumsum([len(b) for b in encoded], out=offsets[1:])
    nulls = np.array([v is None for v in items], dtype=np.uint8)
    return (offsets, np.frombuffer(b"".join(encoded), dtype=np.uint8), None if flag else nulls, *flag)


def _row_column(array, missing=None, json_text=False):
    """A result column as _bridge.csv_rows and json_rows take it: float64
    and int64 numbers and str keys from their buffers (a result has a row
    per key, so this is the bulk of it), other keys (dates, bytes, bools,
    integers with a missing key among them) as their text, or for JSON as
    ready JSON; an empty field (JSON: null) where a statistic is
    ``missing`` (count 0) or a key is null."""
    if isinstance(array, TextKeys):
        return array.offsets, array.data, array.missing
    array = np.asarray(array)
    if array.dtype.kind == "f":
        return array.astype(np.float64, copy=False), missing
    if array.dtype.kind == "i" or array.dtype.kind == "u" and array.dtype.itemsize < 8:
        return array.astype(np.int64, copy=False), missing
    if json_text:
        return _text_column([json.dumps(v, ensure_ascii=False) for v in _python(array)], "json")
    return _text_column([None if v is None else _text(v) for v in _python(array)])


_QUOTED = re.compile('[,"\r\n]')


def _quote(cell):
    # The csv module's minimal quoting, and the empty string besides.
    return '"' + cell.replace('"', '""') + '"' if not cell or _QUOTED.search(cell) else cell


def to_csv(summary):
    """CSV with a header line; a null as an empty field, the empty string
    as ``""``."""
    table = summary.flat_table(text_keys=True)
    header = ",".join(_quote(name) for name, _, _ in table) + "\n"
    return _bridge.csv_rows([_row_column(array, missing) for _, array, missing in table], header.encode())


def to_json(summary):
    """A list of objects, one a line, as json.dumps writes each row; null
    for a null key, a statistic without a value, NaN and infinities."""
    table = summary.flat_table(text_keys=True)
    names = [(json.dumps(name, ensure_ascii=False) + ": ").encode() for name, _, _ in table]
    return _bridge.json_rows([_row_column(array, missing, json_text=True) for _, array, missing in table], names)


def to_parquet(summary):
    pa = import_pyarrow()
    import pyarrow.parquet as pq

    sink = pa.BufferOutputStream()
    pq.write_table(summary.to_arrow(), sink)
    return sink.getvalue().to_pybytes()


def _table_column(array, missing):
    """A result column as _bridge.table_rows takes it, and whether it is
    aligned as numbers (every value an int or a float, or none)."""
    if isinstance(array, TextKeys):
        return (array.offsets, array.data, array.missing), False
    kind = np.asarray(array).dtype.kind
    if kind in "fi" or kind == "u" and np.asarray(array).dtype.itemsize < 8:
        return _row_column(array, missing), True
    values = _python(array)
    numeric = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)
    return _text_column([None if v is None else _text(v) for v in values]), numeric


def _aligned(triples, blanks):
    """Text columns: names and keys to the left, numbers to the right; a
    statistic without a value as "-" where ``blanks``."""
    columns, numeric = zip(*(_table_column(a, m if blanks else None) for _, a, m in triples))
    return _bridge.table_rows(list(columns), [name.encode() for name, _, _ in triples], list(numeric))


def to_table(summary):
    # Before null counts the table printed such a statistic as nan.
    table = summary.flat_table(text_keys=True)
    if summary.by is None:
        return _aligned(table, summary.skipna)
    # One block per value column: the keys and its statistics.
    n_keys, width = len(summary.by), len(summary.statistics)
    keys = table[:n_keys]
    blocks = []
    for j, column in enumerate(summary.columns):
        stats = table[n_keys + j * width : n_keys + (j + 1) * width]
        header = [
            (name, a, m) for (_, a, m), name in zip(keys + stats, [n for n, _, _ in keys] + list(summary.statistics))
        ]
        blocks.append(f"{column}\n".encode() + _aligned(header, summary.skipna))
    return b"\n".join(blocks)


WRITERS = {"table": to_table, "csv": to_csv, "json": to_json, "parquet": to_parquet}
