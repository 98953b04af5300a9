"""The command's state files read from Python (merovant.load_state, and
merovant.loads of their bytes), and the command merging states that Python
wrote: the two make the same states."""

import subprocess
import sys

import numpy as np
import pytest

import merovant
from merovant import KeyedStreamStats, StreamStats

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

TABLE = {
    "carrier": ["ab", "cd", "ab", "ef", "cd"],
    "origin": ["x", "x", "y", "y", "x"],
    "delay": [1.5, -2.0, 7.25, 0.0, 3.0],
    "taxi": [10.0, 12.0, 9.0, 11.0, 8.5],
}


def run(*args):
    done = subprocess.run([sys.executable, "-m", "merovant", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("saved")
    pq.write_table(pa.table(TABLE), root / "flights.parquet")
    return root


def test_load_state_gives_the_accumulators_with_their_names(folder):
    run("describe", folder / "flights.parquet", "--by", "carrier,origin", "--save-state", folder / "k.state")
    state = merovant.load_state(folder / "k.state")
    assert (state.columns, state.by, state.streams) == (("delay", "taxi"), ("carrier", "origin"), None)
    assert (state.rows, state.rows_column) == (None, "(rows)")
    # The very state Python makes of the same rows, names included, and a
    # column of zeros counting each key's rows.
    expected = KeyedStreamStats(columns=["delay", "taxi", "(rows)"], names=("carrier", "origin"))
    values = {c: TABLE[c] for c in ("delay", "taxi")} | {"(rows)": np.zeros(5)}
    expected.add((np.array(TABLE["carrier"]), np.array(TABLE["origin"])), values, skipna=True)
    assert state.keyed == expected
    assert merovant.loads((folder / "k.state").read_bytes()) == state

    run("describe", folder / "flights.parquet", "--columns", "delay", "--save-state", folder / "s.state")
    state = merovant.load_state(folder / "s.state")
    one = StreamStats()
    one.add_values(TABLE["delay"])
    assert (state.columns, state.by, state.keyed, state.rows) == (("delay",), None, None, 5)
    assert state.streams == {"delay": one}


def test_load_state_of_a_bare_state_says_to_use_loads(tmp_path):
    path = tmp_path / "bare.state"
    path.write_bytes(merovant.dumps(StreamStats()))
    with pytest.raises(ValueError, match=r"holds the state of one StreamStats, not a state file .*merovant.loads$"):
        merovant.load_state(path)


def test_the_command_merges_a_named_table_that_python_wrote(folder):
    run(
        "describe",
        folder / "flights.parquet",
        "--by",
        "carrier",
        "--columns",
        "delay",
        "--save-state",
        folder / "h1.state",
        "--keep-nan",  # as the table Python makes: missing values counted as NaN
    )
    frame = {"carrier": ["zz", "ab"], "delay": [100.0, 2.0]}
    import pandas as pd

    df = pd.DataFrame(frame)
    mine = KeyedStreamStats(columns=["delay"])
    mine.add(df["carrier"], df[["delay"]])
    (folder / "py.state").write_bytes(merovant.dumps(mine))
    merged = run("merge", folder / "h1.state", folder / "py.state", "--output-format", "csv")
    lines = merged.splitlines()
    assert lines[0].startswith("carrier,delay_count,")
    assert [line.split(",")[:2] for line in lines[1:]] == [["ab", "3"], ["cd", "2"], ["ef", "1"], ["zz", "1"]]
    # And the other way round: the command's state merged into Python's.
    total = merovant.load_state(folder / "h1.state").keyed
    total.merge(mine)
    assert total.names == ("carrier",) and len(total) == 4


def test_the_command_merges_unnamed_tables_under_the_rules_names(tmp_path):
    t = KeyedStreamStats(columns=2)
    t.add((np.array([1, 2]), np.array(["a", "b"])), np.ones((2, 2)))
    (tmp_path / "t.state").write_bytes(merovant.dumps(t))
    merged = run("merge", tmp_path / "t.state", tmp_path / "t.state", "--output-format", "csv")
    assert merged.splitlines()[0].startswith("key_0,key_1,values_0_count,")
