"""The command's default result depends only on the values of its input:
the same bytes for any threads, piece size, order of the files, file format
of the same Arrow schema, and for merged per-file or per-half states."""

import json
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pcsv = pytest.importorskip("pyarrow.csv")
pipc = pytest.importorskip("pyarrow.ipc")

PARTS = 3
ROWS = 3_000


def run(*args, fmt="csv"):
    command = [sys.executable, "-m", "merovant", *map(str, args), "--quiet", "--output-format", fmt]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """PARTS files of each format holding the same rows: a text key, values
    of wide and of narrow spread (so that rounded sums depend on the order),
    an int column and the same numbers as floats, with nulls."""
    root = tmp_path_factory.mktemp("exact")
    rng = np.random.default_rng(29)
    key = rng.choice(["ab", "cd", "ef", "gh", "ij"], ROWS)
    wide = rng.normal(0, 1, ROWS) * 10.0 ** rng.integers(-8, 9, ROWS)
    narrow = 1e6 + rng.normal(0, 1e-3, ROWS)
    ints = rng.integers(-(10**6), 10**6, ROWS)
    missing = rng.random(ROWS) < 0.05
    table = pa.table(
        {
            "key": key,
            "wide": pa.array(wide, mask=missing),
            "narrow": narrow,
            "i": pa.array(ints, mask=missing),
            "f": pa.array(ints.astype(np.float64), mask=missing),
        }
    )
    cuts = np.linspace(0, ROWS, PARTS + 1).astype(int)
    for fmt in ("parquet", "csv", "json", "ipc", "stream"):
        (root / fmt).mkdir()
    for j in range(PARTS):
        part = table.slice(cuts[j], cuts[j + 1] - cuts[j])
        pq.write_table(part, root / "parquet" / f"p{j}.parquet")
        pcsv.write_csv(part, root / "csv" / f"p{j}.csv")
        with pipc.new_file(root / "ipc" / f"p{j}.arrow", part.schema) as writer:
            writer.write_table(part)
        with pipc.new_stream(root / "stream" / f"p{j}.arrows", part.schema) as writer:
            writer.write_table(part)
        # JSON floats as Python writes them (the shortest text that reads back).
        lines = [json.dumps(row) for row in part.to_pylist()]
        (root / "json" / f"p{j}.ndjson").write_text("\n".join(lines) + "\n")
    return root


def files(root, fmt, order=None):
    suffix = {"parquet": "parquet", "csv": "csv", "json": "ndjson", "ipc": "arrow", "stream": "arrows"}[fmt]
    return [root / fmt / f"p{j}.{suffix}" for j in order or range(PARTS)]


def merged(root, tmp, by, groups):
    """The merge of the states of each group of files."""
    states = []
    for g, group in enumerate(groups):
        states.append(tmp / f"s{g}.state")
        run("describe", *group, *by, "--save-state", states[-1])
    return run("merge", *states)


WAYS = {
    "threads 1": lambda root, tmp, by: run("describe", *files(root, "parquet"), *by, "--threads", 1),
    "threads 7": lambda root, tmp, by: run("describe", *files(root, "parquet"), *by, "--threads", 7),
    "files reversed": lambda root, tmp, by: run("describe", *files(root, "parquet", [2, 1, 0]), *by),
    "csv": lambda root, tmp, by: run("describe", *files(root, "csv"), *by),
    "csv in small pieces": lambda root, tmp, by: run("describe", *files(root, "csv"), *by, "--piece-bytes", 5_000),
    "json": lambda root, tmp, by: run("describe", *files(root, "json"), *by, "--piece-bytes", 20_000),
    "ipc": lambda root, tmp, by: run("describe", *files(root, "ipc"), *by),
    "ipc stream in small pieces": lambda root, tmp, by: run(
        "describe", *files(root, "stream"), *by, "--piece-rows", 333
    ),
    "per-file states": lambda root, tmp, by: merged(root, tmp, by, [[f] for f in files(root, "csv")]),
    "per-half states": lambda root, tmp, by: merged(
        root, tmp, by, [files(root, "stream")[:1], files(root, "json")[1:]]
    ),
}


@pytest.mark.parametrize("by", [[], ["--by", "key"]], ids=["all rows", "by key"])
@pytest.mark.parametrize("way", WAYS)
def test_the_same_bytes_however_the_input_comes(data, tmp_path, by, way):
    assert WAYS[way](data, tmp_path, by) == run("describe", *files(data, "parquet"), *by)


def test_welford_bits_depend_on_the_pieces(data):
    # The control: the input above is one that the Welford records round
    # differently when cut otherwise.
    welford = [run("describe", *files(data, "csv"), "--welford", "--piece-bytes", size) for size in (5_000, 1 << 20)]
    assert welford[0] != welford[1]


def test_an_int_column_and_its_floats_give_equal_values(data):
    out = json.loads(run("describe", *files(data, "csv"), "--columns", "i,f", fmt="json"))
    by_column = {row["column"]: {k: v for k, v in row.items() if k != "column"} for row in out}
    assert by_column["i"] == by_column["f"]
    ints = pa.concat_tables(pq.read_table(f) for f in files(data, "parquet"))["i"].drop_null().to_pylist()
    assert by_column["i"]["sum"] == sum(ints)
