"""The command's inputs beyond local files read as they are: compressed
files, standard input, partitioned folders, float keys, an S3-compatible
server and an HTTP server on the loopback address. Each gives the result
bytes (and the state bytes) of its local, uncompressed copy."""

import bz2
import datetime
import functools
import gzip
import http.server
import io
import json
import lzma
import os
import subprocess
import sys
import tempfile
import threading
import zipfile

import numpy as np
import pytest

import merovant

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.ipc  # noqa: E402,F401
import pyarrow.parquet as pq  # noqa: E402

needs_keyed = pytest.mark.skipif(
    not hasattr(merovant, "KeyedStreamStats"), reason="needs merovant.KeyedStreamStats (the keyed type)"
)
N = 2_000
PIECE = ("--piece-bytes", "1500", "--piece-rows", "300")


def run(*args, stdin=None, env=None, check=None):
    done = subprocess.run(
        [sys.executable, "-m", "merovant", *map(str, args)],
        capture_output=True,
        input=stdin,
        env=None if env is None else {**os.environ, **env},
        timeout=120,
    )
    if check is not None:
        assert done.returncode == check, done.stderr.decode()
    return done


def result(path, *extra, stdin=None, env=None):
    """(output bytes, state bytes) of a keyed describe, in small pieces."""
    with tempfile.TemporaryDirectory() as folder:
        state = os.path.join(folder, "s.state")
        args = ("describe", path, "--by", "key", *PIECE, *extra, "--output-format", "json", "--save-state", state)
        done = run(*args, stdin=stdin, env=env, check=0)
        with open(state, "rb") as f:
            return done.stdout, f.read()


def table(seed=1, n=N):
    rng = np.random.default_rng(seed)
    return pa.table(
        {
            "key": pa.array(rng.choice(["north", "south", "east"], n)),
            "x": rng.normal(10.0, 3.0, n),
            "n": rng.integers(-50, 50, n),
        }
    )


def ndjson(t):
    return "".join(json.dumps(row) + "\n" for row in t.to_pylist()).encode()


def ipc_bytes(t, file_format):
    sink = io.BytesIO()
    new = pa.ipc.new_file if file_format else pa.ipc.new_stream
    with new(sink, t.schema) as writer:
        writer.write_table(t, max_chunksize=450)
    return sink.getvalue()


def compress(data, kind, name):
    if kind == "gz":
        return gzip.compress(data)
    if kind == "bz2":
        return bz2.compress(data)
    if kind == "xz":
        return lzma.compress(data)
    if kind in ("zst", "lz4"):
        sink = pa.BufferOutputStream()
        with pa.CompressedOutputStream(sink, {"zst": "zstd", "lz4": "lz4"}[kind]) as out:
            out.write(data)
        return sink.getvalue().to_pybytes()
    sink = io.BytesIO()
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, data)
    return sink.getvalue()


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """One table as CSV, NDJSON, an IPC stream and an IPC file, uncompressed."""
    root = tmp_path_factory.mktemp("plain")
    t = table()
    sink = io.BytesIO()
    pacsv.write_csv(t, sink)
    files = {
        "csv": sink.getvalue(),
        "jsonl": ndjson(t),
        "arrows": ipc_bytes(t, False),
        "arrow": ipc_bytes(t, True),
    }
    for suffix, data in files.items():
        (root / f"t.{suffix}").write_bytes(data)
    return root, files


def slow_but(first, *rest):
    """Cases, all but the first marked slow: one runs in the quick suite."""
    return [first, *(pytest.param(case, marks=pytest.mark.slow) for case in rest)]


@needs_keyed
@pytest.mark.parametrize("suffix", slow_but("csv", "jsonl", "arrows", "arrow"))
@pytest.mark.parametrize("kind", ["gz", "bz2", "zst", "xz", "lz4", "zip"])
def test_a_compressed_file_gives_the_bytes_of_its_copy(plain, tmp_path, suffix, kind):
    root, files = plain
    path = tmp_path / f"t.{suffix}.{kind}"
    path.write_bytes(compress(files[suffix], kind, f"t.{suffix}"))
    assert result(path) == result(root / f"t.{suffix}")


