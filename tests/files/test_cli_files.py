"""The files the merovant command writes: checked before any work, never
one of the inputs, written whole or not at all (signals included), with the
permissions of any new file, and a CSV that reads back as written."""

import os
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import merovant

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

pytestmark = pytest.mark.slow
needs_keyed = pytest.mark.skipif(
    not hasattr(merovant, "KeyedStreamStats"), reason="needs merovant.KeyedStreamStats (the keyed type)"
)


def run(*args, umask=-1):
    return subprocess.run([sys.executable, "-m", "merovant", *map(str, args)], capture_output=True, umask=umask)


def one_line(done, status, message):
    err = done.stderr.decode()
    assert done.returncode == status, err
    assert err.splitlines()[-1].startswith(("merovant: ", "merovant describe: ", "merovant merge: ")), err
    assert message in err, err


@pytest.fixture
def files(tmp_path):
    pq.write_table(pa.table({"k": ["a", "b", "a"], "x": [1.0, 2.0, 4.0]}), tmp_path / "in.parquet")
    return tmp_path


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".merovant-"))


@pytest.mark.parametrize(
    "link, flag",
    [
        (None, "-o"),
        (None, "--save-state"),
        ("symlink", "-o"),
        ("hardlink", "--save-state"),
        ("dotted", "-o"),  # the same file by another spelling of its path
    ],
)
def test_a_destination_that_is_an_input_is_refused(files, link, flag):
    source = files / "in.parquet"
    before = source.read_bytes()
    target = {
        None: source,
        "symlink": files / "link.parquet",
        "hardlink": files / "hard.parquet",
        "dotted": files / "." / "in.parquet",
    }[link]
    if link == "symlink":
        target.symlink_to(source)
    elif link == "hardlink":
        os.link(source, target)
    done = run("describe", source, flag, target, "--output-format", "csv")
    one_line(done, 2, "it would be replaced by the result")
    assert source.read_bytes() == before and leftovers(files) == []


def test_merge_refuses_its_state_as_output_and_output_as_state(files):
    state = files / "a.state"
    assert run("describe", files / "in.parquet", "--save-state", state, "-o", files / "r.csv").returncode == 0
    before = state.read_bytes()
    one_line(run("merge", state, "--save-state", state), 2, f"argument --save-state: {state} is one of the inputs")
    one_line(
        run("describe", files / "in.parquet", "-o", files / "r.csv", "--save-state", files / "r.csv"),
        2,
        "is the same file as --output",
    )
    assert state.read_bytes() == before


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_new_files_take_the_umask_and_replaced_files_keep_their_mode(files, umask, mode):
    out, state = files / "r.csv", files / "r.state"
    assert run("describe", files / "in.parquet", "-o", out, "--save-state", state, umask=umask).returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == mode and stat.S_IMODE(state.stat().st_mode) == mode
    out.chmod(0o640)
    state.chmod(0o604)
    assert run("describe", files / "in.parquet", "-o", out, "--save-state", state, umask=umask).returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o640 and stat.S_IMODE(state.stat().st_mode) == 0o604


@pytest.mark.parametrize(
    "output, message",
    [
        ("{tmp}/no-such-folder/r.csv", "no-such-folder/r.csv: No such file or directory"),
        ("/proc/version", "/proc/version: cannot create a file in its directory /proc: "),
        ("{tmp}", ": Is a directory"),
    ],
)
def test_a_bad_destination_is_found_before_reading_and_nothing_is_written(files, output, message):
    # The input cannot be read: the destination's error shows that it came first.
    (files / "cut.parquet").write_bytes((files / "in.parquet").read_bytes()[:40])
    state = files / "kept.state"
    state.write_bytes(b"the old state")
    output = output.format(tmp=files)
    done = run("describe", files / "cut.parquet", "--save-state", state, "-o", output, "--output-format", "csv")
    one_line(done, 1, message)
    assert state.read_bytes() == b"the old state" and leftovers(files) == []


