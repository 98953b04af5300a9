"""Missing values left out and counted: null_count equals pandas' isna()
per key and column for every input the command and describe take, merged
states count as one run does, a group without values has no statistics in
any output, and --keep-nan gives the output of before."""

import io
import json
import subprocess
import sys

import numpy as np
import pytest

import merovant

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.ipc  # noqa: E402,F401
import pyarrow.parquet as pq  # noqa: E402

needs_keyed = pytest.mark.skipif(
    not hasattr(merovant, "KeyedStreamStats"), reason="needs merovant.KeyedStreamStats (the keyed type)"
)
VALUES = ("x", "n", "z")
SUFFIX = {"parquet": "parquet", "csv": "csv", "json": "ndjson", "ipc": "arrow"}


def run(*args, check=0):
    done = subprocess.run([sys.executable, "-m", "merovant", *map(str, args)], capture_output=True)
    if check is not None:
        assert done.returncode == check, done.stderr.decode()
    return done


def gappy(seed, rows=500):
    """Keys with a missing one, a float column with NaN and nulls (none
    present for the key "dry"), an integer column with nulls, and a float
    column that is all NaN."""
    rng = np.random.default_rng(seed)
    key = rng.choice(["north", "south", "east", "dry", "west"], rows).astype(object)
    key[rng.random(rows) < 0.05] = None
    x = rng.normal(10.0, 3.0, rows)
    x[rng.random(rows) < 0.2] = np.nan
    x_null = (rng.random(rows) < 0.1) | (key == "dry")
    n = rng.integers(-50, 50, rows)
    return pa.table(
        {
            "key": pa.array(key.tolist(), pa.string()),
            "x": pa.array(x, mask=x_null),
            "n": pa.array(n, mask=rng.random(rows) < 0.3),
            "z": pa.array(np.full(rows, np.nan)),
        }
    )


def write(t, path, fmt):
    if fmt == "parquet":
        pq.write_table(t, path, row_group_size=150)
    elif fmt == "csv":
        pacsv.write_csv(t, path)
    elif fmt == "ipc":
        with pa.ipc.new_file(path, t.schema) as writer:
            writer.write_table(t, max_chunksize=170)
    else:  # JSON has no NaN: a missing value is null
        with open(path, "w") as f:
            for row in t.to_pylist():
                f.write(json.dumps({k: None if v != v else v for k, v in row.items()}) + "\n")


@pytest.fixture(scope="module")
def halves():
    return [gappy(1), gappy(2)]


def pandas_counts(frame, by):
    """(null counts, counts) per key (a row each, sorted, missing keys last)
    and value column, or per column without by, as pandas counts them."""
    values = frame[list(VALUES)]
    if by is None:
        return values.isna().sum().to_numpy(), values.notna().sum().to_numpy()
    grouped = values.isna().groupby(frame[by], dropna=False, sort=True)
    nulls = grouped.sum()
    return nulls.to_numpy(), grouped.count().to_numpy() - nulls.to_numpy()


def counts_of(result, by):
    """(null_count, count) of a flat result (pyarrow, or CSV read by pandas)
    as arrays of shape (rows, columns), or (columns,) without by."""
    if by is None:
        return np.asarray(result["null_count"]), np.asarray(result["count"])
    return tuple(np.column_stack([np.asarray(result[f"{c}_{s}"]) for c in VALUES]) for s in ("null_count", "count"))


def read_csv(data):
    return pd.read_csv(io.BytesIO(data), keep_default_na=False, na_values=[""])


@needs_keyed
@pytest.mark.parametrize("fmt", SUFFIX)
@pytest.mark.parametrize("by", [None, "key"])
def test_command_counts_what_pandas_counts(tmp_path, halves, fmt, by):
    for i, half in enumerate(halves):
        write(half, tmp_path / f"part{i}.{SUFFIX[fmt]}", fmt)
    args = ["--by", by] if by else []
    done = run("describe", tmp_path, "--columns", ",".join(VALUES), *args, "--output-format", "csv", "-q")
    whole = pa.concat_tables(halves).to_pandas()
    if fmt == "csv":
        whole["key"] = whole["key"].fillna("")  # CSV writes a null key as an empty field: read back as ""
    nulls, counts = pandas_counts(whole, by)
    got_nulls, got_counts = counts_of(read_csv(done.stdout), by)
    np.testing.assert_array_equal(got_nulls, nulls)
    np.testing.assert_array_equal(got_counts, counts)


