"""The merovant command over files larger than its batches, against DuckDB
and polars' streaming engine on the same files, in one run: wall time and
peak memory (the maximum resident set of each process), and which share of
merovant's time is reading the files (pyarrow's decode of the same pieces
on the same threads, without accumulating).

    tools/py314 tools/dev python benchmarks/files.py [--quick] [--rows N] [--formats parquet,csv]

`make bench` runs it after benchmarks/run.py (with --quick when that has it:
10^7 rows; with --baseline it does nothing) and it adds its table to
docs/benchmark.md as a section of its own (--quick: build/bench/files.md only).

Data sets are generated on first use into build/bench-files/ (10^8 rows: a
string key with 10^4 values, a date, 4 float64 columns) and kept. Each
contender is a fresh process; the files are read once before the timings so
that all of them find them in the page cache, and one untimed reading run
goes before the first.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import files_data  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
COLUMNS = ["x0", "x1", "x2", "x3"]


def run(cmd):
    """(seconds, peak resident MiB, CPU seconds) of a command run to its end."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[:4]} failed: {err.strip()[-400:]}")
    return seconds, usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime


def _python(code):
    return [sys.executable, "-c", code]


def duckdb_cmd(folder, fmt, columns=COLUMNS):
    aggs = ", ".join(
        f"count({c}), sum({c}), avg({c}), min({c}), max({c}), var_pop({c}), stddev_pop({c})" for c in columns
    )
    return _python(
        f"import duckdb; duckdb.sql(\"SELECT key, {aggs} FROM read_{fmt}('{folder}/*.{fmt}') GROUP BY key\").fetchall()"
    )


def polars_cmd(folder, fmt, columns=COLUMNS):
    aggs = ", ".join(
        f"pl.col('{c}').count().alias('{c}_count'), pl.col('{c}').sum().alias('{c}_sum'), "
        f"pl.col('{c}').mean().alias('{c}_mean'), pl.col('{c}').min().alias('{c}_min'), "
        f"pl.col('{c}').max().alias('{c}_max'), pl.col('{c}').var(ddof=0).alias('{c}_var'), "
        f"pl.col('{c}').std(ddof=0).alias('{c}_std')"
        for c in columns
    )
    # CSV: the value columns read as floats, "nan" among them.
    typed = f", schema_overrides={{{', '.join(f'{c!r}: pl.Float64' for c in columns)}}}" if fmt == "csv" else ""
    return _python(
        f"import polars as pl; pl.scan_{fmt}('{folder}/*.{fmt}'{typed}).group_by('key').agg([{aggs}])"
        f".collect(engine='streaming')"
    )


def merovant_cmd(folder, by=True, columns=COLUMNS, extra=(), output="csv", python=None):
    cmd = [
        python or sys.executable,
        "-m",
        "merovant",
        "describe",
        str(folder),
        "--columns",
        ",".join(columns),
        "--quiet",
        "--output-format",
        output,
        "--output",
        os.devnull,
    ]
    return cmd + (["--by", "key"] if by else []) + list(extra)


def read_only_cmd(folder):
    return [sys.executable, __file__, "--read-only", str(folder)]


def read_only(folder):
    """The pieces merovant describe --by key reads, read as it reads them
    on as many threads, and dropped."""
    from concurrent.futures import ThreadPoolExecutor

    from merovant._files.scan import prepare
    from merovant._files.sources import discover

    sources = discover([folder])
    reader, _, needed = prepare(sources, ["key"], COLUMNS)
    threads = os.process_cpu_count()
    with ThreadPoolExecutor(threads) as pool:
        pending = []
        for source in sources:
            for _, _, batches in reader.pieces(source, needed):
                pending.append(pool.submit(lambda b=batches: sum(x.num_rows for x in b())))
                if len(pending) >= 2 * threads:
                    pending.pop(0).result()
        for f in pending:
            f.result()


