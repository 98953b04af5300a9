"""The merovant command as a subprocess on small generated files of every
format: paths, globs and directories, the output against describe in memory
and pandas, saved states merged, the same bytes on 1 and 16 threads, and a
one-line message with a non-zero exit for every bad input."""

import io
import json
import os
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

pytestmark = pytest.mark.slow
STATS = ("count", "sum", "mean", "min", "max", "var", "std")
needs_keyed = pytest.mark.skipif(
    not hasattr(merovant, "KeyedStreamStats"), reason="needs merovant.KeyedStreamStats (the keyed type)"
)
N = 3_000


def run(*args, check=None):
    done = subprocess.run([sys.executable, "-m", "merovant", *map(str, args)], capture_output=True)
    if check is not None:
        assert done.returncode == check, done.stderr.decode()
    return done


def table(seed):
    rng = np.random.default_rng(seed)
    return pa.table(
        {
            "key": pa.array(rng.choice(["north", "south", "east", "west", "up"], N)),
            "day": pa.array(np.datetime64("2026-01-01") + rng.integers(0, 5, N).astype("timedelta64[D]")),
            "x": rng.normal(10.0, 3.0, N),
            "n": rng.integers(-50, 50, N),
            "label": pa.array(["z"] * N),
        }
    )


def write(t, path, fmt):
    if fmt == "parquet":
        pq.write_table(t, path, row_group_size=700)
    elif fmt == "csv":
        pacsv.write_csv(t, path)
    elif fmt == "ipc":
        with pa.ipc.new_file(path, t.schema) as writer:  # the IPC file (Feather v2) format
            writer.write_table(t, max_chunksize=900)
    elif fmt == "stream":  # an Arrow IPC stream: read in order, cut into runs of rows
        with pa.ipc.new_stream(path, t.schema) as writer:
            writer.write_table(t, max_chunksize=1000)
    else:
        with open(path, "w") as f:
            for row in t.to_pylist():
                f.write(json.dumps({k: str(v) if k == "day" else v for k, v in row.items()}) + "\n")


SUFFIX = {"parquet": "parquet", "csv": "csv", "ipc": "arrow", "json": "jsonl", "stream": "arrows"}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """For each format, a folder with two files (halves of the data) and the
    data in memory."""
    root = tmp_path_factory.mktemp("files")
    halves = [table(1), table(2)]
    for fmt, suffix in SUFFIX.items():
        (root / fmt).mkdir()
        for i, half in enumerate(halves):
            write(half, root / fmt / f"part{i}.{suffix}", fmt)
    return root, pa.concat_tables(halves)


def csv_result(done):
    return pacsv.read_csv(pa.py_buffer(done.stdout)).to_pandas()


def assert_close(got, want, exact=("count", "min", "max")):
    """count, min and max equal; the rest within 1e-12 relative."""
    assert list(got.columns) == list(want.columns)
    for name in got.columns:
        g, w = got[name].to_numpy(), want[name].to_numpy()
        if g.dtype.kind in "if" and not any(name.endswith(s) for s in exact):
            np.testing.assert_allclose(g, w, rtol=1e-12, err_msg=name)
        else:
            assert (g == w).all() or (g.astype(str) == w.astype(str)).all(), name


@pytest.mark.parametrize("fmt", SUFFIX)
def test_each_format_matches_describe_in_memory(data, fmt):
    root, whole = data
    done = run(
        "describe",
        root / fmt / f"part0.{SUFFIX[fmt]}",
        root / fmt / f"part1.{SUFFIX[fmt]}",
        "--output-format",
        "csv",
        check=0,
    )
    want = merovant.describe(whole.select(["x", "n"])).to_pandas()
    assert_close(csv_result(done), want)
    assert done.stderr == b""  # no progress bar off a terminal


def test_one_piece_gives_the_bits_of_describe(data, tmp_path):
    root, whole = data
    path = tmp_path / "one.parquet"
    pq.write_table(whole, path)  # one row group: one piece
    got = csv_result(run("describe", path, "--output-format", "csv", check=0))
    want = merovant.describe(whole).to_pandas()
    for s in STATS:
        assert got[s].to_numpy().tobytes() == want[s].to_numpy().tobytes()


@pytest.mark.parametrize(
    "paths",
    [
        ["{root}/parquet"],  # a directory
        ["{root}/parquet/part*.parquet"],  # a glob
        ["{root}/parquet/part0.parquet", "{root}/parquet/part1.parquet"],
        ["{root}/parquet/part0.parquet", "{root}/csv/part1.csv"],  # formats mixed
    ],
)
def test_paths(data, paths):
    root, _ = data
    reference = csv_result(run("describe", root / "parquet", "--output-format", "csv", check=0))
    got = csv_result(run("describe", *[p.format(root=root) for p in paths], "--output-format", "csv", check=0))
    assert_close(got, reference)