def _inputs():
    def polars(t):
        return pytest.importorskip("polars").from_arrow(t)

    return {
        "pandas": lambda t: t.to_pandas(),
        "pandas nullable": lambda t: t.to_pandas(types_mapper=pd.ArrowDtype),
        "polars": polars,
        "arrow table": lambda t: t,
        "arrow stream": lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=130)),
    }


@needs_keyed
@pytest.mark.parametrize("kind", list(_inputs()))
@pytest.mark.parametrize("by", [None, "key"])
def test_describe_counts_what_pandas_counts(halves, kind, by):
    t = pa.concat_tables(halves)
    result = merovant.describe(_inputs()[kind](t), by=by)
    nulls, counts = pandas_counts(t.to_pandas(), by)
    if kind.startswith("pandas"):
        table = result
        got_nulls = table["null_count"] if by is None else table.xs("null_count", axis=1, level="statistic")
        got_counts = table["count"] if by is None else table.xs("count", axis=1, level="statistic")
        got_nulls, got_counts = np.asarray(got_nulls), np.asarray(got_counts)
    else:
        got_nulls, got_counts = counts_of(result.to_pydict() if hasattr(result, "to_pydict") else result, by)
    np.testing.assert_array_equal(got_nulls, nulls)
    np.testing.assert_array_equal(got_counts, counts)
    # The statistics are those of the values that are there.
    whole = t.to_pandas()
    present = whole[whole["key"] == "north"]["x"].dropna() if by else whole["x"].dropna()
    mean = merovant.describe(t, by=by).to_pydict()["x_mean" if by else "mean"]
    assert mean[list(np.unique(whole["key"].dropna())).index("north") if by else 0] == pytest.approx(present.mean())


@needs_keyed
@pytest.mark.parametrize("by", [[], ["--by", "key"]])
def test_merged_states_count_as_one_run(tmp_path, halves, by):
    paths = []
    for i, half in enumerate(halves):
        write(half, tmp_path / f"part{i}.parquet", "parquet")
        paths.append(tmp_path / f"part{i}.parquet")
    key = by[1] if by else None
    whole = counts_of(read_csv(run("describe", *paths, *by, "--output-format", "csv", "-q").stdout), key)
    for i, path in enumerate(paths):
        run("describe", path, *by, "--save-state", tmp_path / f"{i}.state", "-o", tmp_path / f"{i}.csv", "-q")
    merged = run("merge", tmp_path / "0.state", tmp_path / "1.state", "--output-format", "csv").stdout
    for got, want in zip(counts_of(read_csv(merged), key), whole):
        np.testing.assert_array_equal(got, want)
    # A merged state saved again, and merged once more, still counts each row once.
    run("merge", tmp_path / "0.state", tmp_path / "1.state", "--save-state", tmp_path / "both.state", "-o", "/dev/null")
    again = read_csv(run("merge", tmp_path / "both.state", tmp_path / "0.state", "--output-format", "csv").stdout)
    nulls, _ = pandas_counts(pa.concat_tables([*halves, halves[0]]).to_pandas(), key)
    np.testing.assert_array_equal(counts_of(again, key)[0], nulls)