def available(module):
    import importlib.util

    return importlib.util.find_spec(module) is not None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=10**8)
    ap.add_argument("--quick", action="store_true", help="10^7 rows, the table to build/bench only")
    ap.add_argument("--baseline", metavar="REF", help="(of benchmarks/run.py: nothing to do here)")
    ap.add_argument("--formats", default="parquet,csv")
    ap.add_argument("--read-only", metavar="FOLDER", help=argparse.SUPPRESS)
    ap.add_argument("--generate", nargs=2, metavar=("FOLDER", "FORMAT"), help=argparse.SUPPRESS)
    ap.add_argument("--keys", type=int, default=10_000, help=argparse.SUPPRESS)
    ap.add_argument("--floats", type=int, default=len(COLUMNS), help=argparse.SUPPRESS)
    ap.add_argument("--zipf", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument(
        "--many-keys", action="store_true", help="only the many-keys rows (10^7 and 10^6 rows over 10^6 keys)"
    )
    ap.add_argument(
        "--before",
        metavar="PYTHON",
        help="an interpreter with another build of merovant (say, main's): its rows beside these as 'before'",
    )
    args = ap.parse_args()
    if args.read_only:
        read_only(args.read_only)
        return
    if args.generate:
        make = files_data.generate_many_keys if args.zipf else files_data.generate
        make(args.generate[0], args.rows, args.generate[1], n_keys=args.keys, n_floats=args.floats)
        return
    if args.baseline:
        return
    if args.many_keys:
        many_keys(args)
        return
    if args.quick:
        args.rows = 10**7
    lines = [
        f"| data ({args.rows:,} rows, 4 float64 columns, key of 10^4 strings) | contender | seconds | "
        f"CPU seconds | peak MiB | time / DuckDB | time / polars | memory / DuckDB |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    shares, targets = [], []
    load_before = os.getloadavg()
    for fmt in args.formats.split(","):
        # Generated in a process of its own: a child's peak memory counts
        # what it shares with this process when it starts, so this one stays small.
        folder = ROOT / "build" / "bench-files" / f"{fmt}-{args.rows}"
        subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--generate", str(folder), fmt], check=True)
        size = files_data.total_bytes(folder, fmt)
        for path in files_data.files_of(folder, fmt):  # into the page cache
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
        contenders = {
            "merovant describe --by key": merovant_cmd(folder),
            # What counting the missing values costs: the output of before.
            "merovant describe --by key --keep-nan": merovant_cmd(folder, extra=["--keep-nan"]),
            "merovant describe (no key)": merovant_cmd(folder, by=False),
            READING: read_only_cmd(folder),
        }
        if available("duckdb"):
            contenders["DuckDB GROUP BY"] = duckdb_cmd(folder, fmt)
        if available("polars"):
            contenders["polars streaming group_by"] = polars_cmd(folder, fmt)
        # One untimed run first: what a machine's first use of fresh memory
        # costs after the files were read would otherwise fall on whichever
        # contender comes first.
        run(read_only_cmd(folder))
        results = {}
        for name, cmd in contenders.items():
            try:
                results[name] = run(cmd)
            except RuntimeError as error:
                print(f"{name}: {error}", file=sys.stderr)
        duck = results.get("DuckDB GROUP BY")
        pol = results.get("polars streaming group_by")

        def ratio(value, ref):
            return f"{value / ref:.2f}" if ref else "-"

        for name, (seconds, mib, cpu) in results.items():
            lines.append(
                f"| {fmt}, {size / 2**30:.1f} GiB | {name} | {seconds:.2f} | {cpu:.1f} | {mib:.0f} | "
                f"{ratio(seconds, duck and duck[0])} | {ratio(seconds, pol and pol[0])} | "
                f"{ratio(mib, duck and duck[1])} |"
            )
        print("\n".join(lines[-len(results) :]), flush=True)
        keyed, reading = results.get("merovant describe --by key"), results.get(READING)
        if keyed:
            targets.append(f"- {fmt}, merovant describe --by key: " + _targets(keyed, duck, pol))
        if keyed and reading:
            share = min(reading[0] / keyed[0], 1.0)
            shares.append(
                f"- {fmt}: reading (pyarrow's decoding, the start of Python and pyarrow included) "
                f"{reading[0]:.2f} s of merovant describe --by key's {keyed[0]:.2f} s, {share:.0%}; "
                f"the other {1 - share:.0%} is merovant's (the keyed accumulation, the merges, the result written)."
            )
    load_after = os.getloadavg()
    out = ROOT / "build" / "bench" / "files.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    table = "\n".join(lines) + "\n"
    for notes in (targets, shares):
        table += "\n" + "\n".join(notes) + "\n" if notes else ""
    table += (
        f"\n{time.strftime('%Y-%m-%d', time.gmtime())}, {os.process_cpu_count()} CPUs usable; load average "
        f"(1 min) {load_before[0]:.1f} before the run, {load_after[0]:.1f} after.\n"
    )
    out.write_text(table)
    print(table)
    if not args.quick:
        _into_report(ROOT / "docs" / "benchmark.md", table)
        many_keys(args)


MANY_KEYS = ((10**7, 10**6), (10**6, 10**6))
OUTPUTS = ("csv", "parquet", "json", "table")


def many_keys(args):
    """The command where keys are many: a string key Zipf(1.1) over 10^6
    values, 4 float64 columns with 1 % NaN, 10 files; every output format,
    against the best of DuckDB and polars (time) and DuckDB (memory), and
    against another build (--before) where given."""
    lines = [
        "| data | contender | seconds | peak MiB | time / best peer | memory / DuckDB | time / before |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    notes = []
    for rows, keys in MANY_KEYS:
        for fmt in args.formats.split(","):
            folder = ROOT / "build" / "bench-files" / f"zipf-{fmt}-{rows}-{keys}"
            subprocess.run(
                [sys.executable, __file__, "--rows", str(rows), "--keys", str(keys), "--zipf"]
                + ["--generate", str(folder), fmt],
                check=True,
            )
            for path in files_data.files_of(folder, fmt):
                with open(path, "rb") as f:
                    while f.read(1 << 24):
                        pass
            contenders = {}
            if available("duckdb"):
                contenders["DuckDB GROUP BY"] = duckdb_cmd(folder, fmt)
            if available("polars"):
                contenders["polars streaming group_by"] = polars_cmd(folder, fmt)
            # Interleaved: each output format of this build beside the build before.
            for output in OUTPUTS:
                contenders[f"merovant --output-format {output}"] = merovant_cmd(folder, output=output)
                if args.before:
                    contenders[f"before: --output-format {output}"] = merovant_cmd(
                        folder, output=output, python=args.before
                    )
            run(contenders[next(iter(contenders))])  # untimed: the first use of fresh memory
            results = {}
            for name, cmd in contenders.items():
                try:
                    results[name] = run(cmd)
                except RuntimeError as error:
                    print(f"{name}: {error}", file=sys.stderr)
            duck = results.get("DuckDB GROUP BY")
            peers = [r[0] for n, r in results.items() if n in ("DuckDB GROUP BY", "polars streaming group_by")]
            best = min(peers) if peers else None
            label = f"{fmt}, {rows:.0e} rows, {keys:.0e} keys".replace("+0", "")
            for name, (seconds, mib, _) in results.items():
                output = name.rsplit(" ", 1)[-1]
                before = results.get(f"before: --output-format {output}") if name.startswith("merovant") else None
                lines.append(
                    f"| {label} | {name} | {seconds:.2f} | {mib:.0f} | {_ratio(seconds, best)} | "
                    f"{_ratio(mib, duck and duck[1])} | {_ratio(seconds, before and before[0])} |"
                )
                if name.startswith("merovant") and best and duck:
                    t, m = seconds / best, mib / duck[1]
                    if t > 1.0 or m > 1.0:
                        notes.append(f"- {label}, {name}: time {t:.2f} x the best peer, memory {m:.2f} x DuckDB.")
            print("\n".join(lines[-len(results) :]), flush=True)
    table = "\n".join(lines) + "\n"
    table += "\nMissed targets (<= 1.0 x the best peer's time, <= 1.0 x DuckDB's memory):\n"
    table += ("\n".join(notes) if notes else "- none") + "\n"
    table += f"\n{time.strftime('%Y-%m-%d', time.gmtime())}, {os.process_cpu_count()} CPUs usable.\n"
    out = ROOT / "build" / "bench" / "files-many-keys.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(table)
    print(table)
    _into_report(ROOT / "docs" / "benchmark.md", table, MANY_KEYS_SECTION)


def _ratio(value, ref):
    return f"{value / ref:.2f}" if ref else "-"


READING = "reading only (pyarrow, same pieces and threads)"


def _targets(keyed, duck, pol):
    """The command's targets: time at most DuckDB's and polars', peak
    memory at most 1.2 x DuckDB's."""
    checks = []
    if duck:
        checks += [("time", keyed[0] / duck[0], "DuckDB", 1.0), ("memory", keyed[1] / duck[1], "DuckDB", 1.2)]
    if pol:
        checks.insert(1, ("time", keyed[0] / pol[0], "polars", 1.0))
    parts = [
        f"{what} {ratio:.2f} x {name} (target <= {limit}: {'met' if ratio <= limit else 'MISSED'})"
        for what, ratio, name, limit in checks
    ]
    return "; ".join(parts) + "." if parts else "no peers installed."


SECTION = "## The merovant command over files"
MANY_KEYS_SECTION = "### Many keys"


def _into_report(path, table, section=SECTION):
    """The table as the report's section (replacing an earlier one): the
    files section last, the many-keys rows at its end."""
    text = path.read_text() if path.exists() else ""
    head, _, files = text.partition("\n" + SECTION + "\n")
    files, _, _ = files.partition("\n" + MANY_KEYS_SECTION + "\n")
    note = (
        "One run of each command as a fresh process on files in the page cache "
        "(benchmarks/files.py); peak memory is the process's maximum resident set, "
        "CPU seconds its user and system time."
    )
    if section == SECTION:
        files = f"\n{note}\n\n{table}"
        many = text.partition("\n" + MANY_KEYS_SECTION + "\n")[2]
    else:
        many = table
    body = f"{head.rstrip()}\n\n{SECTION}\n{files.rstrip()}\n"
    if many:
        body += f"\n{MANY_KEYS_SECTION}\n\n{many}"
    path.write_text(body)


if __name__ == "__main__":
    main()