@needs_keyed
def test_compression_is_read_from_the_bytes(plain, tmp_path):
    # gzip under a plain name, and a zip archive whose name says nothing of
    # the format (the file inside it does).
    root, files = plain
    (tmp_path / "t.csv").write_bytes(gzip.compress(files["csv"]))
    (tmp_path / "flights.zip").write_bytes(compress(files["csv"], "zip", "flights.csv"))
    want = result(root / "t.csv")
    assert result(tmp_path / "t.csv") == want
    assert result(tmp_path / "flights.zip") == want


@pytest.mark.parametrize(
    "members, message",
    [
        (["a.csv", "b.csv"], "the zip archive holds 2 files (a.csv, b.csv); merovant reads an archive of one file"),
        ([], "the zip archive holds no files; merovant reads an archive of one file"),
    ],
)
def test_a_zip_archive_of_other_than_one_file_is_refused(tmp_path, members, message):
    with zipfile.ZipFile(tmp_path / "t.csv.zip", "w") as archive:
        for name in members:
            archive.writestr(name, "x\n1\n")
    done = run("describe", tmp_path / "t.csv.zip")
    assert done.returncode == 1 and done.stderr.decode() == f"merovant: {tmp_path / 't.csv.zip'}: {message}\n"


def test_compressed_csv_errors_give_the_row(tmp_path):
    # Past the first block, from which the column types are guessed.
    text = b"x,n\n" + b"1.5,2\n" * 200_000 + b"2.5,oops\n" + b"1.5,2\n" * 10
    (tmp_path / "bad.csv").write_bytes(text)
    (tmp_path / "bad.csv.gz").write_bytes(gzip.compress(text))
    errors = [
        run("describe", tmp_path / name, "--piece-bytes", 100_000).stderr.decode() for name in ("bad.csv", "bad.csv.gz")
    ]
    assert "Row #200002" in errors[0] and errors[0].replace("bad.csv", "bad.csv.gz") == errors[1]


def test_compressed_parquet_is_refused(tmp_path):
    sink = io.BytesIO()
    pq.write_table(table(), sink)
    (tmp_path / "t.parquet.gz").write_bytes(gzip.compress(sink.getvalue()))
    done = run("describe", tmp_path / "t.parquet.gz")
    assert done.returncode == 1 and "a compressed Parquet file is read from its end" in done.stderr.decode()


# --- standard input ----------------------------------------------------------------------


@needs_keyed
@pytest.mark.parametrize(
    "suffix, fmt, kind",
    [
        ("csv", None, None),
        ("csv", "csv", "gz"),
        ("jsonl", None, "zst"),
        ("jsonl", "json", None),
        ("arrows", None, None),
        ("arrow", "ipc", "xz"),
    ],
)
def test_standard_input_gives_the_bytes_of_the_file(plain, suffix, fmt, kind):
    root, files = plain
    data = files[suffix] if kind is None else compress(files[suffix], kind, "")
    extra = ("--format", fmt) if fmt else ()
    assert result("-", *extra, stdin=data) == result(root / f"t.{suffix}")


@needs_keyed
def test_a_pipe_by_name_reads_as_standard_input(plain):
    # /dev/stdin over a pipe cannot seek: read once, as "-" is.
    root, files = plain
    assert result("/dev/stdin", stdin=gzip.compress(files["csv"])) == result(root / "t.csv")


@pytest.mark.parametrize(
    "args, data, message",
    [
        (["-", "-"], b"x\n1\n", "-: standard input named twice"),
        (["-"], b"PAR1....", "-: Parquet is read from its end, which standard input cannot give"),
        (["-"], b"PK\x03\x04....", "-: a zip archive is read from its end"),
    ],
)
def test_standard_input_errors(args, data, message):
    done = run("describe", *args, stdin=data)
    assert done.returncode == 1 and message in done.stderr.decode(), done.stderr.decode()