def test_threads_give_the_same_bytes(data, tmp_path):
    root, _ = data
    outputs = []
    for threads in (1, 16):
        state = tmp_path / f"t{threads}.state"
        done = run(
            "describe",
            root / "parquet",
            root / "csv",
            root / "stream",
            "--piece-rows",
            257,
            "--piece-bytes",
            2000,
            "--threads",
            threads,
            "--output-format",
            "json",
            "--save-state",
            state,
            check=0,
        )
        outputs.append((done.stdout, state.read_bytes()))
    assert outputs[0] == outputs[1]


def test_saved_halves_merged_agree_with_one_run(data, tmp_path):
    root, _ = data
    for i in (0, 1):
        run(
            "describe",
            root / "csv" / f"part{i}.csv",
            "--save-state",
            tmp_path / f"h{i}.state",
            "--output",
            tmp_path / f"h{i}.csv",
            check=0,
        )
    merged = csv_result(run("merge", tmp_path / "h0.state", tmp_path / "h1.state", "--output-format", "csv", check=0))
    assert_close(merged, csv_result(run("describe", root / "csv", "--output-format", "csv", check=0)))
    # The summary written next to the state is the state's own result.
    alone = run("merge", tmp_path / "h0.state", "--output-format", "csv", check=0)
    assert alone.stdout == (tmp_path / "h0.csv").read_bytes()
    # The divisor is the result's, not the state's.
    sample = csv_result(run("merge", tmp_path / "h0.state", "--ddof", 1, "--output-format", "csv", check=0))
    n = sample["count"].to_numpy()
    np.testing.assert_allclose(sample["var"] * (n - 1) / n, pd.read_csv(tmp_path / "h0.csv")["var"], rtol=1e-12)


def test_output_formats_agree(data, tmp_path):
    root, _ = data
    path = root / "ipc" / "part0.arrow"
    reference = csv_result(run("describe", path, "--output-format", "csv", check=0))
    run("describe", path, "-o", tmp_path / "r.parquet", check=0)
    run("describe", path, "-o", tmp_path / "r.json", check=0)
    assert_close(pq.read_table(tmp_path / "r.parquet").to_pandas(), reference, exact=STATS)
    assert_close(pd.DataFrame(json.loads((tmp_path / "r.json").read_text())), reference, exact=STATS)
    text = run("describe", path, check=0).stdout.decode().splitlines()
    assert text[0].split() == ["column", "count", "null_count", *STATS[1:]] and text[2].split()[:2] == ["x", str(N)]


@needs_keyed
@pytest.mark.parametrize("keys", [["plain", "keys", ""], ["a,b", 'say "hi"', "two\nlines", "plain"]])
def test_csv_output_is_the_csv_modules_text(keys):
    # The csv module's quoting, and the empty string quoted besides (apart
    # from a missing key, an empty field).
    import csv

    from merovant._files.describe import Summary
    from merovant._files.output import to_csv

    summary = Summary(["x", "n"], ["key"])
    t = pa.table({"key": keys * 2, "x": np.linspace(-1e300, 0.1, 2 * len(keys)), "n": np.arange(2 * len(keys))})
    summary.add_arrow(pa, t)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    names, arrays = zip(*summary.flat_columns())
    writer.writerow(names)
    cells = ([repr(v) if isinstance(v, float) else str(v) or "\0" for v in a.tolist()] for a in arrays)
    writer.writerows(zip(*cells))
    assert to_csv(summary).decode() == out.getvalue().replace("\0", '""')


@needs_keyed
@pytest.mark.parametrize("fmt", SUFFIX)
@pytest.mark.parametrize("by", ["key", "key,n"])
def test_by_keys_against_pandas_and_describe(data, fmt, by):
    root, whole = data
    keys = by.split(",")
    done = run(
        "describe", root / fmt, "--by", by, "--columns", "x", "--piece-bytes", 10000, "--output-format", "csv", check=0
    )
    got = csv_result(done)
    want = merovant.describe(whole, by=keys, columns=["x"]).to_pandas()
    assert_close(got, want)
    grouped = whole.to_pandas().groupby(keys)["x"].agg(["count", "sum", "mean", "min", "max", "var", "std"])
    assert (got["x_count"].to_numpy() == grouped["count"].to_numpy()).all()
    assert (got["x_max"].to_numpy() == grouped["max"].to_numpy()).all()
    n = grouped["count"].to_numpy()
    np.testing.assert_allclose(got["x_var"], grouped["var"] * (n - 1) / n, rtol=1e-12)