# Runs the command with every batch slowed down, touching `started` once
# the temporary files exist and the work has begun.
SLOW = """
import signal, sys, time
from merovant._files import describe as _describe
from merovant._files.cli import main
add = _describe.Summary.add_arrow
def slow(self, *args, **kwargs):
    open(sys.argv[1], "w").close()
    time.sleep(0.05)
    return add(self, *args, **kwargs)
_describe.Summary.add_arrow = slow
# As in a terminal, whatever the test runner's parent ignores (a background
# job ignores SIGINT, nohup SIGHUP).
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_signal_mid_run_removes_the_temporary_files_and_keeps_the_old_output(tmp_path, signum, status):
    path = tmp_path / "in.parquet"
    pq.write_table(pa.table({"x": np.arange(20_000, dtype=np.float64)}), path, row_group_size=100)
    out, state, started = tmp_path / "r.csv", tmp_path / "r.state", tmp_path / "started"
    out.write_bytes(b"the old output")
    args = ["describe", path, "-o", out, "--save-state", state, "--threads", "1", "--quiet"]
    proc = subprocess.Popen([sys.executable, "-c", SLOW, started, *map(str, args)], stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        assert len(leftovers(tmp_path)) == 2  # created before the work
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == status, err.decode()
    assert err.decode().splitlines()[-1] in ("merovant: interrupted", f"merovant: stopped by {signum.name}")
    assert out.read_bytes() == b"the old output" and not state.exists() and leftovers(tmp_path) == []


def test_an_output_suffix_that_says_no_format_is_refused(files):
    done = run("describe", files / "in.parquet", "-o", files / "r.xlsx")
    one_line(done, 2, "cannot tell the format from the name")
    assert not (files / "r.xlsx").exists()
    assert run("describe", files / "in.parquet", "-o", files / "r.xlsx", "--output-format", "csv").returncode == 0
    assert run("describe", files / "in.parquet", "-o", files / "r.txt").returncode == 0  # the table
    assert run("describe", files / "in.parquet", "-o", os.devnull).returncode == 0  # a device: the table


@needs_keyed
def test_by_and_columns_given_twice_are_joined(tmp_path):
    path = tmp_path / "in.parquet"
    pq.write_table(pa.table({"a": [1, 1, 2], "b": ["u", "v", "u"], "x": [1.0, 2.0, 3.0], "y": [4, 5, 6]}), path)
    joined = run("describe", path, "--by", "a,b", "--columns", "x,y", "--output-format", "csv")
    twice = run(
        "describe", path, "--by", "a", "--by", "b", "--columns", "x", "--columns", "y", "--output-format", "csv"
    )
    assert joined.returncode == 0 and twice.stdout == joined.stdout
    one_line(run("describe", path, "--by", "a", "--by", "b,a"), 2, "argument --by: column 'a' named twice")


@needs_keyed
@pytest.mark.parametrize("via", ["describe", "merge"])
def test_csv_keeps_null_and_empty_keys_apart(tmp_path, via):
    keys = ["", None, "a,b", 'say "hi"', "two\nlines", "plain", "null"]
    path = tmp_path / "in.parquet"
    pq.write_table(pa.table({"key": keys * 2, "x": [0.1 * i for i in range(2 * len(keys))]}), path)
    out = tmp_path / "r.csv"
    if via == "describe":
        assert run("describe", path, "--by", "key", "-o", out).returncode == 0
    else:
        assert run("describe", path, "--by", "key", "--save-state", tmp_path / "s", "-o", os.devnull).returncode == 0
        assert run("merge", tmp_path / "s", "-o", out).returncode == 0
    # The writer's one spelling of null: the empty field, unquoted.
    options = pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True, quoted_strings_can_be_null=False)
    read = pacsv.read_csv(out, parse_options=pacsv.ParseOptions(newlines_in_values=True), convert_options=options)
    want = merovant.describe(pq.read_table(path), by="key")
    assert read.column("key").to_pylist() == want.column("key").to_pylist()
    assert read.column("key").null_count == 1 and read.num_rows == len(keys)
    for name in want.column_names[1:]:  # the doubles to the bit
        assert np.asarray(read.column(name)).tobytes() == np.asarray(want.column(name)).tobytes(), name


@needs_keyed
def test_csv_writes_missing_statistics_as_null(tmp_path):
    # A key whose values are all missing has a count of 0 and no other
    # statistic: an empty field, apart from a NaN that the data made.
    path = tmp_path / "in.csv"
    path.write_text("k,x,y\na,nan,1\nb,2,nan\nb,inf,\nb,-inf,4\n")
    done = run("describe", path, "--by", "k", "--output-format", "csv")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines() == [
        "k,x_count,x_null_count,x_sum,x_mean,x_min,x_max,x_var,x_std,"
        "y_count,y_null_count,y_sum,y_mean,y_min,y_max,y_var,y_std",
        "a,0,1,,,,,,,1,0,1.0,1.0,1.0,1.0,0.0,0.0",
        "b,3,0,nan,nan,-inf,inf,nan,nan,1,2,4.0,4.0,4.0,4.0,0.0,0.0",
    ]
    assert run("describe", path, "--by", "k", "--skipna", "--output-format", "csv").stdout == done.stdout
    # --keep-nan: the output of before null counts, bit for bit.
    kept = run("describe", path, "--columns", "x", "--keep-nan", "--output-format", "csv").stdout.decode()
    assert kept.splitlines() == ["column,count,sum,mean,min,max,var,std", "x,4,nan,nan,-inf,inf,nan,nan"]


@needs_keyed
@pytest.mark.parametrize(
    "inputs, args, status, out",
    [
        # A header alone gives no types: its columns are not numbers.
        (["header.csv"], [], 1, "header.csv: no rows, so its columns k, x, s have no types and none is numeric"),
        (["header.csv"], ["--by", "k"], 1, "header.csv: no rows, so its columns x, s have no types"),
        (["header.csv"], ["--columns", "x"], 0, "column,count,null_count,sum,mean,min,max,var,std\nx,0,0,,,,,,\n"),
        # An empty Parquet file has types: its numeric columns, count 0.
        (["empty.parquet"], [], 0, "column,count,null_count,sum,mean,min,max,var,std\nx,0,0,,,,,,\n"),
        (["empty.parquet"], ["--keep-nan"], 0, "column,count,sum,mean,min,max,var,std\nx,0,0.0,,,,,\n"),
        (["header.csv", "empty.parquet"], [], 0, "column,count,null_count,sum,mean,min,max,var,std\nx,0,0,,,,,,\n"),
        (["header.csv", "empty.parquet"], ["--by", "k"], 0, "k,x_count,x_null_count,x_sum,x_mean,x_min,x_max,"),
        (["header.csv", "in.parquet"], ["--by", "k"], 0, "k,x_count,x_null_count,x_sum,x_mean,x_min,x_max,"),
    ],
)
def test_inputs_without_rows(files, inputs, args, status, out):
    (files / "header.csv").write_text("k,x,s\n")
    empty = pa.table({"k": pa.array([], pa.string()), "x": pa.array([], pa.float64()), "s": pa.array([], pa.string())})
    pq.write_table(empty, files / "empty.parquet")
    done = run("describe", *[files / name for name in inputs], *args, "--output-format", "csv")
    if status:
        one_line(done, status, out)
        return
    assert done.returncode == 0 and done.stdout.decode().startswith(out), done.stderr.decode()
    rows = "in.parquet" in inputs
    assert done.stderr.decode() == ("" if rows else "merovant: no rows in the input\n")