def test_line_runs_cut_the_local_pieces():
    # The streamed cut against the byte ranges read of a local file, over
    # lines longer and shorter than the step, blank lines, a header longer
    # than the step, and a stream handing out a few bytes at a time.
    from merovant._files.sources import _line_start
    from merovant._files.streams import line_runs

    rng = np.random.default_rng(5)
    for case in range(300):
        lines = [b"h" * int(rng.integers(0, 9))] + [
            b"v" * int(rng.integers(0, 12)) for _ in range(int(rng.integers(0, 9)))
        ]
        text = b"\n".join(lines) + (b"\n" if rng.random() < 0.7 else b"")
        step, header = int(rng.integers(1, 10)), bool(rng.random() < 0.5)
        path = f"/dev/shm/merovant-line-runs-{os.getpid()}"
        with open(path, "wb") as f:
            f.write(text)
        try:
            head = _line_start(path, 1) if header else 0
            want = []
            for lo in range(0, max(len(text), 1), step):
                start, end = max(_line_start(path, lo), head), _line_start(path, lo + step)
                want.append(text[start:end] if start < end else b"")
        finally:
            os.unlink(path)
        stream = io.BytesIO(text)
        got = list(line_runs(lambda n: stream.read(min(n, 3)), step, header))
        assert got == want, (case, text, step, header)


# --- partitioned folders -------------------------------------------------------------------


@pytest.fixture(scope="module")
def partitioned(tmp_path_factory):
    """Files under month=M/day=D/shop=S folders, and the same rows as one
    table with those columns."""
    root = tmp_path_factory.mktemp("parts")
    parts = []
    for i, (month, day, shop) in enumerate(
        [(1, "2026-01-03", "Oslo"), (1, "2026-01-04", "Lima"), (2, "2026-02-01", "Oslo"), (11, "2026-02-01", "a b")]
    ):
        t = table(seed=i, n=300)
        folder = root / f"month={month}" / f"day={day}" / f"shop={shop.replace(' ', '%20')}"
        folder.mkdir(parents=True)
        pq.write_table(t, folder / "part-0.parquet", row_group_size=100)
        n = t.num_rows
        parts.append(
            t.append_column("month", pa.array([month] * n, pa.int64()))
            .append_column("day", pa.array([datetime.date.fromisoformat(day)] * n, pa.date32()))
            .append_column("shop", pa.array([shop] * n))
        )
    (root / "_SUCCESS").write_bytes(b"")
    return root, pa.concat_tables(parts)


@needs_keyed
@pytest.mark.parametrize("by", ["month", "day,shop", "shop,key"])
def test_partition_folders_are_key_columns(partitioned, tmp_path, by):
    root, whole = partitioned
    whole_path = tmp_path / "whole.parquet"
    pq.write_table(whole.combine_chunks(), whole_path, row_group_size=100)
    got = run("describe", root, "--by", by, "--output-format", "json", check=0).stdout
    want = run("describe", whole_path, "--by", by, "--columns", "x,n", "--output-format", "json", check=0).stdout
    assert got == want
    glob = run("describe", f"{root}/month=*/**/*.parquet", "--by", by, "--output-format", "json", check=0).stdout
    assert glob == want


@pytest.mark.parametrize(
    "args, message",
    [
        (["--by", "month", "--no-partitions"], "no column 'month' (named in by)"),
        (["--columns", "month"], "column 'month' comes from the folders' month=... names: a key for --by"),
    ],
)
def test_partition_keys_are_never_values(partitioned, args, message):
    root, _ = partitioned
    done = run("describe", root, *args)
    assert done.returncode == 1 and message in done.stderr.decode(), done.stderr.decode()
    # Not summarised by default either.
    default = json.loads(run("describe", root, "--output-format", "json", check=0).stdout)
    assert "month" not in json.dumps(default)