@needs_keyed
def test_by_keys_threads_and_merge(data, tmp_path):
    root, _ = data
    runs = [
        run(
            "describe",
            root / "parquet",
            "--by",
            "key",
            "--threads",
            t,
            "--output-format",
            "csv",
            "--save-state",
            tmp_path / f"k{t}.state",
            check=0,
        )
        for t in (1, 16)
    ]
    assert runs[0].stdout == runs[1].stdout
    assert (tmp_path / "k1.state").read_bytes() == (tmp_path / "k16.state").read_bytes()
    for i in (0, 1):
        run(
            "describe",
            root / "parquet" / f"part{i}.parquet",
            "--by",
            "key",
            "--save-state",
            tmp_path / f"p{i}.state",
            check=0,
        )
    merged = run("merge", tmp_path / "p0.state", tmp_path / "p1.state", "--output-format", "csv", check=0)
    assert_close(csv_result(merged), csv_result(runs[0]))


@pytest.fixture(scope="module")
def bad(data, tmp_path_factory):
    """A folder of bad inputs: a cut Parquet file, a CSV with a word in a
    number column, an empty folder, states of other columns."""
    root, _ = data
    tmp = tmp_path_factory.mktemp("bad")
    (tmp / "bad.parquet").write_bytes((root / "parquet" / "part0.parquet").read_bytes()[:500])
    (tmp / "empty-dir").mkdir()
    (tmp / "notes.txt").write_text("not data\n")
    # Past the first block, from which the column types are guessed.
    (tmp / "garbled.csv").write_text("x,n\n" + "1.5,2\n" * 300_000 + "2.5,oops\n")
    (tmp / "float-key.csv").write_text("x,label\n1.0,a\n\n2.5,b\nnan,c\n")  # nan: a missing key, as CSV reads it
    run("describe", root / "parquet", "--columns", "x", "--save-state", tmp / "x.state", check=0)
    run("describe", root / "parquet", "--columns", "n", "--save-state", tmp / "n.state", check=0)
    return tmp


@pytest.mark.parametrize(
    "args, message",
    [
        (["describe", "{tmp}/absent.parquet"], "absent.parquet: no such file or directory"),
        (["describe", "{tmp}/none*.csv"], "none*.csv: no files match"),
        (["describe", "{tmp}/bad.parquet"], "bad.parquet: not readable as Parquet"),
        (["describe", "{tmp}/garbled.csv"], "garbled.csv: "),
        (["describe", "{tmp}/garbled.csv", "--threads", "1"], "garbled.csv: "),
        (
            ["describe", "{root}/csv", "--by", "town"],
            "no column 'town' (named in by); the columns are: key, day, x, n, label",
        ),
        (["describe", "{root}/ipc", "--columns", "x,y"], "no column 'y' (named in columns)"),
        (["describe", "{root}/parquet", "--by", "x"], "key column 'x' is double and holds values that are not whole"),
        (
            ["describe", "{tmp}/float-key.csv", "--by", "x", "--columns", "x"],
            "key column 'x' is double and holds values that are not whole numbers (2.5); a float column",
        ),
        (
            ["describe", "{root}/csv", "-o", "{tmp}/no-such-folder/out.csv"],
            "no-such-folder/out.csv: No such file or directory",
        ),
        (
            ["describe", "{root}/csv", "--save-state", "{tmp}/no-such-folder/s.state"],
            "no-such-folder/s.state: No such file or directory",
        ),
        (["describe", "{root}/json", "--columns", "label"], "column 'label' is string, not numeric"),
        (["describe", "{root}/parquet/part0.parquet", "{tmp}/notes.txt"], "notes.txt: cannot tell the format"),
        (["describe", "{tmp}/empty-dir"], "empty-dir: directory holds no"),
        (["merge", "{root}/csv/part0.csv"], "part0.csv: not a merovant state"),
        (["merge", "{tmp}/x.state", "{tmp}/n.state"], "columns n differ from"),
    ],
)
def test_errors_are_one_line(data, bad, args, message):
    root, _ = data
    done = run(*[a.format(root=root, tmp=bad) for a in args])
    err = done.stderr.decode()
    assert done.returncode == 1
    assert err.startswith("merovant: ") and err.count("\n") == 1 and message in err, err
    assert done.stdout == b""