@needs_keyed
def test_a_group_without_values_in_every_format(tmp_path):
    t = pa.table({"k": ["a", "a", "b"], "x": pa.array([np.nan, None, 2.0]), "y": [1.0, 2.0, 3.0]})
    pq.write_table(t, tmp_path / "in.parquet")

    def out(*args):
        return run("describe", tmp_path / "in.parquet", "--by", "k", "-q", *args).stdout

    table = out().decode().split("\n\n")[0].splitlines()
    assert table[:2] == ["x", "k  count  null_count  sum  mean  min  max  var  std"]
    assert table[3:] == [
        "a      0           2    -     -    -    -    -    -",
        "b      1           0  2.0   2.0  2.0  2.0  0.0  0.0",
    ]
    assert out("--output-format", "csv").decode().splitlines()[1].startswith("a,0,2,,,,,,,2,0,3.0,1.5,")
    row = json.loads(out("--output-format", "json"))[0]
    assert row["x_count"] == 0 and row["x_null_count"] == 2
    assert [row[f"x_{s}"] for s in ("sum", "mean", "min", "max", "var", "std")] == [None] * 6
    run("describe", tmp_path / "in.parquet", "--by", "k", "-o", tmp_path / "out.parquet", "-q")
    for result in (pq.read_table(tmp_path / "out.parquet"), merovant.describe(t, by="k")):
        assert result.schema.field("x_null_count").type == pa.int64()
        assert result.column("x_sum").to_pylist() == [None, 2.0] and result.column("x_std").null_count == 1
        assert result.column("y_sum").null_count == 0
    frame = merovant.describe(t.to_pandas(), by="k")
    assert frame.loc["a", "x"].drop(["count", "null_count"]).isna().all()  # pandas spells it NaN
    polars = pytest.importorskip("polars")
    assert merovant.describe(polars.from_arrow(t), by="k")["x_mean"].to_list() == [None, 2.0]
    # Without keys too: a column with no values.
    empty = merovant.describe(t.slice(0, 2), columns="x").to_pylist()[0]
    assert empty["count"] == 0 and empty["null_count"] == 2 and empty["sum"] is None and empty["mean"] is None


@needs_keyed
@pytest.mark.parametrize("by", [[], ["--by", "k"]])
def test_keep_nan_is_the_output_and_state_of_before(tmp_path, by):
    t = pa.table({"k": ["a", "a", "b"], "x": pa.array([np.nan, None, 2.0])})
    pq.write_table(t, tmp_path / "in.parquet")
    kept = run("describe", tmp_path / "in.parquet", *by, "--keep-nan", "-q", "--output-format", "csv")
    assert "null_count" not in kept.stdout.decode()
    want = ["x,3,nan,nan,2.0,2.0,nan,nan"] if not by else ["a,2,nan,nan,nan,nan,nan,nan", "b,1,2.0,2.0,2.0,2.0,0.0,0.0"]
    assert kept.stdout.decode().splitlines()[1:] == want
    state, counted = tmp_path / "kept.state", tmp_path / "counted.state"
    run("describe", tmp_path / "in.parquet", *by, "--keep-nan", "--save-state", state, "-o", "/dev/null")
    run("describe", tmp_path / "in.parquet", *by, "--save-state", counted, "-o", "/dev/null")
    assert state.read_bytes()[4:6] == b"\x01\x00" and counted.read_bytes()[4:6] == b"\x02\x00"
    assert (
        run("merge", state, state, "--output-format", "csv").stdout.decode().splitlines()[0]
        == (kept.stdout.decode().splitlines()[0])
    )
    mixed = run("merge", counted, state, check=1).stderr.decode()
    assert mixed == (
        f"merovant: {state}: counts them as NaN (saved with --keep-nan, or by a merovant before null counts), "
        f"but {counted} counts missing values in null_count; merge states saved the same way\n"
    )


def test_describe_keep_nan_and_old_argument():
    t = pa.table({"x": pa.array([1.0, None, np.nan, 4.0])})
    assert merovant.describe(t).column_names[:3] == ["column", "count", "null_count"]
    assert merovant.describe(t, skipna=True).equals(merovant.describe(t))
    old = merovant.describe(t, skipna=False)
    assert old.column_names == ["column", "count", "sum", "mean", "min", "max", "var", "std"]
    assert old.column("count").to_pylist() == [4] and np.isnan(old.column("mean").to_pylist()[0])


@needs_keyed
@pytest.mark.parametrize(
    "header, message",
    [
        ({"columns": ["x"], "by": None}, "its header does not give its rows"),
        ({"columns": ["x"], "by": None, "rows": -1}, "its header does not give its rows"),
        ({"columns": ["x"], "by": None, "rows": 1}, "its header gives fewer rows than its states count"),
    ],
)
def test_state_rows_checked(tmp_path, header, message):
    import struct

    from merovant import StreamStats, dumps

    acc = StreamStats()
    acc.add_values([1.0, 2.0])
    head = json.dumps(header).encode()
    state = dumps(acc)
    path = tmp_path / "bad.state"
    path.write_bytes(struct.pack("<4sHHI", b"MRVD", 2, 0, len(head)) + head + struct.pack("<Q", len(state)) + state)
    assert run("merge", path, check=1).stderr.decode() == f"merovant: {path}: not a merovant state: {message}\n"
