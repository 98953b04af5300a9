"""_bridge.csv_rows: CSV text built in C++, doubles byte for byte as repr()
writes them, text quoted as the csv module's minimal quoting does."""

import csv
import io
import math
import struct

import numpy as np
import pytest

from merovant import _bridge


def _floats_corpus():
    rng = np.random.default_rng(20270105)
    # Random bit patterns reach every exponent and every digit count.
    bits = rng.integers(0, 2**64, size=200_000, dtype=np.uint64, endpoint=False)
    values = [bits.view(np.float64)]
    # Powers of ten and their neighbours on both sides, and the layout's
    # thresholds (1e-4 and 1e16) among them.
    tens = np.array([10.0**e for e in range(-323, 309)] + [float(f"1e{e}") for e in range(-323, 309)])
    values += [tens, np.nextafter(tens, 0.0), np.nextafter(tens, np.inf), -tens]
    # Subnormals, the extremes, signed zeros, whole numbers near 2**53, the
    # digit counts from 1 to 17 and values written with few digits.
    special = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308]
    special += [math.inf, -math.inf, math.nan, -math.nan, 9007199254740993.0, 9999999999999998.0, 1e16 - 2]
    special += [0.1, 0.2, 0.30000000000000004, 1 / 3, 2 / 3, 123456789.0, 0.000123, 1.5e-4, 9.999e-5]
    values.append(np.array(special))
    values.append(rng.integers(-(10**6), 10**6, size=20_000) / 10.0 ** rng.integers(0, 20, size=20_000))
    values.append(np.ldexp(rng.random(20_000), rng.integers(-1074, 1024, size=20_000)))
    return np.concatenate(values)


def test_doubles_are_repr_byte_for_byte():
    x = _floats_corpus()
    expected = "".join(f"{float.__repr__(v)}\n" for v in x.tolist()).encode()
    assert _bridge.csv_rows([(x, None)], b"") == expected
    # Through a stride, as a column of a 2-D statistics array is.
    grid = np.stack([x, -x], axis=1)
    expected = "".join(f"{float.__repr__(a)},{float.__repr__(b)}\n" for a, b in grid.tolist()).encode()
    assert _bridge.csv_rows([(grid[:, 0], None), (grid[:, 1], None)], b"") == expected


def _text_column(items):
    encoded = [b"" if v is None else v.encode("utf-8", "surrogatepass") for v in items]
    offsets = np.zeros(len(items) + 1, dtype=np.int64)
    np.cumsum([len(b) for b in encoded], out=offsets[1:])
    nulls = np.array([v is None for v in items], dtype=np.uint8)
    return offsets, np.frombuffer(b"".join(encoded), dtype=np.uint8), nulls


def test_text_quoted_as_the_csv_module_does_and_null_apart_from_empty():
    keys = ["plain", "", None, "a,b", 'say "hi"', "two\nlines", "cr\r", "ünï", " space ", "'", "tab\t"]
    counts = np.arange(len(keys), dtype=np.int64) - 3
    means = np.linspace(-1.0, 1.0, len(keys))
    empty = np.zeros(len(keys), dtype=bool)
    empty[1] = True
    text = _bridge.csv_rows([_text_column(keys), (counts, None), (means, empty)], b"").decode()
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    for key, count, mean, gap in zip(keys, counts.tolist(), means.tolist(), empty):
        writer.writerow(["" if key is None else key, count, "" if gap else repr(mean)])
    # The csv module leaves the empty string bare: the writer quotes it, so
    # that it reads back apart from null.
    assert text == buffer.getvalue().replace("\n,-2,\n", '\n"",-2,\n', 1)
    rows = list(csv.reader(io.StringIO(text)))
    assert [r[0] for r in rows] == ["" if k is None else k for k in keys]


def test_empty_result_and_refusals():
    assert _bridge.csv_rows([], b"a\n") == b"a\n"
    assert _bridge.csv_rows([(np.empty(0), None)], b"") == b""
    assert _bridge.json_rows([(np.empty(0), None)], [b'"a": ']) == b"[]\n"
    with pytest.raises(ValueError, match="differ in length"):
        _bridge.csv_rows([(np.zeros(2), None), (np.zeros(3), None)], b"")
    with pytest.raises(TypeError, match="wrong item type"):
        _bridge.csv_rows([(np.zeros(2, dtype=np.float32), None)], b"")
    with pytest.raises(ValueError, match="a name for each column"):
        _bridge.json_rows([(np.zeros(2), None)], [])
    offsets, data, _ = _text_column(["ab", "c"])
    offsets[1] = 99
    with pytest.raises(ValueError, match="offsets"):
        _bridge.csv_rows([(offsets, data, None)], b"")


def test_large_result_joined_in_row_order():
    # Enough rows for many pieces on the pool: each piece's text in its place.
    x = np.arange(300_000, dtype=np.float64) / 7.0
    ids = np.arange(300_000, dtype=np.int64)
    text = _bridge.csv_rows([(ids, None), (x, None)], b"head\n")
    assert text == b"head\n" + "".join(f"{i},{v!r}\n" for i, v in zip(ids.tolist(), x.tolist())).encode()


def test_every_nan_is_nan():
    # Every NaN is "nan", whatever its sign and payload.
    nans = np.array([struct.unpack("<d", struct.pack("<Q", b))[0] for b in (0x7FF0000000000001, 0xFFF8000000000000)])
    assert _bridge.csv_rows([(nans, None)], b"") == b"nan\nnan\n"


def test_json_rows_are_those_of_json_dumps():
    import json

    keys = ["plain", "", None, 'q"uote', "back\\slash", "ctl\x01\x1f\x7f", "\n\r\t\b\f", "ünï €", "</script>"]
    n = len(keys)
    x = np.array([1.5, math.nan, math.inf, -math.inf, -0.0, 1e16, 1e-5, 5e-324, 0.1])
    counts = np.arange(n, dtype=np.int64) * -7
    gaps = np.zeros(n, dtype=bool)
    gaps[2] = True
    flags = [json.dumps(v) for v in [True, False, None, 1, 2**64 - 1, "d", True, False, None]]
    names = ["key", "x_mean", 'n "count"', "flag"]
    columns = [_text_column(keys), (x, gaps), (counts, None), (*_text_column(flags)[:2], None, "json")]
    text = _bridge.json_rows(columns, [(json.dumps(a, ensure_ascii=False) + ": ").encode() for a in names])
    rows = []
    for i in range(n):
        value = None if gaps[i] or not math.isfinite(x[i]) else float(x[i])
        rows.append(dict(zip(names, [keys[i], value, int(counts[i]), json.loads(flags[i])])))
    expected = "[\n" + ",\n".join("  " + json.dumps(r, ensure_ascii=False) for r in rows) + "\n]\n"
    assert text == expected.encode()