def test_usage_errors_exit_2(data):
    root, _ = data
    assert run().returncode == 2
    assert run("describe", root / "csv", "--threads", 0).returncode == 2
    assert run("describe", root / "csv", "--output-format", "xml").returncode == 2
    assert run("describe", root / "csv", "--ddof", "-1").returncode == 2
    twice = run("describe", root / "csv", "--by", "key,day,key")
    assert twice.returncode == 2 and b"column 'key' named twice" in twice.stderr


def test_default_threads_follow_merovant_num_threads(data):
    # With MEROVANT_NUM_THREADS=1 and no --threads, no thread is started.
    root, _ = data
    code = (
        "import sys, threading\n"
        "started = []\n"
        "start = threading.Thread.start\n"
        "threading.Thread.start = lambda self: (started.append(self.name), start(self))[1]\n"
        "from merovant._files.cli import main\n"
        "code = main(sys.argv[1:])\n"
        "assert not started, started\n"
        "sys.exit(code)"
    )
    env = {**os.environ, "MEROVANT_NUM_THREADS": "1"}
    args = ["describe", str(root / "parquet"), "--piece-rows", "257", "--quiet"]
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, env=env)
    assert done.returncode == 0, done.stderr.decode()


def test_without_pyarrow_says_how_to_install(data):
    root, _ = data
    code = (
        "import sys; sys.modules['pyarrow'] = None\nfrom merovant._files.cli import main; sys.exit(main(sys.argv[1:]))"
    )
    done = subprocess.run([sys.executable, "-c", code, "describe", str(root / "csv")], capture_output=True)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "merovant: reading Arrow data and files needs pyarrow; install it with: pip install 'merovant[files]'\n"
    )


@pytest.mark.parametrize("fmt, output", [("parquet", "table"), ("csv", "csv"), ("parquet", "parquet")])
@pytest.mark.parametrize("by", [None, "key", "key,n", "flag"])
def test_reading_files_leaves_pandas_unimported(tmp_path, fmt, output, by):
    # pandas costs a fifth of a second of every start; nothing the command
    # reads or writes here needs it (pyarrow's conversions to NumPy would
    # import it).
    t = pa.table(
        {
            "key": pa.array(["a", None, "b", "a"] * 5),
            "n": pa.array([1, 2, None, 4] * 5),
            "flag": pa.array([True, None, False, True] * 5),
            "x": pa.array([1.5, None, 2.5, 4.0] * 5),
        }
    )
    write(t, tmp_path / f"t.{fmt}", fmt)
    code = (
        "import sys\nfrom merovant._files.cli import main\nstatus = main(sys.argv[1:])\n"
        "assert 'pandas' not in sys.modules and 'polars' not in sys.modules\nsys.exit(status)"
    )
    args = ["describe", str(tmp_path / f"t.{fmt}"), "--columns", "x", "--threads", "2"] + (["--by", by] if by else [])
    args += ["--output-format", output, "-o", str(tmp_path / f"out.{output}")]
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    if output == "parquet":  # the result as pyarrow makes it of the same table
        want = merovant.describe(pq.read_table(tmp_path / f"t.{fmt}"), by=by and by.split(","), columns="x")
        got = pq.read_table(tmp_path / "out.parquet")
        assert got.schema == want.schema and repr(got.to_pylist()) == repr(want.to_pylist())  # NaN as NaN


def test_missing_values_and_empty_files(tmp_path):
    (tmp_path / "gaps.csv").write_text("x,n\n1.5,1\n,2\n4.5,\nnan,4\n")
    (tmp_path / "header-only.csv").write_text("x,n\n")
    pq.write_table(
        pa.table({"x": pa.array([], pa.float64()), "n": pa.array([], pa.int64())}), tmp_path / "empty.parquet"
    )

    def result(*args):
        return pd.read_csv(io.BytesIO(run("describe", *args, "--output-format", "csv", check=0).stdout))

    counted = result(tmp_path / "gaps.csv", "--keep-nan")
    skipped = result(tmp_path / "gaps.csv")
    assert counted["count"].tolist() == [4, 4] and np.isnan(counted["mean"]).all()
    assert skipped["count"].tolist() == [2, 3] and skipped["mean"].tolist() == pytest.approx([3.0, 7 / 3])
    assert skipped["null_count"].tolist() == [2, 1]
    empty = result(tmp_path / "header-only.csv", tmp_path / "empty.parquet")
    assert empty["count"].tolist() == [0, 0] and empty["null_count"].tolist() == [0, 0]
    assert empty[["sum", "mean", "min", "max", "var", "std"]].isna().all().all()