def test_partition_types_follow_one_rule():
    from merovant._files.partitions import folder_keys, key_types
    from merovant._files.sources import Source

    folders = [
        ["y=2026", "d=2026-01-31", "s=7", "m=x%2Fy"],
        ["y=-3", "d=2026-02-30", "s=__HIVE_DEFAULT_PARTITION__", "m="],
    ]
    sources = [Source("p", "csv", 0, partitions=folder_keys(f)) for f in folders]
    assert sources[0].partitions == (("y", "2026"), ("d", "2026-01-31"), ("s", "7"), ("m", "x/y"))
    assert sources[1].partitions[2:] == (("s", None), ("m", None))
    # An impossible date makes the column text; missing keys leave s int64.
    assert key_types(pa, sources) == {"y": pa.int64(), "d": pa.string(), "s": pa.int64(), "m": pa.string()}


def test_a_partition_key_also_in_the_file_is_refused(tmp_path):
    (tmp_path / "month=1").mkdir()
    pq.write_table(pa.table({"month": [1, 1], "x": [1.0, 2.0]}), tmp_path / "month=1" / "p.parquet")
    done = run("describe", tmp_path)
    assert (
        done.returncode == 1
        and "column 'month' is in the file and in its folders' month=... names" in done.stderr.decode()
    )


# --- float keys -----------------------------------------------------------------------------


@needs_keyed
@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_whole_float_keys_are_integer_keys(tmp_path, fmt):
    # pandas writes integers with missing values as doubles.
    k = pa.array([3, None, 1, 3, -2, None, 1] * 50, pa.int64())
    x = pa.array(np.linspace(0, 1, len(k)))
    ints, floats = pa.table({"k": k, "x": x}), pa.table({"k": k.cast(pa.float64()), "x": x})
    for name, t in (("ints", ints), ("floats", floats)):
        if fmt == "parquet":
            pq.write_table(t, tmp_path / f"{name}.parquet", row_group_size=60)
        else:
            pacsv.write_csv(t, tmp_path / f"{name}.csv")
    got, want = (
        run("describe", tmp_path / f"{name}.{fmt}", "--by", "k", "--output-format", "json", check=0).stdout
        for name in ("floats", "ints")
    )
    assert got == want
    # Mixed with a file whose key is int64: one key type.
    both = run("describe", tmp_path / f"ints.{fmt}", tmp_path / f"floats.{fmt}", "--by", "k", check=0)
    assert both.returncode == 0


def test_float_keys_that_are_not_whole_name_them():
    from merovant._files.sources import integral_keys

    column = pa.array([1.0, None, 2.5, float("nan"), 4.0, float("inf"), 2.5, 2.0**63])
    with pytest.raises(ValueError) as caught:
        integral_keys(pa, column, "k")
    assert str(caught.value).startswith(
        "key column 'k' is double and holds values that are not whole numbers (2.5, nan, inf)"
    )
    assert integral_keys(pa, pa.array([1.0, None, -0.0], pa.float32()), "k").to_pylist() == [1, None, 0]


# --- an S3-compatible server and an HTTP server on the loopback address ---------------------


@pytest.fixture(scope="module")
def s3(plain, partitioned):
    """A local S3-compatible server (moto's) holding the plain files under
    data/ and the partitioned folder under parts/; the environment that
    points the command at it."""
    server_module = pytest.importorskip("moto.server")
    import pyarrow.fs as pafs

    server = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    env = {
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_ENDPOINT_URL": f"http://{host}:{port}",
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    fs = pafs.S3FileSystem(
        access_key="testing",
        secret_key="testing",
        endpoint_override=f"{host}:{port}",
        scheme="http",
        region="us-east-1",
        allow_bucket_creation=True,
    )
    fs.create_dir("bucket")
    root, files = plain
    for suffix, data in files.items():
        with fs.open_output_stream(f"bucket/data/t.{suffix}", compression=None) as out:
            out.write(data)
    with fs.open_output_stream("bucket/data/t.csv.gz", compression=None) as out:
        out.write(gzip.compress(files["csv"]))
    parts, _ = partitioned
    for folder, _, names in os.walk(parts):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), parts)
            with open(os.path.join(folder, name), "rb") as f, fs.open_output_stream(f"bucket/parts/{rel}") as out:
                out.write(f.read())
    pq.write_table(table(), root / "t.parquet", row_group_size=300)
    with open(root / "t.parquet", "rb") as f, fs.open_output_stream("bucket/data/t.parquet") as out:
        out.write(f.read())
    yield env, f"{host}:{port}", fs
    server.stop()


