"""merovant.describe on tables in memory: the bits of the accumulators fed
the same columns, the caller's library out, the columns it takes and the
errors for those it cannot."""

import numpy as np
import pytest

import merovant
from helpers import bits

pd = pytest.importorskip("pandas")

STATS = ("count", "sum", "mean", "min", "max", "var", "std")
needs_keyed = pytest.mark.skipif(
    not hasattr(merovant, "KeyedStreamStats"), reason="needs merovant.KeyedStreamStats (the keyed type)"
)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(20)
    n = 5_000
    return pd.DataFrame(
        {
            "city": rng.choice(["Oslo", "Lima", "Pune", "Kyiv"], n),
            "x": rng.normal(3.0, 2.0, n),
            "n": rng.integers(-1000, 1000, n),
            "f32": rng.random(n, dtype=np.float32),
            "flag": rng.random(n) < 0.3,
            "note": ["t"] * n,
        }
    )


def norm(result):
    """result() as compared here: None (no value) as NaN, count as int."""
    return bits(
        {s: int(result[s]) if s == "count" else float("nan") if result[s] is None else float(result[s]) for s in STATS}
    )


def expected_rows(frame, columns, batches=1):
    """The statistics of StreamStats fed each column, in `batches` pieces."""
    rows = {}
    for name in columns:
        acc = merovant.StreamStats()
        for part in np.array_split(frame[name].to_numpy(), batches):
            acc.add_values(part)
        rows[name] = norm(acc.result())
    return rows


def rows_of(result):
    """A describe result without keys as {column: {statistic: bits}}."""
    if isinstance(result, pd.DataFrame):
        records = {name: dict(row) for name, row in result.iterrows()}
    elif type(result).__module__.startswith("polars"):
        records = {r["column"]: r for r in result.to_dicts()}
    else:
        records = {r["column"]: r for r in result.to_pylist()}
    return {name: norm(r) for name, r in records.items()}


def polars_of(frame):
    pl = pytest.importorskip("polars")
    return pl.from_pandas(frame)


