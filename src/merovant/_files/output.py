"""The command line's results: an aligned table for reading, CSV, JSON or
Parquet for programs. CSV and JSON write every double as the shortest text
that reads back to the same bits; JSON writes NaN and infinities as null.
A statistic without a value (of a group without values) is an empty field
in CSV, null in JSON and Parquet and a dash in the table.
"""

import json
import math
import os
import re

import numpy as np

from .._common import import_pyarrow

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
    array = np.asarray(array)
    if array.dtype.kind in "iuf":
        return array.tolist()  # Python ints and floats, the same doubles
    if array.dtype.kind == "M":
        return [None if np.isnat(v) else str(v) for v in array]
    values = array.tolist()
    return [v.decode("utf-8", "backslashreplace") if isinstance(v, bytes) else v for v in values]


class _Missing:
    """A statistic without a value, in the rows of the table and JSON."""

    def __repr__(self):
        return "-"


MISSING = _Missing()


def _columns(summary, blanks=True):
    """(name, values) of the result, MISSING where a statistic has no value
    (where ``blanks``)."""
    columns = []
    for name, array, missing in summary.flat_table():
        values = _python(array)
        if blanks and missing is not None:
            for i in np.flatnonzero(missing).tolist():
                values[i] = MISSING
        columns.append((name, values))
    return columns


def _text(value, missing=""):
    if value is None:
        return missing
    if value is MISSING:
        return "-"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _cells(array, missing=None):
    """A result column as CSV cells: numbers by one conversion for the whole
    column (a result has a row per key, so this is the bulk of it), an empty
    field where a statistic is ``missing`` (count 0) or a key is null, and
    the empty string quoted (``""``) so that it reads back apart from null."""
    array = np.asarray(array)
    if array.dtype.kind in "iuf":
        cells = list(map(float.__repr__ if array.dtype.kind == "f" else int.__repr__, array.tolist()))
        if missing is not None:
            for i in np.flatnonzero(missing).tolist():
                cells[i] = ""
        return cells
    return ["" if v is None else _quote(_text(v)) for v in _python(array)]


_QUOTED = re.compile('[,"\r\n]')


def _quote(cell):
    # The csv module's minimal quoting, and the empty string besides.
    return '"' + cell.replace('"', '""') + '"' if not cell or _QUOTED.search(cell) else cell


def to_csv(summary):
    """CSV with a header line; a null as an empty field, the empty string
    as ``""``."""
    table = summary.flat_table()
    columns = [_cells(array, missing) for _, array, missing in table]
    lines = [",".join(_quote(name) for name, _, _ in table)]
    lines += [",".join(row) for row in zip(*columns)]
    return ("\n".join(lines) + "\n").encode()


def _json_value(value):
    if value is MISSING or isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def to_json(summary):
    columns = _columns(summary)
    names = [name for name, _ in columns]
    rows = [dict(zip(names, map(_json_value, row))) for row in zip(*(values for _, values in columns))]
    lines = ",\n".join("  " + json.dumps(row, ensure_ascii=False) for row in rows)
    return ("[\n" + lines + "\n]\n" if rows else "[]\n").encode()


def to_parquet(summary):
    pa = import_pyarrow()
    import pyarrow.parquet as pq

    sink = pa.BufferOutputStream()
    pq.write_table(summary.to_arrow(), sink)
    return sink.getvalue().to_pybytes()


def _aligned(header, rows):
    """Text columns: names and keys to the left, numbers to the right."""
    cells = [[_text(v, "null") for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(header)]
    numeric = [
        bool(rows)
        and all(isinstance(row[i], (int, float)) and not isinstance(row[i], bool) or row[i] is MISSING for row in rows)
        for i in range(len(header))
    ]

    def line(values):
        return "  ".join(v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)).rstrip()

    out = [line(header), line(["-" * w for w in widths])]
    out += [line(r) for r in cells]
    return "\n".join(out) + "\n"


def to_table(summary):
    # Before null counts the table printed such a statistic as nan.
    columns = _columns(summary, summary.skipna)
    if summary.by is None:
        header = [name for name, _ in columns]
        return _aligned(header, list(zip(*(values for _, values in columns)))).encode()
    # One block per value column: the keys and its statistics.
    n_keys, width = len(summary.by), len(summary.statistics)
    keys = columns[:n_keys]
    blocks = []
    for j, column in enumerate(summary.columns):
        stats = columns[n_keys + j * width : n_keys + (j + 1) * width]
        header = [name for name, _ in keys] + list(summary.statistics)
        rows = list(zip(*(values for _, values in keys + stats)))
        blocks.append(f"{column}\n" + _aligned(header, rows))
    return "\n".join(blocks).encode()


WRITERS = {"table": to_table, "csv": to_csv, "json": to_json, "parquet": to_parquet}