@needs_keyed
@pytest.mark.parametrize("name", slow_but("t.csv.gz", "t.csv", "t.jsonl", "t.arrows", "t.arrow", "t.parquet"))
def test_s3_files_give_the_bytes_of_local_ones(plain, s3, name):
    root, _ = plain
    env, _, _ = s3
    local = root / name.removesuffix(".gz")
    assert result(f"s3://bucket/data/{name}", env=env) == result(local)


@needs_keyed
def test_s3_folders_globs_and_options(partitioned, s3):
    parts, _ = partitioned
    env, endpoint, _ = s3
    want = result(parts)
    assert result("s3://bucket/parts", env=env) == want
    assert result("s3://bucket/parts/month=*/**/*.parquet", env=env) == want
    # The endpoint as an option of the file system instead of the environment.
    options = ("--storage-option", f"endpoint_override={endpoint}", "--storage-option", "scheme=http")
    quiet = {k: v for k, v in env.items() if k != "AWS_ENDPOINT_URL"}
    assert result("s3://bucket/parts/", *options, env=quiet) == want


@pytest.mark.parametrize(
    "url, extra, message",
    [
        ("s3://bucket/data/absent.csv", (), "s3://bucket/data/absent.csv: no such file or folder"),
        ("s3://bucket/data/none*.csv", (), "s3://bucket/data/none*.csv: no files match"),
        ("s3://bucket/data/t.csv", ("--storage-option", "no_such_option=1"), "--storage-option: "),
        ("ftp://example/t.csv", (), "ftp://example/t.csv: cannot read ftp:// URLs; merovant reads s3://, gs://"),
        # No Java runtime here: refused before any connection.
        ("hdfs://127.0.0.1:9/t.csv", (), "hdfs://127.0.0.1:9/t.csv: Unable to load lib"),
    ],
)
def test_store_errors_are_one_line(s3, url, extra, message):
    env, _, _ = s3
    done = run("describe", url, *extra, env=env)
    err = done.stderr.decode()
    assert done.returncode == 1 and err.startswith("merovant: ") and err.count("\n") == 1 and message in err, err


def test_an_unreachable_store_says_so():
    # A port on the loopback address that nothing listens on.
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {
        "AWS_ACCESS_KEY_ID": "x",
        "AWS_SECRET_ACCESS_KEY": "x",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    options = [
        "--storage-option",
        f"endpoint_override=127.0.0.1:{port}",
        "--storage-option",
        "scheme=http",
        "--storage-option",
        "connect_timeout=1",
        "--storage-option",
        "request_timeout=1",
    ]
    done = run("describe", "s3://bucket/t.csv", *options, env=env)
    err = done.stderr.decode()
    assert (
        done.returncode == 1
        and err.startswith("merovant: s3://bucket/t.csv: cannot read the store: ")
        and err.count("\n") == 1
    ), err


@pytest.fixture(scope="module")
def web(plain):
    """An HTTP server on the loopback address serving the plain files."""
    root, files = plain
    (root / "t.csv.gz").write_bytes(gzip.compress(files["csv"]))
    pq.write_table(table(), root / "t.parquet", row_group_size=300)
    handler = functools.partial(QuietHandler, directory=str(root))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    thread.join()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@needs_keyed
@pytest.mark.parametrize("name", slow_but("t.csv.gz", "t.csv", "t.jsonl", "t.arrows", "t.arrow", "t.parquet"))
def test_http_files_give_the_bytes_of_local_ones(plain, web, name):
    root, _ = plain
    local = root / name.removesuffix(".gz")
    assert result(f"{web}/{name}") == result(local)


def test_http_errors(web):
    done = run("describe", f"{web}/absent.csv")
    assert done.returncode == 1 and done.stderr.decode() == f"merovant: {web}/absent.csv: HTTP 404 File not found\n"


# --- the commands of docs/inputs.md ----------------------------------------------------------

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "inputs.md")
# Not run: stores and servers that are not on this machine.
ELSEWHERE = ("gs://", "hdfs://", "https://")