class ArrowStream:
    """Only the Arrow stream interface, as DuckDB relations offer it."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def arrow_table(frame, chunk):
    pa = pytest.importorskip("pyarrow")
    return pa.Table.from_batches(pa.Table.from_pandas(frame, preserve_index=False).to_batches(chunk))


def duckdb_of(frame):
    duckdb = pytest.importorskip("duckdb")
    return duckdb.from_df(frame)


INPUTS = {
    "pandas": (lambda f: f, "pandas", 1),
    "polars": (polars_of, "polars", 1),
    "arrow table": (lambda f: arrow_table(f, 1_000), "pyarrow", 5),
    "record batch reader": (lambda f: arrow_table(f, 700).to_reader(), "pyarrow", 8),
    "arrow stream": (lambda f: ArrowStream(arrow_table(f, 2_500)), "pyarrow", 2),
    "duckdb relation": (duckdb_of, "pyarrow", 1),
}


@pytest.mark.parametrize("kind", INPUTS)
def test_bits_of_stream_stats_and_the_callers_library(frame, kind):
    make, library, batches = INPUTS[kind]
    result = merovant.describe(make(frame))
    assert type(result).__module__.partition(".")[0] == library
    # Every integer and floating-point column, in table order; bool and text left out.
    assert rows_of(result) == expected_rows(frame, ["x", "n", "f32"], batches)


@pytest.mark.parametrize("kind", ["pandas", "polars", "arrow table"])
def test_columns_named_and_bool(frame, kind):
    make, _, batches = INPUTS[kind]
    result = merovant.describe(make(frame), columns=["flag", "x"])
    expected = expected_rows(frame.assign(flag=frame["flag"].astype(np.float64)), ["flag", "x"], batches)
    assert rows_of(result) == expected
    assert list(rows_of(merovant.describe(make(frame), columns="n"))) == ["n"]


@pytest.mark.parametrize("kind", ["pandas", "polars", "arrow table"])
@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"columns": ["x", "nope"]}, ValueError, r"no column 'nope' \(named in columns\); the columns are: city, x, n"),
        ({"by": "nope"}, ValueError, r"no column 'nope' \(named in by\)"),
        ({"columns": ["note"]}, TypeError, r"column 'note' is .*, not numeric"),
        ({"columns": ["x", "x"]}, ValueError, r"names column 'x' twice"),
        ({"columns": []}, ValueError, r"columns names no column"),
    ],
)
def test_bad_names(frame, kind, kwargs, error, match):
    with pytest.raises(error, match=match):
        merovant.describe(INPUTS[kind][0](frame), **kwargs)


def test_ddof(frame):
    sample = merovant.describe(frame, columns=["x", "n"], ddof=1)
    pandas = frame[["x", "n"]].agg(["var", "std"])
    np.testing.assert_allclose(sample["var"], pandas.loc["var"], rtol=1e-12)
    np.testing.assert_allclose(sample["std"], pandas.loc["std"], rtol=1e-12)
    acc = merovant.StreamStats()
    acc.add_values(frame["x"])
    assert sample.loc["x", "var"] == acc.result(ddof=1)["var"]
    with pytest.raises(ValueError, match="ddof must be 0 or more"):
        merovant.describe(frame, ddof=-1)


def test_no_numeric_columns_and_bad_data(frame):
    with pytest.raises(ValueError, match=r"no numeric columns to describe; the columns are: city \("):
        merovant.describe(frame[["city", "note"]])
    with pytest.raises(TypeError, match="data must be a pandas or polars DataFrame"):
        merovant.describe({"x": [1.0]})


def test_missing_values_skipped_and_counted_unless_kept():
    pa = pytest.importorskip("pyarrow")
    values = [1.5, None, 4.0, float("nan"), 2.0]
    table = pa.table({"x": pa.array(values, pa.float64()), "i": pa.array([1, None, 3, 4, 5], pa.int64())})
    for skipna in (False, True):
        result = rows_of(merovant.describe(table, skipna=skipna))
        for name in ("x", "i"):
            acc = merovant.StreamStats()
            acc.add_values(pd.array(table[name].to_pylist(), dtype="Float64"), skipna=skipna)
            assert result[name] == norm(acc.result())
    counted = merovant.describe(table)
    assert counted.column("count").to_pylist() == [3, 4] and counted.column("null_count").to_pylist() == [2, 1]
    assert "null_count" not in merovant.describe(table, skipna=False).column_names


@needs_keyed
@pytest.mark.parametrize("kind", ["pandas", "polars", "arrow table"])
@pytest.mark.parametrize("by", [["city"], ["city", "k"]])
def test_by_keys_bits_of_keyed_stream_stats(frame, kind, by):
    make, _, _ = INPUTS[kind]
    small = frame.assign(k=frame["n"] % 3)
    result = merovant.describe(make(small), by=by, columns=["x", "n"])
    ks = merovant.KeyedStreamStats(columns=["x", "n"])
    keys = tuple(small[b] for b in by)
    ks.add(keys[0] if len(keys) == 1 else keys, small[["x", "n"]])
    want = ks.to_numpy(sort=True)
    if isinstance(result, pd.DataFrame):
        got = {s: result.loc[:, (slice(None), s)].to_numpy() for s in STATS}
        got_keys = [result.index.get_level_values(i).to_numpy() for i in range(len(by))]
    else:
        table = result.to_pandas() if hasattr(result, "to_pandas") else result
        got = {s: np.stack([table[f"{c}_{s}"].to_numpy() for c in ("x", "n")], axis=1) for s in STATS}
        got_keys = [table[b].to_numpy() for b in by]
    for s in STATS:
        assert got[s].tobytes() == np.asarray(want[s]).tobytes(), s
    want_keys = want["keys"] if isinstance(want["keys"], tuple) else (want["keys"],)
    for mine, theirs in zip(got_keys, want_keys):
        assert [str(v) for v in mine] == [str(v) for v in theirs]
    # Against pandas' own groupby: counts, min and max equal, the rest close.
    grouped = small.groupby(by)[["x", "n"]].agg(["count", "sum", "mean", "min", "max", "var", "std"])
    assert len(grouped) == len(got["count"])
    for j, c in enumerate(("x", "n")):
        assert (grouped[(c, "count")].to_numpy() == got["count"][:, j]).all()
        assert (grouped[(c, "min")].to_numpy() == got["min"][:, j]).all()
        n = got["count"][:, j]
        np.testing.assert_allclose(got["var"][:, j], grouped[(c, "var")].to_numpy() * (n - 1) / n, rtol=1e-12)
        np.testing.assert_allclose(got["mean"][:, j], grouped[(c, "mean")].to_numpy(), rtol=1e-12)


@needs_keyed
def test_missing_keys_last_with_their_type():
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    table = pa.table({"k": pa.array(["b", None, "a", "b"]), "i": pa.array([1, None, 1, 2]), "x": [1.0, 2.0, 3.0, 4.0]})
    by_text = merovant.describe(table, by="k", columns="x")
    assert by_text.column("k").to_pylist() == ["a", "b", None]
    assert by_text.column("x_count").to_pylist() == [1, 2, 1]
    by_int = merovant.describe(pl.from_arrow(table), by="i", columns="x")
    assert by_int["i"].dtype == pl.Int64 and by_int["i"].to_list() == [1, 2, None]
    assert by_int["x_sum"].to_list() == [4.0, 4.0, 2.0]
