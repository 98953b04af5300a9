"""The command's writers: CSV, JSON and the aligned table built in C++
against the text the Python rules give (repr of every double, str of keys,
the csv module's minimal quoting, an empty field for null and "" for the
empty string; json.dumps of each row; padding to the widest cell), and the
Arrow read-out of str keys straight from the table's bytes."""

import json
import math
import re

import numpy as np
import pyarrow as pa
import pytest

from merovant._files.describe import Summary
from merovant._files.output import to_csv, to_json, to_parquet, to_table

_QUOTED = re.compile('[,"\r\n]')


def _reference_csv(summary):
    def quote(cell):
        return '"' + cell.replace('"', '""') + '"' if not cell or _QUOTED.search(cell) else cell

    def cell(value, gap):
        if value is None or gap:
            return ""
        if isinstance(value, float):
            return repr(value)
        if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
            return str(value)
        if isinstance(value, bytes):
            value = value.decode("utf-8", "backslashreplace")
        if isinstance(value, np.datetime64):
            value = None if np.isnat(value) else str(value)
            return "" if value is None else quote(value)
        return quote(str(value))

    table = summary.flat_table()
    lines = [",".join(quote(name) for name, _, _ in table)]
    columns = []
    for _, array, missing in table:
        values = list(array) if array.dtype.kind == "M" else array.tolist()
        gaps = [False] * len(values) if missing is None else missing.tolist()
        columns.append([cell(v, g) for v, g in zip(values, gaps)])
    lines += [",".join(row) for row in zip(*columns)]
    return ("\n".join(lines) + "\n").encode()


def _python_values(array):
    # The cells as Python values, as the writers were written in Python.
    if array.dtype.kind == "M":
        return [None if np.isnat(v) else str(v) for v in array]
    return [v.decode("utf-8", "backslashreplace") if isinstance(v, bytes) else v for v in array.tolist()]


def _reference_json(summary):
    def value(v):
        return None if isinstance(v, float) and not math.isfinite(v) else v

    table = summary.flat_table()
    columns = []
    for _, array, missing in table:
        values = _python_values(array)
        if missing is not None:
            values = [None if gap else v for v, gap in zip(values, missing.tolist())]
        columns.append(values)
    names = [name for name, _, _ in table]
    rows = [dict(zip(names, map(value, row))) for row in zip(*columns)]
    lines = ",\n".join("  " + json.dumps(row, ensure_ascii=False) for row in rows)
    return ("[\n" + lines + "\n]\n" if rows else "[]\n").encode()


def _reference_table(summary):
    blanks = summary.skipna

    def text(v, gap):
        return "-" if gap else "null" if v is None else repr(v) if isinstance(v, float) else str(v)

    def aligned(triples):
        values = [_python_values(a) for _, a, _ in triples]
        gaps = [[False] * len(v) if m is None or not blanks else m.tolist() for v, (_, _, m) in zip(values, triples)]
        cells = [[text(v, g) for v, g in zip(vs, gs)] for vs, gs in zip(values, gaps)]
        header = [name for name, _, _ in triples]
        widths = [max([len(h)] + [len(c) for c in col]) for h, col in zip(header, cells)]
        numeric = [
            bool(vs) and all(g or isinstance(v, (int, float)) and not isinstance(v, bool) for v, g in zip(vs, gs))
            for vs, gs in zip(values, gaps)
        ]

        def line(row):
            return "  ".join(v.rjust(w) if n else v.ljust(w) for v, w, n in zip(row, widths, numeric)).rstrip()

        out = [line(header), line(["-" * w for w in widths])] + [line(r) for r in zip(*cells)]
        return "\n".join(out) + "\n"

    table = summary.flat_table()
    if summary.by is None:
        return aligned(table).encode()
    n_keys, width = len(summary.by), len(summary.statistics)
    blocks = []
    for j, column in enumerate(summary.columns):
        stats = [(s, a, m) for s, (_, a, m) in zip(summary.statistics, table[n_keys + j * width :][:width])]
        blocks.append(f"{column}\n" + aligned(table[:n_keys] + stats))
    return "\n".join(blocks).encode()


def _keys(kind, n):
    rng = np.random.default_rng(7)
    pick = rng.integers(0, 40, n)
    if kind == "str":
        words = ["plain", "", "a,b", 'say "x"', "two\nlines", "cr\r", "ünï", " pad ", None]
        return pa.array([words[i % len(words)] if i < 9 else f"k{i}" for i in pick], type=pa.string())
    if kind == "large_str":
        return pa.array([None if i == 3 else f"key {i}" for i in pick], type=pa.large_string())
    if kind == "bytes":
        return pa.array([None if i == 3 else b"\xff," + bytes([65 + i % 26]) for i in pick], type=pa.binary())
    if kind == "int_missing":
        return pa.array([None if i == 3 else int(i) - 20 for i in pick], type=pa.int64())
    if kind == "int32":
        return pa.array((pick - 20).astype(np.int32))
    if kind == "uint64":
        return pa.array(np.uint64(2**64 - 1) - pick.astype(np.uint64))
    if kind == "bool":
        return pa.array([None if i == 3 else bool(i % 2) for i in pick], type=pa.bool_())
    return pa.array((pick * 86_400_000_000).astype("datetime64[us]"), type=pa.timestamp("us"))


@pytest.mark.parametrize("kind", ["str", "large_str", "bytes", "int_missing", "int32", "uint64", "bool", "datetime"])
@pytest.mark.parametrize("skipna", [True, False])
def test_csv_json_and_table_bytes_are_those_of_the_python_rules(kind, skipna):
    n = 2000
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1e3, n) * 10.0 ** rng.integers(-8, 20, n)
    values[rng.random(n) < 0.2] = np.nan  # and a group without values
    values[np.asarray(_keys(kind, n).to_pylist(), dtype=object) == _keys(kind, n)[0].as_py()] = np.nan
    batch = pa.record_batch({"k": _keys(kind, n), "x": values, "n": rng.integers(-5, 5, n)})
    summary = Summary(("x", "n"), ("k",), skipna=skipna)
    summary.add_arrow(pa, batch)
    assert to_csv(summary) == _reference_csv(summary)
    assert to_json(summary) == _reference_json(summary)
    assert to_table(summary) == _reference_table(summary)


def test_composite_keys_and_every_format_read_back():
    n = 500
    rng = np.random.default_rng(5)
    names = np.array(["b", "", "a,", None], dtype=object)[rng.integers(0, 4, n)]
    batch = pa.record_batch(
        {"s": pa.array(names.tolist(), type=pa.string()), "i": rng.integers(0, 3, n), "x": rng.random(n)}
    )
    summary = Summary(("x",), ("s", "i"))
    summary.add_arrow(pa, batch)
    assert to_csv(summary) == _reference_csv(summary)
    # The Arrow table's str keys, built from the table's bytes, equal the
    # NumPy read-out's.
    import pyarrow.parquet as pq

    back = pq.read_table(pa.BufferReader(to_parquet(summary)))
    keys = summary.arrays()[0]
    assert back.column("s").to_pylist() == keys[0].tolist()
    assert back.column("i").to_pylist() == keys[1].tolist()
    assert [list(r.values())[:2] for r in json.loads(to_json(summary))] == [
        list(k) for k in zip(keys[0].tolist(), keys[1].tolist())
    ]
    assert b"a," in to_table(summary)
