"""merovant's main job: statistics per key over files, in one command.

Generates 10^7 rows of Parquet on first use (build/demo/: a string key with
1,000 values, a date, three float columns, in one file of 10 row groups),
runs

    merovant describe build/demo --by key

shows its output and time, then the same query in DuckDB and polars'
streaming engine when they are installed. Run with `make demo`.
"""

import importlib.util
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import files_data  # noqa: E402

import merovant  # noqa: E402

FOLDER = ROOT / "build" / "demo"
COLUMNS = ("x0", "x1", "x2")
SHOWN = 12


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - start


def main():
    if not importlib.util.find_spec("pyarrow"):
        sys.exit("the demo reads Parquet with pyarrow: pip install 'merovant[files]'")
    print(f"data: {FOLDER.relative_to(ROOT)}/ (10,000,000 rows; generated on first use) ...", flush=True)
    files_data.generate(FOLDER, 10_000_000, n_keys=1_000, n_floats=len(COLUMNS))
    by = ["--by", "key"] if hasattr(merovant, "KeyedStreamStats") else []
    command = ["merovant", "describe", str(FOLDER.relative_to(ROOT)), *by]
    print("\n$ " + " ".join(command))
    done, seconds = timed(lambda: subprocess.run(
        [sys.executable, "-m", "merovant", *command[1:]], cwd=ROOT, capture_output=True, text=True))
    if done.returncode:
        sys.exit(done.stderr)
    lines = done.stdout.splitlines()
    print("\n".join(lines[:SHOWN]))
    if len(lines) > SHOWN:
        print(f"... ({len(lines) - SHOWN} more lines)")
    print(f"\nmerovant describe: {seconds:.2f} s (the whole command: start, reading, statistics, output)")

    files = f"{FOLDER}/*.parquet"
    stats = ", ".join(f"count({c}), avg({c}), min({c}), max({c}), var_pop({c}), stddev_pop({c})"
                      for c in COLUMNS)
    if importlib.util.find_spec("duckdb"):
        import duckdb

        query = f"SELECT key, {stats} FROM read_parquet('{files}') GROUP BY key ORDER BY key"
        _, seconds = timed(lambda: duckdb.sql(query).fetchall())
        print(f"DuckDB GROUP BY:    {seconds:.2f} s (in this process)")
    else:
        print("DuckDB: not installed (pip install duckdb)")
    if importlib.util.find_spec("polars"):
        import polars as pl

        aggs = [getattr(pl.col(c), f)(**({"ddof": 0} if f in ("var", "std") else {})).alias(f"{c}_{f}")
                for c in COLUMNS for f in ("count", "sum", "mean", "min", "max", "var", "std")]
        lazy = pl.scan_parquet(files).group_by("key").agg(aggs).sort("key")
        _, seconds = timed(lambda: lazy.collect(engine="streaming"))
        print(f"polars streaming:   {seconds:.2f} s (in this process)")
    else:
        print("polars: not installed (pip install polars)")
    print("\nmerovant's figures are exact and the same on any number of threads; "
          "--save-state keeps them to merge with tomorrow's files (merovant merge).")


if __name__ == "__main__":
    main()