def page_commands():
    import re

    text = open(PAGE, encoding="utf-8").read()
    commands = []
    for block in re.findall(r"^ *```sh\n(.*?)^ *```$", text, re.M | re.S):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.strip()
            if line and not line.startswith("#") and not any(s in line for s in ELSEWHERE):
                commands.append(line)
    return commands


@needs_keyed
def test_the_pages_commands_run(s3, tmp_path):
    env, endpoint, fs = s3
    rng = np.random.default_rng(7)
    n = 500

    def csv_bytes(columns):
        sink = io.BytesIO()
        pacsv.write_csv(pa.table(columns), sink)
        return sink.getvalue()

    (tmp_path / "logs.csv.gz").write_bytes(
        gzip.compress(csv_bytes({"status": rng.choice([200, 404, 500], n), "latency": rng.exponential(size=n)}))
    )
    delays = {"carrier": rng.choice(["AA", "UA"], n), "dep_delay": rng.normal(size=n), "arr_delay": rng.normal(size=n)}
    (tmp_path / "flights.csv.zip").write_bytes(compress(csv_bytes(delays), "zip", "flights.csv"))
    events = pa.table({"day": rng.choice(["2026-12-01", "2026-12-02"], n), "latency": rng.exponential(size=n)})
    (tmp_path / "events.jsonl").write_bytes(ndjson(events))
    (tmp_path / "events.jsonl.zst").write_bytes(compress(ndjson(events), "zst", ""))
    (tmp_path / "archive").mkdir()
    for i in range(2):
        (tmp_path / "archive" / f"{i}.csv.xz").write_bytes(lzma.compress(csv_bytes(events.to_pydict())))
    for year, month in ((2026, 1), (2026, 2), (2025, 12)):
        folder = tmp_path / "sales" / f"year={year}" / f"month={month}"
        folder.mkdir(parents=True)
        pq.write_table(pa.table({"amount": rng.normal(size=n)}), folder / "part-0.parquet")
    for bucket in ("my-bucket", "public-bucket"):
        fs.create_dir(bucket)
    for month in ("2026-11", "2026-12"):
        sink = pa.BufferOutputStream()
        pq.write_table(events, sink)
        with fs.open_output_stream(f"my-bucket/events/{month}/part-0.parquet", compression=None) as out:
            out.write(sink.getvalue())
    with fs.open_output_stream("public-bucket/data.parquet", compression=None) as out:
        sink = pa.BufferOutputStream()
        pq.write_table(events, sink)
        out.write(sink.getvalue())
    # The page's merovant is this interpreter's, and its local server is the test's.
    (tmp_path / "bin").mkdir()
    shim = tmp_path / "bin" / "merovant"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m merovant "$@"\n')
    shim.chmod(0o755)
    shell_env = {**os.environ, **env, "PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}"}
    commands = page_commands()
    assert len(commands) >= 10 and any("zcat logs.csv.gz | merovant describe -" in c for c in commands)
    for command in commands:
        command = command.replace("127.0.0.1:9000", endpoint)
        done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=shell_env, capture_output=True, timeout=120)
        assert done.returncode == 0 and done.stdout, (command, done.stderr.decode())
    piped = subprocess.run(
        ["sh", "-c", "zcat logs.csv.gz | merovant describe - --by status"],
        cwd=tmp_path,
        env=shell_env,
        capture_output=True,
    )
    direct = subprocess.run(
        ["sh", "-c", "merovant describe logs.csv.gz --by status"], cwd=tmp_path, env=shell_env, capture_output=True
    )
    assert piped.stdout == direct.stdout
